"""Loopback HTTP peers for Selka's tests.

Each stand-in is a module run as ``python3 -m standins.<name> --port 0``. It binds
127.0.0.1 only, prints exactly one ``PORT <n>`` line on stdout once it listens, and
then serves its routes plus the shared control endpoint under ``/__control/``.
"""

from .server import (
    CONTROL_PREFIX,
    MAX_BODY_BYTES,
    Request,
    Response,
    StandinApp,
    json_response,
    main,
    text_response,
)

__all__ = [
    "CONTROL_PREFIX",
    "MAX_BODY_BYTES",
    "Request",
    "Response",
    "StandinApp",
    "json_response",
    "main",
    "text_response",
]

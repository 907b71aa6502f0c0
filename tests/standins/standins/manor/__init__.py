"""The stand-in Manor: the hub's desktop API on 127.0.0.1, for tests and for trying the app.

Run it with ``python3 -m standins.manor --port 7433 --state DIR`` (PYTHONPATH pointing
at tests/standins). README.md beside this file lists the endpoints, the control API
and the fault kinds.
"""

from .app import ManorApp

__all__ = ["ManorApp"]

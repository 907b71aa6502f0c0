"""The Manor-wide control actions and the rules every Manor control body follows.

The shared base serves ``fault``, ``faults``, ``requests``, ``reset`` and ``shutdown``
(server.py); each area registers its own actions beside its endpoints (pairing.py,
thread.py, status.py, proposals.py, routing.py). What belongs to no single area is
here: ``GET manor`` (who this Manor is), ``POST wipe`` and ``POST clock``.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

from ..server import HttpError, Request, Response, json_response
from . import canonical, store

if TYPE_CHECKING:
    from .app import ManorApp


def object_body(request: Request, allow_empty: bool = True) -> dict[str, Any]:
    """A control body: a JSON object, or nothing at all where ``allow_empty``."""
    if allow_empty and not request.body.strip():
        return {}
    value = request.json()
    if not isinstance(value, dict):
        raise HttpError(400, "the control body is a JSON object")
    return value


def only(body: dict[str, Any], allowed: set[str]) -> None:
    """Refuses unknown members: a typo in a test must not silently do nothing."""
    unknown = set(body) - allowed
    if unknown:
        raise HttpError(400, f"unknown fields: {sorted(unknown)}")


class ControlDesk:
    def __init__(self, app: "ManorApp") -> None:
        self.app = app

    def register(self) -> None:
        control = self.app.control_route
        control("GET", "manor")(self._manor)
        control("POST", "wipe")(self._wipe)
        control("POST", "clock")(self._clock)

    def _manor(self, request: Request) -> Response:
        state = self.app.state
        assert state.identity is not None
        other = store.public_key_text(state.other_key)
        return json_response(
            {
                "manor_id": state.identity.manor_id,
                "manor_pubkey": state.identity.pubkey_b64,
                "fingerprint": canonical.key_fingerprint(state.identity.pubkey_b64),
                "fingerprint_sha256": canonical.sha256_hex(state.identity.pubkey_b64.encode("ascii")),
                "journal_thread_id": state.journal_thread_id,
                "other_pubkey": other,
                "other_fingerprint": canonical.key_fingerprint(other),
                "state_dir": state.state_dir,
                "clock_offset_seconds": state.clock_offset,
                "auto_approve_delay": self.app.pairing.auto_approve_delay,
            }
        )

    def _wipe(self, request: Request) -> Response:
        with self.app.lock:
            self.app.state.forget_everything()
            self.app.faults.clear()
            self.app.state.save()
        return json_response({"ok": True})

    def _clock(self, request: Request) -> Response:
        body = object_body(request, allow_empty=False)
        only(body, {"offset_seconds"})
        offset = body.get("offset_seconds")
        if type(offset) not in (int, float):
            raise HttpError(400, "offset_seconds must be a number")
        with self.app.lock:
            self.app.state.clock_offset = float(offset)
            self.app.state.save()
        return json_response({"ok": True, "offset_seconds": self.app.state.clock_offset})

"""The Manor status: who it is, its clock, its brain and lease, the open proposals, the thread head.

``GET /manor/status`` (signed) serves the status this module builds, then every status
patch a test appended, in order (RFC 7396 merge patches); a test may also replace the
whole reply.

Control: ``GET status``, ``POST status`` and ``POST brain`` (a merge patch for the
``brain`` member).
"""

from __future__ import annotations

import copy
from typing import TYPE_CHECKING, Any

from ..server import HttpError, Request, Response, json_response
from .control import object_body

if TYPE_CHECKING:
    from .app import ManorApp
    from .endpoints import Call

# What a current Manor advertises for decisions made in the desktop's right pane.
DECISION_CONTEXT = "right-pane.v1"


def merge_patch(target: Any, patch: Any) -> Any:
    """RFC 7396: objects merge member by member, null removes, anything else replaces."""
    if not isinstance(patch, dict):
        return copy.deepcopy(patch)
    result = dict(target) if isinstance(target, dict) else {}
    for name, value in patch.items():
        if value is None:
            result.pop(name, None)
        else:
            result[name] = merge_patch(result.get(name), value)
    return result


class StatusDesk:
    def __init__(self, app: "ManorApp") -> None:
        self.app = app

    def register(self) -> None:
        self.app.endpoint("GET", "/manor/status", signed=True)(self._status)
        control = self.app.control_route
        control("GET", "status")(self._control_status_get)
        control("POST", "status")(self._control_status)
        control("POST", "brain")(self._control_brain)

    def status_document(self) -> Any:
        state = self.app.state
        assert state.identity is not None
        if state.status_replacement is not None:
            return copy.deepcopy(state.status_replacement["value"])
        now = state.now()
        status: Any = {
            "manor_id": state.identity.manor_id,
            "server_time": int(now),
            "brain": {
                "active": "primary",
                "model": "stand-in-model",
                "effort": "medium",
                "fallback": "secondary",
                "lease": {
                    "active": "primary",
                    "since": state.lease_since,
                    "expires_at": state.lease_since + 30 * 86400,
                    "age_days": round(max(0.0, now - state.lease_since) / 86400, 3),
                    "flips": 0,
                },
            },
            "quarry_detail": {"open_proposals": len(self.app.proposals.open_proposal_ids())},
            "thread": {"id": state.journal_thread_id, "head": self.app.thread.auto_head()},
            # A current Manor records the context of a decision made in the right pane;
            # a test plays an older one with the patch {"desktop_decision_context": null}.
            "desktop_decision_context": DECISION_CONTEXT,
        }
        for patch in state.status_patches:
            status = merge_patch(status, patch)
        return status

    def _status(self, call: "Call", device: dict[str, Any]) -> Any:
        return self.status_document()

    # Control.

    def _control_status_get(self, request: Request) -> Response:
        with self.app.lock:
            return json_response(
                {
                    "status": self.status_document(),
                    "patches": self.app.state.status_patches,
                    "replacement": self.app.state.status_replacement,
                }
            )

    def _control_status(self, request: Request) -> Response:
        body = object_body(request, allow_empty=False)
        if len(body) != 1 or not ({"patch", "replace", "reset"} >= set(body)):
            raise HttpError(400, 'give one of {"patch": merge patch}, {"replace": value}, {"reset": true}')
        with self.app.lock:
            state = self.app.state
            if "patch" in body:
                state.status_patches.append(body["patch"])
            elif "replace" in body:
                state.status_replacement = {"value": body["replace"]}
            elif body["reset"] is True:
                state.status_patches = []
                state.status_replacement = None
            else:
                raise HttpError(400, "reset must be true")
            state.save()
            return json_response({"ok": True, "status": self.status_document()})

    def _control_brain(self, request: Request) -> Response:
        try:
            patch = request.json()
        except HttpError:
            raise HttpError(400, "the body is a merge patch for the brain member") from None
        with self.app.lock:
            self.app.state.status_patches.append({"brain": patch})
            self.app.state.save()
            status = self.status_document()
            brain = status.get("brain") if isinstance(status, dict) else None
            return json_response({"ok": True, "brain": brain})


def self_check() -> None:
    assert merge_patch({"a": {"b": 1, "c": 2}}, {"a": {"b": None, "d": 3}}) == {"a": {"c": 2, "d": 3}}
    assert merge_patch({"a": 1}, {"a": [1]}) == {"a": [1]}

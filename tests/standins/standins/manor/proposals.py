"""Proposals in the thread, and the owner's decisions on them.

A proposal is a ``quarry.proposal.created`` event in the thread; it stays open until a
closing event names it. ``POST /quarry/proposals/{proposal_id}/decision`` (signed)
records the owner's decision on an open proposal, closes it in the thread and answers
``{"decision", "proposal_id", "state"}``.

Control: ``GET proposals`` (the open ones), ``POST proposals`` (a well-formed proposal,
plain or in the routing-consent form), ``POST proposals/close`` and ``GET decisions``.
``reset`` forgets the decisions.
"""

from __future__ import annotations

import copy
import secrets
from typing import TYPE_CHECKING, Any, Optional

from ..server import HttpError, Request, Response, json_response
from . import canonical
from .control import object_body, only
from .endpoints import strict_json_body

if TYPE_CHECKING:
    from .app import ManorApp
    from .endpoints import Call

PROPOSAL_CREATED = "quarry.proposal.created"
PROPOSAL_CLOSING_TYPES = frozenset(
    {
        "quarry.proposal.refused",
        "quarry.proposal.superseded",
        "quarry.proposal.execution_failed",
        "quarry.decision.committed",
        "quarry.receipt.committed",
    }
)
DECISION_MEMBERS = frozenset({"decision", "papa_note", "payload_sha256", "surface"})
DECISION_STATES = {"approve": "APPROVED", "refuse": "REFUSED"}


class ProposalDesk:
    def __init__(self, app: "ManorApp") -> None:
        self.app = app
        self.decisions: list[dict[str, Any]] = []

    def register(self) -> None:
        app = self.app
        app.endpoint("POST", "/quarry/proposals/{proposal_id}/decision", signed=True)(self._decision)
        control = app.control_route
        control("GET", "proposals")(self._control_proposals)
        control("POST", "proposals")(self._control_proposal_add)
        control("POST", "proposals/close")(self._control_proposal_close)
        control("GET", "decisions")(self._control_decisions)
        app.on_reset(self.reset)

    def reset(self) -> None:
        with self.app.lock:
            self.decisions.clear()

    def open_proposal_ids(self) -> list[str]:
        """Proposals created and not closed, by the event order of the thread.

        This is the Manor's own book-keeping for its count; the client derives its
        queue from the events itself and checks far more.
        """
        created: list[str] = []
        closed: set[str] = set()
        for event in self.app.state.events:
            if not isinstance(event, dict):
                continue
            kind, proposal_id = event.get("type"), event.get("proposal_id")
            if not isinstance(kind, str) or not isinstance(proposal_id, str) or not proposal_id:
                continue
            if kind in PROPOSAL_CLOSING_TYPES:
                closed.add(proposal_id)
            elif kind == PROPOSAL_CREATED:
                if isinstance(event.get("payload"), dict):
                    if proposal_id not in created:
                        created.append(proposal_id)
                else:
                    closed.add(proposal_id)
        return [proposal_id for proposal_id in created if proposal_id not in closed]

    def _created_event(self, proposal_id: str) -> Optional[dict[str, Any]]:
        for event in self.app.state.events:
            if isinstance(event, dict) and event.get("type") == PROPOSAL_CREATED and event.get("proposal_id") == proposal_id:
                return event
        return None

    # The owner's decision.

    def _decision(self, call: "Call", device: dict[str, Any]) -> Any:
        request = call.request
        proposal_id = request.params["proposal_id"]
        body = strict_json_body(request)
        if not isinstance(body, dict):
            raise HttpError(400, "a decision is a JSON object")
        if canonical.sorted_compact_bytes(body) != request.body:
            raise HttpError(400, "a decision is sorted compact JSON")
        members = set(body)
        if not DECISION_MEMBERS <= members or not members <= DECISION_MEMBERS | {"turn_route_token"}:
            raise HttpError(400, f"a decision has exactly {sorted(DECISION_MEMBERS)} and optionally turn_route_token")
        if body["decision"] not in DECISION_STATES:
            raise HttpError(400, 'decision is "approve" or "refuse"')
        if not isinstance(body["papa_note"], str) or body["surface"] != "right-pane":
            raise HttpError(400, 'papa_note is a text and surface is "right-pane"')
        digest = body["payload_sha256"]
        if not isinstance(digest, str) or len(digest) != 64 or any(c not in "0123456789abcdef" for c in digest):
            raise HttpError(400, "payload_sha256 is 64 lower-case hexadecimal digits")
        if "turn_route_token" in body and not isinstance(body["turn_route_token"], str):
            raise HttpError(400, "turn_route_token is a text")

        created = self._created_event(proposal_id)
        if created is None:
            return json_response({"error": "UNKNOWN_PROPOSAL"}, 404)
        if proposal_id not in self.open_proposal_ids():
            return json_response({"error": "PROPOSAL_CLOSED"}, 409)
        if canonical.json_sha256_hex(created.get("payload")) != digest:
            return json_response({"error": "PAYLOAD_MISMATCH"}, 409)

        self.decisions.append({"proposal_id": proposal_id, "body": body})
        closing = "quarry.proposal.refused" if body["decision"] == "refuse" else "quarry.decision.committed"
        self.app.thread.append_event(
            {
                "type": closing,
                "proposal_id": proposal_id,
                "decision": body["decision"],
                "papa_note": body["papa_note"],
                "surface": body["surface"],
            },
            raw=False,
        )
        self.app.state.save()
        return {"decision": body["decision"], "proposal_id": proposal_id, "state": DECISION_STATES[body["decision"]]}

    # Control.

    def _control_proposals(self, request: Request) -> Response:
        with self.app.lock:
            return json_response({"open": self.open_proposal_ids()})

    def _control_proposal_add(self, request: Request) -> Response:
        body = object_body(request)
        only(body, {"proposal_id", "payload", "form", "origin", "members"})
        form = body.get("form", "plain")
        members = body.get("members", {})
        if form not in ("plain", "routing_consent") or not isinstance(members, dict):
            raise HttpError(400, 'form is "plain" or "routing_consent"; members is an object')
        proposal_id = body.get("proposal_id")
        if proposal_id is not None and not isinstance(proposal_id, str):
            raise HttpError(400, "proposal_id must be a string")
        if form == "plain":
            payload = body.get(
                "payload", {"action": "stand-in action", "description": "A proposal from the stand-in Manor"}
            )
            event: dict[str, Any] = {
                "type": PROPOSAL_CREATED,
                "proposal_id": proposal_id or "prop-" + secrets.token_hex(12),
                "payload": payload,
                "payload_sha256": canonical.json_sha256_hex(payload),
            }
        else:
            payload = body.get(
                "payload",
                {"authority_class": "PLANNING_ONLY", "executable": False, "route": "stand-in route"},
            )
            origin = body.get("origin", {"kind": "stand-in"})
            plan = {"schema": "ormin.selka.rc-proposal-plan.v1", "payload": payload, "origin": origin}
            plan_sha256 = canonical.json_sha256_hex(plan)
            event = {
                "type": PROPOSAL_CREATED,
                "schema": "ormin.selka.rc-proposal.v1",
                "proposal_id": proposal_id or "prop-rc-" + plan_sha256,
                "payload": payload,
                "payload_sha256": canonical.json_sha256_hex(payload),
                "plan": plan,
                "plan_sha256": plan_sha256,
                "origin": origin,
                "status": "PLANNING_ONLY",
                "authority_effect": "NONE",
                "execution": "NOT_EXECUTED",
                "approval_required": True,
                "approval_authority": "NONE",
                "execution_authority": "NONE",
                "continuation": "HOLD_ROUTING_CONTINUATION_UNAVAILABLE",
            }
        event.update(copy.deepcopy(members))
        with self.app.lock:
            stored = self.app.thread.append_event(event, raw=False)
            self.app.state.save()
            return json_response({"ok": True, "event": stored})

    def _control_proposal_close(self, request: Request) -> Response:
        body = object_body(request, allow_empty=False)
        only(body, {"proposal_id", "type", "members"})
        proposal_id = body.get("proposal_id")
        kind = body.get("type", "quarry.proposal.refused")
        members = body.get("members", {})
        if not isinstance(proposal_id, str) or not isinstance(kind, str) or not isinstance(members, dict):
            raise HttpError(400, "give proposal_id (a string), optionally type (a string) and members")
        event = {"type": kind, "proposal_id": proposal_id}
        event.update(copy.deepcopy(members))
        with self.app.lock:
            stored = self.app.thread.append_event(event, raw=False)
            self.app.state.save()
            return json_response({"ok": True, "event": stored})

    def _control_decisions(self, request: Request) -> Response:
        with self.app.lock:
            return json_response({"decisions": self.decisions})

"""The stand-in Manor's routing desk: the routing-consent exchange.

``POST /desktop/v1/routing-consent`` takes one routing request envelope and answers one
``RC_RESPONSE_V1``. Unless a test scripted the reply, the Manor plays a sound hub: a turn
send comes back answered (status TERMINAL) with the full receipt chain (consent grant,
authorisation, dispatch intent, dispatch, terminal, and a lease start when no lease was
expected) and a ``turn_result`` naming the turn; a status query repeats what the turn's
send was answered; the other requests come back with the receipts a hub would journal
for them. Every receipt is sealed with this module's own RFC 8785 writer, written
independently of the client, so a canonicalisation mistake on either side shows up as a
digest mismatch.

Control: ``GET routing``, ``POST routing/replies`` (whole replies, edits, or a turn
send's outcome; answering or dropping the connection; a reply held back until
``POST routing/release``) and ``POST routing/state`` (the Manor's routing state; once its
active route is set, requests naming another route are refused as stale); ``reset``
forgets the scripts, the exchanges, the send counts and the routing state, and releases
every held reply. (The owner's decisions on proposals are in proposals.py.)
"""

from __future__ import annotations

import copy
import hashlib
import json
import math
import secrets
import struct
import threading
from decimal import Decimal
from typing import TYPE_CHECKING, Any, Optional

from ..server import HttpError, Request, Response, json_response
from . import canonical
from .endpoints import strict_json_body
from .state import now_rfc3339

if TYPE_CHECKING:
    from .app import ManorApp
    from .endpoints import Call

REQUEST_NAMES = frozenset(
    {
        "RC_GET_STATE_V1",
        "RC_SET_CONSENT_V1",
        "RC_REVOKE_CONSENT_V1",
        "RC_SEND_TURN_V1",
        "RC_ROTATE_BRAIN_V1",
        "RC_END_SESSION_V1",
        "RC_TURN_STATUS_V1",
    }
)
# How a scripted turn send may end (``routing/replies`` ``outcome``); "answered" is the
# sound default.
SEND_OUTCOMES = frozenset(
    {
        "answered",
        "held",
        "blocked",
        "refused",
        "timeout_before_dispatch",
        "outcome_unknown",
        "session_exhausted",
        "answered_by_another_model",
    }
)
# The members of manor_state a test may set with ``routing/state``.
STATE_MEMBERS = frozenset(
    {"active_route", "lease", "guard_state", "model_id_verified", "target_brain", "target_available"}
)
ANSWER_TEXT = "The stand-in Manor heard you."
# The longest a held reply waits for its release: a test that never releases it must
# not leave a serving thread behind for good.
HOLD_BOUND_SECONDS = 120.0
SEND_RECEIPT_TYPES = (
    "ROUTE_SEND_AUTHORIZED_V1",
    "ROUTE_DISPATCH_INTENT_V1",
    "ROUTE_DISPATCH_V1",
    "ROUTE_TURN_TERMINAL_V1",
)

# ---------------------------------------------------------------------------
# RFC 8785 (JSON Canonicalization Scheme), the Manor's own.

def _jcs_double(value: float) -> str:
    """ECMAScript's Number::toString, built from Python's shortest round-trip digits."""
    if not math.isfinite(value):
        raise ValueError("RFC 8785 has no text for NaN or infinity")
    if value == 0:
        return "0"
    sign = "-" if value < 0 else ""
    # repr gives the shortest digits that read back to the same double, as ECMAScript
    # requires; only the layout differs.
    _, digit_tuple, exponent = Decimal(repr(abs(value))).as_tuple()
    digits = "".join(map(str, digit_tuple)).lstrip("0")
    assert isinstance(exponent, int)
    while digits.endswith("0"):
        digits = digits[:-1]
        exponent += 1
    k = len(digits)
    n = k + exponent  # value = 0.<digits> x 10^n
    if k <= n <= 21:
        return sign + digits + "0" * (n - k)
    if 0 < n <= 21:
        return sign + digits[:n] + "." + digits[n:]
    if -6 < n <= 0:
        return sign + "0." + "0" * (-n) + digits
    exp = n - 1
    exp_text = ("+" if exp >= 0 else "-") + str(abs(exp))
    mantissa = digits if k == 1 else digits[0] + "." + digits[1:]
    return sign + mantissa + "e" + exp_text


def _jcs_integer(value: int) -> str:
    # What a reader of doubles holds; integers up to 2^53 are exact either way.
    return str(value) if abs(value) <= 2**53 else _jcs_double(float(value))


def jcs(value: Any) -> str:
    out: list[str] = []
    # UTF-16 code units, compared unit by unit: big-endian UTF-16 bytes sort the same.
    canonical.write_compact(value, out, lambda name: name.encode("utf-16-be"), _jcs_integer, _jcs_double)
    return "".join(out)


def receipt_sha256(receipt: dict[str, Any]) -> str:
    body = {name: member for name, member in receipt.items() if name != "receipt_sha256"}
    return hashlib.sha256(jcs(body).encode("utf-8")).hexdigest()


def seal(receipt: dict[str, Any]) -> dict[str, Any]:
    receipt["receipt_sha256"] = receipt_sha256(receipt)
    return receipt


# ---------------------------------------------------------------------------


def _object(value: Any) -> dict[str, Any]:
    return value if isinstance(value, dict) else {}


class _HeldResponse(Response):
    """A reply the Manor has made and journalled, put on the wire only once released.

    The wait happens when the body is taken, on the serving thread after the app's lock
    is let go, so control requests (the release among them) are served meanwhile.
    """

    gate: Optional[threading.Event] = None

    def body_bytes(self) -> bytes:
        if self.gate is not None:
            self.gate.wait(HOLD_BOUND_SECONDS)
        return super().body_bytes()


def _held(response: Response, gate: threading.Event) -> Response:
    held = _HeldResponse(response.status, response.headers, response.body, response.faulted, response.drop)
    held.gate = gate
    return held


class HeldReplies:
    """Replies a desk holds back until the control API releases them: `held_gates` (the
    events the held handlers wait on) and `app.lock` come from the desk."""

    def _release_held(self) -> int:
        released = 0
        for gate in self.held_gates:
            if not gate.is_set():
                gate.set()
                released += 1
        self.held_gates.clear()
        return released

    def _control_release(self, request: Request) -> Response:
        with self.app.lock:
            return json_response({"ok": True, "released": self._release_held()})


class RoutingDesk(HeldReplies):
    """The Manor's side of routing: its journal counter, routing state, scripts and log."""

    def __init__(self, app: "ManorApp") -> None:
        self.app = app
        self.journal_seq = 0
        self.scripts: list[dict[str, Any]] = []
        self.exchanges: list[dict[str, Any]] = []
        # What the Manor answered to each turn it was sent, for a later RC_TURN_STATUS_V1.
        self.turn_replies: dict[str, dict[str, Any]] = {}
        # How many RC_SEND_TURN_V1 named each turn_id: a client must never send one twice.
        self.sends_per_turn: dict[str, int] = {}
        # The routing state a test set (members of manor_state); empty: follow the request.
        self.routing_state: dict[str, Any] = {}
        # One gate per reply held back by a script's ``hold``, until ``routing/release``.
        self.held_gates: list[threading.Event] = []

    def register(self) -> None:
        app = self.app
        app.endpoint("POST", "/routing-consent", signed=True)(self._routing_consent)
        app.control_route("GET", "routing")(self._control_routing)
        app.control_route("POST", "routing/replies")(self._control_script)
        app.control_route("POST", "routing/state")(self._control_state)
        app.control_route("POST", "routing/release")(self._control_release)
        app.on_reset(self.reset)

    def reset(self) -> None:
        with self.app.lock:
            self.scripts.clear()
            self.exchanges.clear()
            self.sends_per_turn.clear()
            self.routing_state.clear()
            self._release_held()

    # -- the exchange ---------------------------------------------------------

    def _routing_consent(self, call: "Call", device: dict[str, Any]) -> Any:
        envelope = strict_json_body(call.request)
        if not isinstance(envelope, dict) or envelope.get("schema") not in REQUEST_NAMES:
            raise HttpError(400, "the body is one routing request envelope")
        if not isinstance(envelope.get("request_id"), str):
            raise HttpError(400, "a routing request carries its request_id")
        is_send = envelope["schema"] == "RC_SEND_TURN_V1"
        if is_send:
            turn = str(envelope.get("turn_id"))
            self.sends_per_turn[turn] = self.sends_per_turn.get(turn, 0) + 1
        script = self._take_script()
        if script is not None and "reply" in script:
            reply = self._scripted_reply(script, envelope, None)
        else:
            outcome = script.get("outcome") if script is not None and is_send else None
            built = self.outcome_reply(envelope, outcome) if outcome else self.default_reply(envelope)
            if is_send:
                self._remember_turn(envelope, built)
            reply = self._scripted_reply(script, envelope, built) if script else built
        self.exchanges.append({"request": envelope, "reply": reply, "scripted": script is not None})
        call.faulted = script is not None
        if script is not None and script.get("drop_after_handling"):
            return Response(drop=True, faulted=True)
        if script is not None and script.get("hold"):
            gate = threading.Event()
            self.held_gates.append(gate)
            response = json_response(reply)
            response.faulted = True
            return _held(response, gate)
        return reply

    def _remember_turn(self, envelope: dict[str, Any], reply: dict[str, Any]) -> None:
        self.turn_replies[str(envelope.get("turn_id"))] = copy.deepcopy(
            {name: reply.get(name) for name in ("status", "receipts", "failure", "turn_result")}
        )

    def _take_script(self) -> Optional[dict[str, Any]]:
        if not self.scripts:
            return None
        script = self.scripts[0]
        script["remaining"] -= 1
        if script["remaining"] == 0:
            self.scripts.pop(0)
        return script

    def _scripted_reply(
        self, script: dict[str, Any], envelope: dict[str, Any], built: Optional[dict[str, Any]]
    ) -> dict[str, Any]:
        if "reply" in script:
            reply = copy.deepcopy(script["reply"])
            if isinstance(reply, dict):
                reply.setdefault("request_id", envelope["request_id"])
        else:
            reply = copy.deepcopy(built) if built is not None else self.default_reply(envelope)
        if isinstance(reply, dict):
            for name in script.get("omit", []):
                reply.pop(name, None)
            reply.update(copy.deepcopy(script.get("set", {})))
            edits = script.get("receipt_members")
            if edits:
                for receipt in reply.get("receipts") or []:
                    if isinstance(receipt, dict):
                        receipt.update(copy.deepcopy(edits))
                        # Sealed again below, as the Manor would have journalled it.
                        receipt.pop("receipt_sha256", None)
            if script.get("seal", True):
                for receipt in reply.get("receipts") or []:
                    if isinstance(receipt, dict) and "receipt_sha256" not in receipt:
                        seal(receipt)
        return reply

    def _receipt(self, receipt_type: str, **members: Any) -> dict[str, Any]:
        self.journal_seq += 1
        receipt = {
            "receipt_id": "rcpt-" + secrets.token_hex(8),
            "receipt_type": receipt_type,
            "journal_seq": self.journal_seq,
            "occurred_at_utc": now_rfc3339(self.app.state.now()),
            "authority_effect": "NONE",
        }
        receipt.update(members)
        return receipt

    def _manor_state(self, route: Any) -> dict[str, Any]:
        now = self.app.state.now()
        state = {
            "active_route": route
            or {"brain": "QIM", "provider": "stand-in", "model_id": "stand-in-model", "route_generation": "gen-1"},
            "lease": {
                "state": "ACTIVE",
                "lease_id": "lease-stand-in",
                "started_at_utc": now_rfc3339(now - 86400),
                "deadline_at_utc": now_rfc3339(now + 6 * 86400),
            },
            "target_brain": "QIM",
            "target_available": True,
            "guard_state": "LIVE",
            "flash_state": "OFF",
            "hands_state": "CLOSED",
            "model_id_verified": True,
        }
        for name, value in self.routing_state.items():
            if name == "lease":
                state["lease"].update(copy.deepcopy(value))
            else:
                state[name] = copy.deepcopy(value)
        return state

    def _route_is_stale(self, route: Any) -> bool:
        """Once a test set the active route, a request naming another one is stale."""
        return "active_route" in self.routing_state and route != self.routing_state["active_route"]

    def _reply(
        self,
        envelope: dict[str, Any],
        status: str,
        receipts: list[dict[str, Any]],
        failure: Optional[dict[str, Any]] = None,
        turn_result: Any = None,
    ) -> dict[str, Any]:
        for receipt in receipts:
            if "receipt_sha256" not in receipt:
                seal(receipt)
        reply: dict[str, Any] = {
            "schema": "RC_RESPONSE_V1",
            "request_id": envelope["request_id"],
            "status": status,
            "manor_state": self._manor_state(envelope.get("route") or envelope.get("expected_route")),
            "receipts": receipts,
        }
        if failure is not None:
            reply["failure"] = failure
        if turn_result is not None:
            reply["turn_result"] = turn_result
        return reply

    @staticmethod
    def _failure(code: str, cloud_bytes_sent: Optional[bool], detail: Optional[str] = None) -> dict[str, Any]:
        return {"code": code, "cloud_bytes_sent": cloud_bytes_sent, "provider_code": None, "safe_detail": detail}

    @staticmethod
    def _turn_result(send: dict[str, Any], text: Optional[str] = None) -> dict[str, Any]:
        result = {"turn_id": send.get("turn_id"), "payload_sha256": send.get("payload_sha256")}
        if text is not None:
            result["text"] = text
        return result

    def default_reply(self, envelope: dict[str, Any]) -> dict[str, Any]:
        name = envelope["schema"]
        if name == "RC_SET_CONSENT_V1" and self._route_is_stale(envelope.get("route")):
            # The clean refusal: nothing journalled, nothing sent anywhere.
            return self._reply(
                envelope, "BLOCKED", [], self._failure("ROUTE_STALE", False, "The model route changed.")
            )
        if name == "RC_SEND_TURN_V1":
            return self.outcome_reply(envelope, "answered")
        receipts: list[dict[str, Any]] = []
        if name == "RC_SET_CONSENT_V1":
            receipts.append(
                self._receipt(
                    "ROUTE_CONSENT_GRANTED_V1",
                    route=envelope.get("route"),
                    scope=envelope.get("scope"),
                    consent_record_id=envelope.get("consent_record_id"),
                    consent_record_sha256=envelope.get("consent_record_sha256"),
                )
            )
        elif name == "RC_REVOKE_CONSENT_V1":
            receipts.append(
                self._receipt(
                    "ROUTE_CONSENT_REVOKED_V1",
                    route=envelope.get("route"),
                    revoked_scope=envelope.get("revoked_scope"),
                    consent_record_id=envelope.get("consent_record_id"),
                )
            )
        elif name == "RC_ROTATE_BRAIN_V1":
            receipts.append(
                self._receipt(
                    "OWNER_ROTATE_REQUESTED_V1",
                    rotate_request_id=envelope.get("rotate_request_id"),
                    target_brain=envelope.get("target_brain"),
                    queued=False,
                )
            )
        elif name == "RC_END_SESSION_V1":
            receipts.append(self._receipt("SELKA_STOP_OBSERVED_V1", new_dispatch_allowed=False))
        elif name == "RC_TURN_STATUS_V1":
            seen = self.turn_replies.get(str(envelope.get("turn_id")))
            if seen is not None:
                # The status of a turn is what the Manor answered when it was sent.
                seen = copy.deepcopy(seen)
                return self._reply(envelope, seen["status"], seen["receipts"], seen["failure"], seen["turn_result"])
        return self._reply(envelope, "OK", receipts)

    def outcome_reply(self, send: dict[str, Any], outcome: str) -> dict[str, Any]:
        """The reply to a turn send that ended this way, its receipts built for this send."""
        route = send.get("expected_route")
        if self._route_is_stale(route):
            outcome = "route_changed"
        turn = send.get("turn_id")
        if outcome in ("blocked", "route_changed"):
            blocked = self._receipt(
                "ROUTE_SEND_BLOCKED_V1",
                turn_id=turn,
                route=route,
                reason="ROUTE_CHANGED" if outcome == "route_changed" else "CONSENT_REQUIRED",
                cloud_bytes_sent=False,
            )
            code = "ROUTE_STALE" if outcome == "route_changed" else "CONSENT_INVALID"
            return self._reply(send, "BLOCKED", [blocked], self._failure(code, False), self._turn_result(send))

        chain = _SendChain(self, send)
        if outcome == "held":
            failure = self._failure("MANOR_HOLD", False)
            return self._reply(send, "HELD", chain.receipts, failure, self._turn_result(send))
        chain.announce()
        if outcome == "timeout_before_dispatch":
            chain.end("TIMEOUT", dispatched=False)
            failure = self._failure("PROVIDER_TIMEOUT", False)
            return self._reply(send, "FAILED_OPEN", chain.receipts, failure, self._turn_result(send))
        if outcome == "outcome_unknown":
            chain.end("DISPATCH_OUTCOME_UNKNOWN", dispatched=False)
            failure = self._failure("DISPATCH_OUTCOME_UNKNOWN", None)
            return self._reply(send, "FAILED_OPEN", chain.receipts, failure, self._turn_result(send))
        chain.dispatch()
        if outcome == "refused":
            chain.end("REFUSED")
            failure = self._failure("PROVIDER_REFUSED", True)
            return self._reply(send, "FAILED_OPEN", chain.receipts, failure, self._turn_result(send))
        if outcome == "session_exhausted":
            chain.end_lease()
            chain.end("SESSION_EXHAUSTED")
            failure = self._failure("PROVIDER_SESSION_EXHAUSTED", True)
            return self._reply(send, "FAILED_OPEN", chain.receipts, failure, self._turn_result(send))
        if send.get("expected_lease_id") is None:
            # The first answered turn of a session opens the brain's lease.
            chain.start_lease()
        observed = "stand-in-other-model" if outcome == "answered_by_another_model" else None
        chain.end("ANSWER", observed_model_id=observed)
        # The answer is committed into the conversation, so the next poll brings the turn.
        self.app.thread.record_turn(send, ANSWER_TEXT)
        return self._reply(send, "TERMINAL", chain.receipts, None, self._turn_result(send, ANSWER_TEXT))

    # -- control ----------------------------------------------------------------

    def _control_routing(self, request: Request) -> Response:
        with self.app.lock:
            return json_response(
                {
                    "exchanges": self.exchanges,
                    "pending_scripts": len(self.scripts),
                    "journal_seq": self.journal_seq,
                    "sends_per_turn": self.sends_per_turn,
                    "routing_state": self.routing_state,
                    "held_replies": sum(1 for gate in self.held_gates if not gate.is_set()),
                }
            )

    def _control_script(self, request: Request) -> Response:
        body = request.json()
        if not isinstance(body, dict):
            raise HttpError(400, "a scripted reply is a JSON object")
        unknown = set(body) - {
            "reply",
            "set",
            "omit",
            "seal",
            "count",
            "outcome",
            "drop_after_handling",
            "hold",
            "receipt_members",
        }
        if unknown:
            raise HttpError(400, f"unknown fields: {sorted(unknown)}")
        count = body.get("count", 1)
        omit = body.get("omit", [])
        if type(count) is not int or count < 1:
            raise HttpError(400, "count must be a positive integer")
        if not isinstance(body.get("set", {}), dict) or not isinstance(omit, list):
            raise HttpError(400, "set is an object and omit a list of names")
        if type(body.get("seal", True)) is not bool or type(body.get("drop_after_handling", False)) is not bool:
            raise HttpError(400, "seal and drop_after_handling are booleans")
        if type(body.get("hold", False)) is not bool or not isinstance(body.get("receipt_members", {}), dict):
            raise HttpError(400, "hold is a boolean and receipt_members an object")
        if body.get("hold") and body.get("drop_after_handling"):
            raise HttpError(400, "a reply is either held or dropped")
        if "outcome" in body and body["outcome"] not in SEND_OUTCOMES:
            raise HttpError(400, f"outcome must be one of {sorted(SEND_OUTCOMES)}")
        if "outcome" in body and "reply" in body:
            raise HttpError(400, "a scripted reply is either given whole or built for an outcome")
        script = dict(body)
        script["remaining"] = count
        with self.app.lock:
            self.scripts.append(script)
        return json_response({"ok": True, "pending_scripts": len(self.scripts)})

    def _control_state(self, request: Request) -> Response:
        body = request.json()
        if not isinstance(body, dict):
            raise HttpError(400, "a routing state patch is a JSON object")
        unknown = set(body) - STATE_MEMBERS
        if unknown:
            raise HttpError(400, f"unknown fields: {sorted(unknown)}")
        lease = body.get("lease")
        if lease is not None and (not isinstance(lease, dict) or set(lease) - {"state", "lease_id"}):
            raise HttpError(400, "lease is an object of state and lease_id")
        with self.app.lock:
            for name, value in body.items():
                if value is None:
                    self.routing_state.pop(name, None)
                elif name == "lease":
                    self.routing_state.setdefault("lease", {}).update(copy.deepcopy(value))
                else:
                    self.routing_state[name] = copy.deepcopy(value)
            return json_response({"ok": True, "routing_state": self.routing_state})


class _SendChain:
    """What the Manor journals for one turn send, step by step: every link points back."""

    def __init__(self, desk: RoutingDesk, send: dict[str, Any]) -> None:
        self.desk = desk
        self.send = send
        context = _object(send.get("decision_context"))
        self.route = send.get("expected_route")
        self.brain = _object(self.route).get("brain")
        self.turn = send.get("turn_id")
        self.common = {
            "turn_id": self.turn,
            "route": self.route,
            "scope_used": context.get("scope"),
            "payload_sha256": send.get("payload_sha256"),
        }
        grant = desk._receipt(
            "ROUTE_CONSENT_GRANTED_V1",
            route=context.get("route"),
            scope=context.get("scope"),
            consent_record_id=context.get("consent_record_id"),
            consent_record_sha256=context.get("consent_record_sha256"),
        )
        if context.get("scope") == "ONCE":
            grant["turn_id"] = self.turn
        self.authorized = desk._receipt(
            "ROUTE_SEND_AUTHORIZED_V1",
            **self.common,
            consent_receipt_id=grant["receipt_id"],
            route_check_1="PASS",
            route_check_2="PASS",
            guard_result="PASS",
            dispatch_allowed=True,
        )
        self.receipts = [grant, self.authorized]
        self.intent: dict[str, Any] = {}
        self.dispatched: Optional[dict[str, Any]] = None
        self.lease_change: Optional[dict[str, Any]] = None

    def announce(self) -> None:
        payload = self.send.get("payload") if isinstance(self.send.get("payload"), str) else ""
        model = _object(self.route).get("model_id")
        provider_request = canonical.sorted_compact_bytes({"model": model, "input": payload})
        self.intent = self.desk._receipt(
            "ROUTE_DISPATCH_INTENT_V1",
            **self.common,
            authorization_receipt_id=self.authorized["receipt_id"],
            dispatch_attempt_id="attempt-" + secrets.token_hex(6),
            provider_request_sha256=canonical.sha256_hex(provider_request),
            provider_request_bytes=len(provider_request),
            cloud_bytes_sent=False,
        )
        self.receipts.append(self.intent)

    def dispatch(self) -> None:
        self.dispatched = self.desk._receipt(
            "ROUTE_DISPATCH_V1",
            **self.common,
            authorization_receipt_id=self.authorized["receipt_id"],
            dispatch_intent_receipt_id=self.intent["receipt_id"],
            dispatch_attempt_id=self.intent["dispatch_attempt_id"],
            provider_request_sha256=self.intent["provider_request_sha256"],
            provider_request_bytes=self.intent["provider_request_bytes"],
            cloud_bytes_sent=True,
            transport_result="HANDED_OFF",
            provider_request_id=None,
        )
        self.receipts.append(self.dispatched)

    def start_lease(self) -> None:
        self.lease_change = self.desk._receipt(
            "BRAIN_LEASE_START_V1",
            turn_id=self.turn,
            route=self.route,
            lease_id="lease-" + secrets.token_hex(6),
            brain=self.brain,
            first_turn_id=self.turn,
        )
        self.receipts.append(self.lease_change)

    def end_lease(self) -> None:
        self.lease_change = self.desk._receipt(
            "BRAIN_LEASE_END_V1",
            turn_id=self.turn,
            route=self.route,
            lease_id=self.send.get("expected_lease_id"),
            brain=self.brain,
            reason="SESSION_EXHAUSTED",
        )
        handoff = self.desk._receipt(
            "BRAIN_HANDOFF_V1",
            turn_id=self.turn,
            handoff_id="handoff-" + secrets.token_hex(6),
            generation=1,
            from_brain=self.brain,
            to_brain="SONNET_5_5" if self.brain == "QIM" else "QIM",
        )
        self.receipts += [self.lease_change, handoff]

    def end(self, terminal_class: str, dispatched: bool = True, observed_model_id: Optional[str] = None) -> None:
        answer = terminal_class == "ANSWER"
        self.receipts.append(
            self.desk._receipt(
                "ROUTE_TURN_TERMINAL_V1",
                **self.common,
                authorization_receipt_id=self.authorized["receipt_id"],
                dispatch_intent_receipt_id=self.intent["receipt_id"],
                dispatch_receipt_id=self.dispatched["receipt_id"] if dispatched and self.dispatched else None,
                dispatch_attempt_id=self.intent["dispatch_attempt_id"],
                terminal_class=terminal_class,
                reply_committed=answer,
                provider_code=None,
                provider_response_sha256=canonical.sha256_hex(ANSWER_TEXT.encode("utf-8")) if answer else None,
                provider_observed_model_id=(observed_model_id or _object(self.route).get("model_id"))
                if dispatched
                else None,
                lease_changed=self.lease_change is not None,
                lease_change_receipt_id=self.lease_change["receipt_id"] if self.lease_change else None,
            )
        )


def self_check() -> None:
    """RFC 8785's own samples, and a receipt digest that a client must reproduce."""
    sample = json.loads(
        '{"numbers": [333333333.33333329, 1E30, 4.50, 2e-3, 0.000000000000000000000000001],'
        ' "string": "\\u20ac$\\u000F\\u000aA\'\\u0042\\u0022\\u005c\\\\\\"\\/",'
        ' "literals": [null, true, false]}'
    )
    assert jcs(sample) == (
        '{"literals":[null,true,false],"numbers":[333333333.3333333,1e+30,4.5,0.002,1e-27],'
        '"string":"\u20ac$\\u000f\\nA\'B\\"\\\\\\\\\\"/"}'
    ), jcs(sample)
    names = ["\u20ac", "\r", "\ufb33", "1", "\U0001f600", "\u0080", "\u00f6"]
    order = [name for name in json.loads(jcs({name: 0 for name in names}))]
    assert order == ["\r", "1", "\u0080", "\u00f6", "\u20ac", "\U0001f600", "\ufb33"], order
    for bits, text in (
        ("0000000000000001", "5e-324"),
        ("4340000000000000", "9007199254740992"),
        ("4430000000000000", "295147905179352830000"),
        ("44b52d02c7e14af6", "1e+23"),
        ("444b1ae4d6e2ef50", "1e+21"),
        ("3eb0c6f7a0b5ed8d", "0.000001"),
        ("3eb0c6f7a0b5ed8c", "9.999999999999997e-7"),
        ("becbf647612f3696", "-0.0000033333333333333333"),
        ("41b3de4355555553", "333333333.3333332"),
    ):
        value = struct.unpack(">d", bytes.fromhex(bits))[0]
        assert _jcs_double(value) == text, (bits, _jcs_double(value), text)
    assert jcs(-0.0) == "0" and jcs(2**53 + 1) == "9007199254740992"
    receipt = {"receipt_sha256": "x", "\U0001f600": 1, "\uff21": 2}
    assert receipt_sha256(receipt) == hashlib.sha256('{"\U0001f600":1,"\uff21":2}'.encode("utf-8")).hexdigest()

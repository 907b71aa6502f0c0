"""The stand-in Manor's mail desk: the owner's mail as the Manor sees it, and mail work.

``GET /desktop/v1/mail/orbit?challenge=`` (signed) answers the mail availability report
and ``POST /desktop/v1/mail/work?challenge=`` (signed) one mail-work request: plan,
status, analyze, cancel, approve, dispatch or policy_put. Every answer is attested by the
Manor's key over a canonical text of the whole reply; approvals and receipts are signed
envelopes; the execution receipt inside the Manor receipt is signed by an executor key
of its own. Canonical texts are written in reverse member order with blanks, never in
the sorted compact form, so a client that re-serialises a signed text fails.

The mailbox is set through ``POST /__control/mail``; the Manor derives ids, revisions,
provenance, digests and each message's canonical text. The mail scope follows the
admitted accounts, so editing a message only gives it a new revision. Unless a script
says otherwise the Manor is a sound one: a plan is PLANNED, an approval lasts 300 s, a
dispatch carries out an approved intent exactly once and answers COMPLETED with both
receipts.

Control: ``GET mail`` (mailbox, scope, intents, policy, executed actions, executor key),
``POST mail`` (availability, messages, sample newsletters, a new scope, the mail-only
clock offset), ``POST mail/replies`` (the next replies: a dispatch state with
``last_code``, a refusal, a fixture plan; held until ``POST mail/release`` or dropped
after handling). Fault kind ``mail_tamper`` sets or omits members at JSON pointers,
inside envelope bodies too, re-signed, left stale or signed by the other key.
"""

from __future__ import annotations

import copy
import json
import re
import secrets
import threading
from typing import TYPE_CHECKING, Any, Optional

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

from ..server import HttpError, Request, Response, json_response
from . import canonical, store
from .control import object_body, only
from .routing import HeldReplies, _held

if TYPE_CHECKING:
    from .app import ManorApp
    from .endpoints import Call
    from .faults import ManorFault

ORBIT_TAG = "ormin-selka-mail-orbit-v1|"
WORK_TAG = "ormin-selka-mail-work-v1|"
APPROVAL_TAG = "ormin-selka-mail-approval-v1|"
MANOR_RECEIPT_TAG = "ormin-selka-mail-manor-receipt-v1|"
EXECUTION_TAG = "ormin-selka-mail-quarry-receipt-v1|"
# The tag of an envelope by the member that holds it.
ENVELOPE_TAGS = {"approval": APPROVAL_TAG, "receipt": MANOR_RECEIPT_TAG, "execution_receipt": EXECUTION_TAG}

ORBIT_SCHEMA = "ormin.selka.mail-orbit.v1"
APPROVAL_SCHEMA = "ormin.selka.mail-approval.v1"
MANOR_RECEIPT_SCHEMA = "ormin.selka.mail-manor-receipt.v1"
EXECUTION_RECEIPT_SCHEMA = "ormin.selka.mail-execution-receipt.v1"

# op -> the members it allows besides "op", and those it needs.
OPERATIONS: dict[str, tuple[frozenset[str], frozenset[str]]] = {
    "plan": (
        frozenset({"account_id", "message_id", "action", "payload", "rule_id"}),
        frozenset({"account_id", "message_id", "action", "payload"}),
    ),
    "status": (frozenset(), frozenset()),
    "analyze": (frozenset(), frozenset()),
    "cancel": (frozenset({"intent_id"}), frozenset({"intent_id"})),
    "dispatch": (frozenset({"intent_id"}), frozenset({"intent_id"})),
    "approve": (
        frozenset({"intent_id", "plan_hash", "nonce"}),
        frozenset({"intent_id", "plan_hash", "nonce"}),
    ),
    "policy_put": (
        frozenset({"rules", "expected_revision", "nonce"}),
        frozenset({"rules", "expected_revision", "nonce"}),
    ),
}
ACTIONS = ("move_junk", "reply")
CHALLENGE = re.compile(r"[0-9a-f]{32}")
APPROVAL_SECONDS = 300
MESSAGE_MEMBERS = ("account", "key", "sender", "recipient", "preview", "subject", "list_unsubscribe")
SAMPLE_MESSAGES = [
    {
        "account": "acct-home",
        "key": "weekly-garden",
        "sender": "letters@garden.example",
        "recipient": "owner@home.example",
        "subject": "This week in the garden",
        "preview": "Tomatoes, at last …",
        "list_unsubscribe": "<mailto:leave@garden.example>",
    },
    {
        "account": "acct-home",
        "key": "deals",
        "sender": "deals@shop.example",
        "recipient": "owner@home.example",
        "subject": "48 hours only",
        "preview": "Everything must go",
        "list_unsubscribe": "<https://shop.example/leave>",
    },
    {
        "account": "acct-work",
        "key": "digest",
        "sender": "digest@news.example",
        "recipient": "owner@work.example",
        "subject": "Morning digest",
        "preview": "Five stories",
        "list_unsubscribe": "<mailto:stop@news.example>",
    },
]
SCRIPT_MEMBERS = {
    "count",
    "ok",
    "error",
    "dispatch_state",
    "last_code",
    "fixture_plan",
    "hold",
    "drop_after_handling",
}
SIGN_MODES = ("resign", "stale", "other")


def loose_text(value: Any) -> str:
    """A JSON text of ``value`` with every object's members in reverse order and blanks."""

    def reverse(node: Any) -> Any:
        if isinstance(node, dict):
            names = sorted(node, key=lambda name: name.encode("utf-8"), reverse=True)
            return {name: reverse(node[name]) for name in names}
        if isinstance(node, list):
            return [reverse(element) for element in node]
        return node

    return json.dumps(reverse(value), indent=1, ensure_ascii=False, allow_nan=False)


def sign_text(key: Ed25519PrivateKey, tag: str, text: str) -> str:
    return canonical.b64encode(key.sign(tag.encode("ascii") + text.encode("utf-8")))


def envelope(body: Any, key: Ed25519PrivateKey, tag: str) -> dict[str, Any]:
    text = loose_text(body)
    return {"body": copy.deepcopy(body), "canonical": text, "signature": sign_text(key, tag, text)}


def attest(reply: dict[str, Any], key: Ed25519PrivateKey, tag: str) -> None:
    reply.pop("manor_attestation", None)
    text = loose_text(reply)
    reply["manor_attestation"] = {
        "canonical": text,
        "body_sha256": canonical.sha256_hex(text.encode("utf-8")),
        "signature": sign_text(key, tag, text),
    }


def pointer_tokens(pointer: str) -> list[str]:
    """RFC 6901: "" is the whole value, "/a/0" the first element of member a."""
    if pointer == "":
        return []
    if not pointer.startswith("/"):
        raise ValueError(f"a JSON pointer starts with '/': {pointer!r}")
    return [token.replace("~1", "/").replace("~0", "~") for token in pointer[1:].split("/")]


def _step(node: Any, token: str) -> Any:
    if isinstance(node, list):
        return node[int(token)]
    return node[token]


def apply_pointer(document: Any, tokens: list[str], value: Any = None, omit: bool = False) -> None:
    if not tokens:
        raise ValueError("the whole reply cannot be set or omitted")
    parent = document
    for token in tokens[:-1]:
        parent = _step(parent, token)
    last = tokens[-1]
    if isinstance(parent, list):
        index = len(parent) if last == "-" else int(last)
        if omit:
            del parent[index]
        elif index == len(parent):
            parent.append(copy.deepcopy(value))
        else:
            parent[index] = copy.deepcopy(value)
    elif omit:
        parent.pop(last, None)
    else:
        parent[last] = copy.deepcopy(value)


def _is_envelope(node: Any) -> bool:
    return isinstance(node, dict) and "body" in node and "canonical" in node and "signature" in node


class MailDesk(HeldReplies):
    def __init__(self, app: "ManorApp") -> None:
        self.app = app
        # The executor's own key, stable for the life of the process.
        self.executor_key = Ed25519PrivateKey.generate()
        self.held_gates: list[threading.Event] = []
        self.reset()

    def register(self) -> None:
        app = self.app
        app.endpoint("GET", "/mail/orbit", signed=True)(self._orbit)
        app.endpoint("POST", "/mail/work", signed=True)(self._work)
        app.control_route("GET", "mail")(self._control_get)
        app.control_route("POST", "mail")(self._control_set)
        app.control_route("POST", "mail/replies")(self._control_replies)
        app.control_route("POST", "mail/release")(self._control_release)
        app.on_reset(self._reset_locked)

    def reset(self) -> None:
        self.availability = "READY"
        self.messages: list[dict[str, Any]] = []  # as a test gave them
        self.account_revisions: dict[str, int] = {}
        self.scope_generation = 0
        self.offset = 0.0
        self.intents: dict[str, dict[str, Any]] = {}
        self.policy: dict[str, Any] = {"junk": {"auto": False}}
        self.policy_revision = 1
        self.executed: list[dict[str, Any]] = []
        self.scripts: list[dict[str, Any]] = []
        self._release_held()

    def _reset_locked(self) -> None:
        with self.app.lock:
            self.reset()

    # -- derived forms -----------------------------------------------------------

    @property
    def manor_key(self) -> Ed25519PrivateKey:
        assert self.app.state.identity is not None
        return self.app.state.identity.key

    def now(self) -> float:
        return self.app.state.now() + self.offset

    def accounts(self) -> list[str]:
        return sorted({message["account"] for message in self.messages})

    def scope(self) -> str:
        generation = self.scope_generation
        return canonical.json_sha256_hex(["ormin.standin.mail-scope.v1", generation, self.accounts()])

    @staticmethod
    def message_id(message: dict[str, Any]) -> str:
        return canonical.json_sha256_hex(["ormin.standin.mail-id.v1", message["account"], message["key"]])

    def entry(self, message: dict[str, Any]) -> dict[str, Any]:
        account = message["account"]
        content = {name: message.get(name, "") for name in MESSAGE_MEMBERS if name not in ("account", "key")}
        entry: dict[str, Any] = {
            "id": self.message_id(message),
            "account_id": account,
            "source_account": account,
            "provenance": {"provider": "standin-manor", "mailbox": "INBOX", "source_account": account},
            "message_revision": canonical.json_sha256_hex(["ormin.standin.mail-revision.v1", content]),
            "account_revision": self.account_revisions.get(account, 1),
            "account_config_sha256": canonical.json_sha256_hex(
                {"account": account, "provider": "standin-manor"}
            ),
            **content,
        }
        text = loose_text(entry)
        entry["message_canonical"] = text
        entry["message_sha256"] = canonical.sha256_hex(text.encode("utf-8"))
        return entry

    def owner_hash(self) -> str:
        assert self.app.state.identity is not None
        return canonical.json_sha256_hex(["ormin.standin.mail-owner.v1", self.app.state.identity.manor_id])

    def find_message(self, account: Any, message_id: Any) -> Optional[dict[str, Any]]:
        for message in self.messages:
            if message["account"] == account and self.message_id(message) == message_id:
                return message
        return None

    # -- the desktop endpoints -----------------------------------------------------

    @staticmethod
    def _challenge(call: "Call") -> str:
        values = call.request.query_params().get("challenge", [])
        if len(values) != 1 or not CHALLENGE.fullmatch(values[0]):
            raise HttpError(400, "one challenge of 32 lower-case hexadecimal digits")
        return values[0]

    def _attested(self, call: "Call", device: dict[str, Any], reply: dict[str, Any], tag: str) -> Any:
        challenge = self._challenge(call)
        reply.update({"observed_at": self.now(), "device_id": device["device_id"], "challenge": challenge})
        attest(reply, self.manor_key, tag)
        fault = self.app.faults.take(call, ("mail_tamper",))
        if fault is not None:
            self._tamper(reply, fault, tag)
        return reply

    def _orbit(self, call: "Call", device: dict[str, Any]) -> Any:
        self._challenge(call)
        reply: dict[str, Any] = {"schema": ORBIT_SCHEMA, "availability": self.availability}
        if self.availability == "READY":
            reply["scope"] = self.scope()
            reply["messages"] = [self.entry(message) for message in self.messages]
        return self._attested(call, device, reply, ORBIT_TAG)

    def _work(self, call: "Call", device: dict[str, Any]) -> Any:
        self._challenge(call)
        body = call.request.body
        try:
            request = canonical.parse_strict_json(body)
        except (UnicodeDecodeError, ValueError) as error:
            raise HttpError(400, f"body is not JSON: {error}") from None
        if not isinstance(request, dict) or canonical.sorted_compact_bytes(request) != body:
            raise HttpError(400, "the body is one JSON object in its sorted compact text")
        op = request.get("op")
        if not isinstance(op, str) or op not in OPERATIONS:
            raise HttpError(400, f"unknown op {op!r}")
        allowed, needed = OPERATIONS[op]
        if set(request) - {"op"} - allowed or needed - set(request):
            raise HttpError(400, f"op {op} takes {sorted(allowed)} and needs {sorted(needed)}")
        script = self._take_script()
        if script is not None and "ok" in script and script["ok"] is False:
            reply: dict[str, Any] = {"ok": False, "error": script.get("error", "MAIL_WORK_REFUSED")}
        else:
            reply = getattr(self, "_op_" + op)(request, device["device_id"], script or {})
        call.faulted = script is not None
        reply = self._attested(call, device, reply, WORK_TAG)
        if script is not None and script.get("drop_after_handling"):
            return Response(drop=True, faulted=True)
        if script is not None and script.get("hold"):
            gate = threading.Event()
            self.held_gates.append(gate)
            response = json_response(reply)
            response.faulted = True
            return _held(response, gate)
        return reply

    # -- the operations --------------------------------------------------------------

    @staticmethod
    def _refusal(code: str) -> dict[str, Any]:
        return {"ok": False, "error": code}

    def _intent_reply(self, intent: dict[str, Any]) -> dict[str, Any]:
        return {"ok": True, "intent": copy.deepcopy(intent)}

    def _op_plan(self, request: dict[str, Any], device_id: str, script: dict[str, Any]) -> dict[str, Any]:
        action, payload = request["action"], request["payload"]
        if action not in ACTIONS or not isinstance(payload, dict):
            return self._refusal("MAIL_PLAN_INVALID")
        if action == "reply" and not isinstance(payload.get("text"), str):
            return self._refusal("MAIL_PLAN_INVALID")
        message = self.find_message(request["account_id"], request["message_id"])
        if self.availability != "READY" or message is None:
            return self._refusal("MAIL_MESSAGE_UNKNOWN")
        entry = self.entry(message)
        plan_payload = copy.deepcopy(payload)
        if action == "reply":
            plan_payload["recipient"] = message.get("recipient", "")
        immutable: dict[str, Any] = {
            "device_id": device_id,
            "scope": self.scope(),
            "account_id": entry["account_id"],
            "message_id": entry["id"],
            "action": action,
            "payload": plan_payload,
            "owner_hash": self.owner_hash(),
            "fixture_mode": bool(script.get("fixture_plan", False)),
            "message_revision": entry["message_revision"],
            "message_sha256": entry["message_sha256"],
            "account_revision": entry["account_revision"],
            "account_config_sha256": entry["account_config_sha256"],
            "source": entry["provenance"],
        }
        if "rule_id" in request:
            immutable["rule_id"] = request["rule_id"]
        intent_id = canonical.json_sha256_hex(immutable)
        intent = self.intents.get(intent_id)
        if intent is None:
            intent = {
                "id": intent_id,
                "plan_hash": intent_id,
                "intent_hash": intent_id,
                "immutable": immutable,
                "state": "PLANNED",
            }
            self.intents[intent_id] = intent
        return self._intent_reply(intent)

    def _op_status(self, request: dict[str, Any], device_id: str, script: dict[str, Any]) -> dict[str, Any]:
        policy = copy.deepcopy(self.policy)
        policy["revision"] = self.policy_revision
        return {"ok": True, "data": {"policy": policy, "availability": self.availability}}

    def _op_analyze(self, request: dict[str, Any], device_id: str, script: dict[str, Any]) -> dict[str, Any]:
        newsletters = sum(1 for message in self.messages if message.get("list_unsubscribe"))
        return {
            "ok": True,
            "analysis": {"scope": self.scope(), "messages": len(self.messages), "newsletters": newsletters},
        }

    def _known_intent(self, request: dict[str, Any], device_id: str) -> Optional[dict[str, Any]]:
        intent = self.intents.get(request["intent_id"]) if isinstance(request["intent_id"], str) else None
        if intent is None or intent["immutable"]["device_id"] != device_id:
            return None
        return intent

    def _op_cancel(self, request: dict[str, Any], device_id: str, script: dict[str, Any]) -> dict[str, Any]:
        intent = self._known_intent(request, device_id)
        if intent is None:
            return self._refusal("MAIL_INTENT_UNKNOWN")
        if intent["state"] not in ("PLANNED", "APPROVED", "CANCELLED"):
            return self._refusal("MAIL_INTENT_NOT_CANCELLABLE")
        intent["state"] = "CANCELLED"
        return self._intent_reply(intent)

    def _op_approve(self, request: dict[str, Any], device_id: str, script: dict[str, Any]) -> dict[str, Any]:
        intent = self._known_intent(request, device_id)
        if intent is None:
            return self._refusal("MAIL_INTENT_UNKNOWN")
        nonce = request["nonce"]
        if not isinstance(nonce, str) or not 16 <= len(nonce.encode("utf-8")) <= 128:
            return self._refusal("MAIL_APPROVAL_NONCE_INVALID")
        if request["plan_hash"] != intent["id"]:
            return self._refusal("MAIL_PLAN_HASH_MISMATCH")
        if intent["state"] != "PLANNED":
            return self._refusal("MAIL_INTENT_NOT_PLANNED")
        if intent["immutable"]["scope"] != self.scope():
            return self._refusal("MAIL_OLD_SCOPE")
        now = self.now()
        body = {
            "schema": APPROVAL_SCHEMA,
            "plan_hash": intent["id"],
            "plan": intent["immutable"],
            "device_id": device_id,
            "scope": intent["immutable"]["scope"],
            "approval_nonce": nonce,
            "approved_at": now,
            "expires_at": now + APPROVAL_SECONDS,
            "approval_id": "approval-" + secrets.token_hex(8),
        }
        intent["approval"] = envelope(body, self.manor_key, APPROVAL_TAG)
        intent["state"] = "APPROVED"
        return self._intent_reply(intent)

    def _op_dispatch(self, request: dict[str, Any], device_id: str, script: dict[str, Any]) -> dict[str, Any]:
        intent = self._known_intent(request, device_id)
        if intent is None:
            return self._refusal("MAIL_INTENT_UNKNOWN")
        if "dispatch_state" in script:
            shown = copy.deepcopy(intent)
            shown["state"] = script["dispatch_state"]
            if "last_code" in script:
                shown["last_code"] = script["last_code"]
            return {"ok": True, "intent": shown}
        if intent["state"] == "COMPLETED":
            return self._intent_reply(intent)  # carried out once; asked again, the same answer
        if intent["state"] != "APPROVED":
            return self._refusal("MAIL_INTENT_NOT_APPROVED")
        approval = intent["approval"]["body"]
        if self.now() >= approval["expires_at"]:
            return self._refusal("MAIL_APPROVAL_EXPIRED")
        immutable = intent["immutable"]
        if not immutable["fixture_mode"]:
            self._carry_out(intent)
        result = {"delivered": True} if immutable["action"] == "reply" else {"moved": True}
        execution = {
            "schema": EXECUTION_RECEIPT_SCHEMA,
            "executor_key": store.public_key_text(self.executor_key),
            "status": "SUCCEEDED",
            "plan_hash": intent["id"],
            "device_id": device_id,
            "approval_id": approval["approval_id"],
            "action": immutable["action"],
            "fixture_mode": immutable["fixture_mode"],
            "result": result,
        }
        receipt = {
            "schema": MANOR_RECEIPT_SCHEMA,
            "plan_hash": intent["id"],
            "device_id": device_id,
            "approval_id": approval["approval_id"],
            "owner_hash": immutable["owner_hash"],
            "account_id": immutable["account_id"],
            "action": immutable["action"],
            "fixture_mode": immutable["fixture_mode"],
            "execution_receipt": envelope(execution, self.executor_key, EXECUTION_TAG),
        }
        intent["receipt"] = envelope(receipt, self.manor_key, MANOR_RECEIPT_TAG)
        intent["state"] = "COMPLETED"
        return self._intent_reply(intent)

    def _carry_out(self, intent: dict[str, Any]) -> None:
        immutable = intent["immutable"]
        message = self.find_message(immutable["account_id"], immutable["message_id"])
        self.executed.append(
            {
                "intent_id": intent["id"],
                "action": immutable["action"],
                "account_id": immutable["account_id"],
                "message_id": immutable["message_id"],
                "payload": copy.deepcopy(immutable["payload"]),
                "at": self.now(),
            }
        )
        if immutable["action"] == "move_junk" and message is not None:
            self.messages.remove(message)
            self._bump(message["account"])

    def _op_policy_put(self, request: dict[str, Any], device_id: str, script: dict[str, Any]) -> Any:
        expected = request["expected_revision"]
        if type(expected) is not int or expected != self.policy_revision:
            raise HttpError(409, f"policy revision is {self.policy_revision}")
        if not isinstance(request["rules"], dict):
            return self._refusal("MAIL_POLICY_INVALID")
        self.policy = copy.deepcopy(request["rules"])
        self.policy_revision += 1
        policy = copy.deepcopy(request["rules"])
        return {"ok": True, "data": {"policy": policy, "revision": self.policy_revision}}

    # -- mail_tamper ------------------------------------------------------------------

    def _tamper(self, reply: dict[str, Any], fault: "ManorFault", tag: str) -> None:
        """Sets or omits members at pointers; the innermost envelope each change lands in
        is signed by the fault's ``sign`` mode, every envelope around it and the
        attestation are signed again soundly (so the change is what a client meets)."""
        attested = dict(reply)
        attested.pop("manor_attestation")
        mode = fault.options.get("sign", "resign")
        changes = [(pointer_tokens(p), value, False) for p, value in fault.options.get("set", {}).items()]
        changes += [(pointer_tokens(p), None, True) for p in fault.options.get("omit", [])]
        touches_attestation = any(tokens and tokens[0] == "manor_attestation" for tokens, _, _ in changes)
        envelopes: list[tuple[list[str], str]] = []  # (path to an envelope, its tag), outermost first
        for tokens, value, omit in changes:
            if tokens and tokens[0] == "manor_attestation":
                continue
            apply_pointer(attested, tokens, value, omit)
            node: Any = attested
            for index, token in enumerate(tokens[:-1]):
                node = _step(node, token)
                if _is_envelope(node) and tokens[index + 1] == "body" and token in ENVELOPE_TAGS:
                    path = tokens[: index + 1]
                    if (path, token) not in envelopes:
                        envelopes.append((path, token))
        innermost = max(envelopes, key=lambda e: len(e[0])) if envelopes else None
        for path, name in sorted(envelopes, key=lambda e: len(e[0]), reverse=True):
            node = attested
            for token in path:
                node = _step(node, token)
            key = self.executor_key if name == "execution_receipt" else self.manor_key
            how = mode if (path, name) == innermost else "resign"
            self._sign_envelope(node, key, ENVELOPE_TAGS[name], how)
        if touches_attestation:
            reply.clear()
            reply.update(attested)
            attest(reply, self.manor_key, tag)
            for tokens, value, omit in changes:
                if tokens and tokens[0] == "manor_attestation":
                    apply_pointer(reply, tokens, value, omit)
            return
        old = reply["manor_attestation"]
        reply.clear()
        reply.update(attested)
        reply["manor_attestation"] = old
        self._sign_attestation(reply, tag, "resign" if innermost else mode)

    def _sign_envelope(self, node: dict[str, Any], key: Ed25519PrivateKey, tag: str, how: str) -> None:
        if how == "stale":
            return
        node["canonical"] = loose_text(node["body"])
        signer = self.app.state.other_key if how == "other" else key
        node["signature"] = sign_text(signer, tag, node["canonical"])

    def _sign_attestation(self, reply: dict[str, Any], tag: str, how: str) -> None:
        if how == "stale":
            return
        attest(reply, self.app.state.other_key if how == "other" else self.manor_key, tag)

    # -- control -------------------------------------------------------------------------

    def _take_script(self) -> Optional[dict[str, Any]]:
        if not self.scripts:
            return None
        script = self.scripts[0]
        script["remaining"] -= 1
        if script["remaining"] == 0:
            self.scripts.pop(0)
        return script

    def _bump(self, account: str) -> None:
        self.account_revisions[account] = self.account_revisions.get(account, 1) + 1

    def _control_get(self, request: Request) -> Response:
        with self.app.lock:
            return json_response(
                {
                    "availability": self.availability,
                    "mailbox": [self.entry(message) for message in self.messages],
                    "accounts": self.accounts(),
                    "scope": self.scope(),
                    "intents": self.intents,
                    "policy": self.policy,
                    "policy_revision": self.policy_revision,
                    "executed": self.executed,
                    "executor_key": store.public_key_text(self.executor_key),
                    "offset_seconds": self.offset,
                    "pending_scripts": len(self.scripts),
                    "held_replies": sum(1 for gate in self.held_gates if not gate.is_set()),
                }
            )

    def _control_set(self, request: Request) -> Response:
        body = object_body(request, allow_empty=False)
        only(body, {"availability", "messages", "sample", "new_scope", "offset_seconds"})
        if "availability" in body and body["availability"] not in ("READY", "UNAVAILABLE"):
            raise HttpError(400, 'availability is "READY" or "UNAVAILABLE"')
        if "messages" in body and body.get("sample"):
            raise HttpError(400, "give messages or sample, not both")
        messages = SAMPLE_MESSAGES if body.get("sample") else body.get("messages")
        if messages is not None:
            messages = self._checked_messages(messages)
        offset = body.get("offset_seconds", None)
        if offset is not None and type(offset) not in (int, float):
            raise HttpError(400, "offset_seconds must be a number")
        if type(body.get("new_scope", False)) is not bool or type(body.get("sample", False)) is not bool:
            raise HttpError(400, "new_scope and sample are booleans")
        with self.app.lock:
            if "availability" in body:
                self.availability = body["availability"]
            if messages is not None:
                before = {self.message_id(m): m for m in self.messages}
                after = {self.message_id(m): m for m in messages}
                changed = {m["account"] for key, m in after.items() if before.get(key) != m}
                changed |= {m["account"] for key, m in before.items() if key not in after}
                for account in changed:
                    self._bump(account)
                self.messages = messages
            if body.get("new_scope"):
                self.scope_generation += 1
            if offset is not None:
                self.offset = float(offset)
            return json_response(
                {"ok": True, "scope": self.scope(), "mailbox": [self.entry(m) for m in self.messages]}
            )

    @staticmethod
    def _checked_messages(messages: Any) -> list[dict[str, Any]]:
        if not isinstance(messages, list):
            raise HttpError(400, "messages is a list")
        checked: list[dict[str, Any]] = []
        keys: set[tuple[str, str]] = set()
        for index, message in enumerate(messages):
            if not isinstance(message, dict):
                raise HttpError(400, "each message is an object")
            unknown = set(message) - set(MESSAGE_MEMBERS)
            if unknown:
                raise HttpError(400, f"unknown message fields: {sorted(unknown)}")
            if not all(isinstance(value, str) for value in message.values()):
                raise HttpError(400, "message members are texts")
            if not message.get("account"):
                raise HttpError(400, "each message names its account")
            message = dict(message)
            message.setdefault("key", f"message-{index}")
            if (message["account"], message["key"]) in keys:
                raise HttpError(400, f"message key {message['key']!r} given twice in one account")
            keys.add((message["account"], message["key"]))
            checked.append(message)
        return checked

    def _control_replies(self, request: Request) -> Response:
        body = object_body(request, allow_empty=False)
        only(body, SCRIPT_MEMBERS)
        count = body.get("count", 1)
        if type(count) is not int or count < 1:
            raise HttpError(400, "count must be a positive integer")
        if "ok" in body and body["ok"] is not False:
            raise HttpError(400, "ok may only be false (a refusal)")
        if "error" in body and not isinstance(body["error"], str):
            raise HttpError(400, "error is a text")
        for flag in ("fixture_plan", "hold", "drop_after_handling"):
            if type(body.get(flag, False)) is not bool:
                raise HttpError(400, f"{flag} is a boolean")
        if body.get("hold") and body.get("drop_after_handling"):
            raise HttpError(400, "a reply is either held or dropped")
        if "last_code" in body and "dispatch_state" not in body:
            raise HttpError(400, "last_code goes with a dispatch_state")
        if "dispatch_state" in body and not isinstance(body["dispatch_state"], str):
            raise HttpError(400, "dispatch_state is a text")
        script = dict(body)
        script["remaining"] = count
        with self.app.lock:
            self.scripts.append(script)
            return json_response({"ok": True, "pending_scripts": len(self.scripts)})


def check_tamper_options(options: dict[str, Any]) -> None:
    """Raises ValueError unless the ``mail_tamper`` options are well formed."""
    values = options.get("set", {})
    omit = options.get("omit", [])
    pointers_listed = isinstance(omit, list) and all(isinstance(pointer, str) for pointer in omit)
    if not isinstance(values, dict) or not pointers_listed:
        raise ValueError("set maps JSON pointers to values and omit lists JSON pointers")
    if not values and not omit:
        raise ValueError("a mail_tamper changes something: give set or omit")
    for pointer in list(values) + omit:
        if not pointer_tokens(pointer):
            raise ValueError("the whole reply cannot be set or omitted")
    if options.get("sign", "resign") not in SIGN_MODES:
        raise ValueError(f"sign must be one of {list(SIGN_MODES)}")


def self_check() -> None:
    text = loose_text({"a": 1, "b": {"d": 1.0, "c": [True]}})
    assert text == '{\n "b": {\n  "d": 1.0,\n  "c": [\n   true\n  ]\n },\n "a": 1\n}'
    assert json.loads(text) == {"a": 1, "b": {"d": 1.0, "c": [True]}}
    assert text.index('"b"') < text.index('"a"') and " " in text and "1.0" in text
    assert canonical.sorted_compact(json.loads(text)) == '{"a":1,"b":{"c":[true],"d":1.0}}'
    assert pointer_tokens("/intent/receipt/body/a~1b~0") == ["intent", "receipt", "body", "a/b~"]
    document: dict[str, Any] = {"list": [1, 2]}
    apply_pointer(document, ["list", "-"], 3)
    apply_pointer(document, ["list", "0"], omit=True)
    assert document == {"list": [2, 3]}
    key = Ed25519PrivateKey.generate()
    reply: dict[str, Any] = {"ok": True, "observed_at": 1.5}
    attest(reply, key, WORK_TAG)
    attestation = reply["manor_attestation"]
    key.public_key().verify(
        canonical.b64decode_canonical(attestation["signature"], 64) or b"",
        (WORK_TAG + attestation["canonical"]).encode("utf-8"),
    )
    assert attestation["body_sha256"] == canonical.sha256_hex(attestation["canonical"].encode("utf-8"))
    for bad in ({"set": []}, {}, {"omit": [""]}, {"set": {"/ok": 1}, "sign": "later"}):
        try:
            check_tamper_options(bad)
        except ValueError:
            continue
        raise AssertionError(f"accepted {bad!r}")

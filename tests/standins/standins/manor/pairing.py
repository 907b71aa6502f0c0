"""The hello, pairings and the credentials the Manor issues when the owner approves one.

``GET /hello`` proves that this Manor holds the key it names. ``POST /session/pair``
opens a pairing that the owner (a test, or a person through the control API, or
``--auto-approve``) approves or refuses; ``GET /session/pair/{id}`` reports it, with the
credential once approved: its body signed over its sorted compact text. An approval
records the device and its key, which every signed request is then checked against
(endpoints.py).

Control: ``GET pairings``, ``POST pairings/approve``, ``POST pairings/refuse`` and
``POST devices/revoke``.
"""

from __future__ import annotations

import copy
import re
import secrets
import urllib.parse
from typing import TYPE_CHECKING, Any, Optional

from ..server import HttpError, Request, Response, json_response
from . import canonical, ed25519_point, store
from .control import object_body, only
from .faults import APPROVAL_CODE_SHAPES, CREDENTIAL_FAULTS, HELLO_FAULTS
from .state import now_rfc3339

if TYPE_CHECKING:
    from .app import ManorApp
    from .endpoints import Call

_CHALLENGE = re.compile(r"[0-9a-f]{48}")
_SAFE_ID = re.compile(r"[A-Za-z0-9._:-]{1,256}")


class PairingDesk:
    def __init__(self, app: "ManorApp") -> None:
        self.app = app
        # Seconds after which a pending pairing approves itself; None leaves it to the owner.
        self.auto_approve_delay: Optional[float] = None

    def register(self) -> None:
        app = self.app
        app.endpoint("GET", "/hello", signed=False)(self._hello)
        app.endpoint("POST", "/session/pair", signed=False)(self._start_pairing)
        app.endpoint("GET", "/session/pair/{pairing_id}", signed=False)(self._pairing_status)
        control = app.control_route
        control("GET", "pairings")(self._control_pairings)
        control("POST", "pairings/approve")(lambda request: self._control_decide(request, "APPROVED"))
        control("POST", "pairings/refuse")(lambda request: self._control_decide(request, "REFUSED"))
        control("POST", "devices/revoke")(self._control_revoke)

    # The hello: proof that this Manor holds the key it names.

    def _hello(self, call: "Call") -> Any:
        state = self.app.state
        assert state.identity is not None
        query = urllib.parse.parse_qs(call.request.query, keep_blank_values=True)
        challenges = query.get("challenge", [])
        if set(query) != {"challenge"} or len(challenges) != 1 or not _CHALLENGE.fullmatch(challenges[0]):
            raise HttpError(400, "challenge must be 48 lower-case hexadecimal digits, given once")
        challenge = challenges[0]
        manor_id = state.identity.manor_id
        key = state.identity.key
        signed_challenge = challenge
        key_form: Optional[str] = None
        sig_form: Optional[str] = None
        for kind in HELLO_FAULTS:
            fault = self.app.faults.take(call, (kind,))
            if fault is None:
                continue
            if kind == "hello_wrong_challenge":
                signed_challenge = secrets.token_hex(24)
            elif kind == "hello_other_key":
                key = state.other_key
                manor_id = fault.options.get("manor_id", manor_id)
            elif kind == "hello_noncanonical_key":
                key_form = fault.options["form"]
            else:
                sig_form = fault.options["form"]
        raw_key = canonical.b64decode_canonical(store.public_key_text(key), 32)
        assert raw_key is not None
        signature = key.sign(f"ormin-manor-hello|{manor_id}|{signed_challenge}".encode("utf-8"))

        def text(data: bytes, form: Optional[str]) -> str:
            return canonical.noncanonical_b64(data, form) if form else canonical.b64encode(data)

        return {"manor_id": manor_id, "manor_pubkey": text(raw_key, key_form), "sig": text(signature, sig_form)}

    # Pairing.

    def _start_pairing(self, call: "Call") -> Any:
        state = self.app.state
        request = call.request
        content_type = (request.header("Content-Type") or "").split(";")[0].strip().lower()
        if content_type != "application/json":
            raise HttpError(415, "a pairing request is application/json")
        try:
            body = canonical.parse_strict_json(request.body)
        except (UnicodeDecodeError, ValueError) as error:
            raise HttpError(400, f"pairing request is not JSON: {error}") from None
        if not isinstance(body, dict):
            raise HttpError(400, "pairing request must be a JSON object")
        # Desktop clients write every request body sorted and compact; anything else
        # here means the client's writer is wrong, which is worth failing loudly on.
        if canonical.sorted_compact_bytes(body) != request.body:
            raise HttpError(400, "pairing request is not sorted compact JSON")
        device_id = body.get("device_id")
        device_name = body.get("device_name")
        device_pubkey = body.get("device_pubkey")
        if not isinstance(device_id, str) or not device_id or len(device_id.encode("utf-8")) > 256:
            raise HttpError(400, "device_id must be a text of 1 to 256 bytes")
        if any(ord(char) < 0x20 or ord(char) == 0x7F for char in device_id):
            raise HttpError(400, "device_id must not hold control characters")
        if not isinstance(device_name, str):
            raise HttpError(400, "device_name must be a text")
        raw_key = canonical.b64decode_canonical(device_pubkey, 32)
        if raw_key is None:
            raise HttpError(400, "device_pubkey must be canonical base64 of 32 bytes")
        if not ed25519_point.is_valid_point(raw_key):
            raise HttpError(400, "device_pubkey is not an Ed25519 public key")
        pairing = {
            "pairing_id": "pair-" + secrets.token_hex(16),
            "approval_code": f"{secrets.randbelow(10**6):06d}",
            "device_id": device_id,
            "device_name": device_name,
            "device_pubkey": device_pubkey,
            "status": "PENDING",
            "created_at": round(state.now(), 3),  # fractions: the auto-approval delay may be short
            "decided_at": None,
            "credential_body": None,
        }
        state.pairings.append(pairing)
        state.save()
        reply: dict[str, Any] = {
            "approval_code": pairing["approval_code"],
            "pairing_id": pairing["pairing_id"],
            "status": "PENDING",
        }
        fault = self.app.faults.take(call, ("approval_code",))
        if fault is not None:
            shape = fault.options.get("shape")
            if shape == "missing":
                del reply["approval_code"]
            elif shape is not None:
                reply["approval_code"] = APPROVAL_CODE_SHAPES[shape]
            else:
                reply["approval_code"] = copy.deepcopy(fault.options["value"])
        return reply

    def _settle_auto_approvals(self) -> None:
        if self.auto_approve_delay is None:
            return
        deadline = self.app.state.now() - self.auto_approve_delay
        for pairing in self.app.state.pairings:
            if pairing["status"] == "PENDING" and pairing["created_at"] <= deadline:
                self._decide(pairing, "APPROVED")

    def _find_pairing(self, pairing_id: str) -> Optional[dict[str, Any]]:
        for pairing in self.app.state.pairings:
            if pairing["pairing_id"] == pairing_id:
                return pairing
        return None

    def _decide(self, pairing: dict[str, Any], status: str) -> None:
        state = self.app.state
        pairing["status"] = status
        pairing["decided_at"] = int(state.now())
        if status == "APPROVED":
            pairing["credential_body"] = {
                "device_id": pairing["device_id"],
                "device_name": pairing["device_name"],
                "device_pubkey": pairing["device_pubkey"],
                "issued_at": now_rfc3339(state.now()),
                "manor_id": state.identity.manor_id if state.identity else "",
                "pairing_id": pairing["pairing_id"],
                "scope": ["desktop/v1"],
            }
            # A new approval for a device replaces its key and lifts a revocation:
            # re-pairing is how a revoked device comes back.
            state.devices[pairing["device_id"]] = {
                "device_id": pairing["device_id"],
                "device_name": pairing["device_name"],
                "device_pubkey": pairing["device_pubkey"],
                "pairing_id": pairing["pairing_id"],
                "approved_at": pairing["decided_at"],
                "revoked": False,
            }
        state.save()

    def _pairing_status(self, call: "Call") -> Any:
        self._settle_auto_approvals()
        pairing_id = call.request.params["pairing_id"]
        pairing = self._find_pairing(pairing_id)
        if pairing is None:
            return json_response({"error": "UNKNOWN_PAIRING"}, 404)
        reply: dict[str, Any] = {"pairing_id": pairing["pairing_id"], "status": pairing["status"]}
        if pairing["status"] == "APPROVED":
            reply["credential"] = self._credential(call, pairing["credential_body"])
        return reply

    def _credential(self, call: "Call", stored_body: dict[str, Any]) -> dict[str, Any]:
        state = self.app.state
        assert state.identity is not None
        body = copy.deepcopy(stored_body)
        signer = state.identity.key
        sig_override: dict[str, Any] = {}
        fault = self.app.faults.take(call, CREDENTIAL_FAULTS)
        if fault is not None:
            options = fault.options
            if fault.kind == "credential_other_key":
                signer = state.other_key
            elif fault.kind == "credential_other_device":
                body["device_id"] = options.get("device_id", body["device_id"] + "-other")
            else:
                if options.get("signer") == "other":
                    signer = state.other_key
                for name in options.get("body_omit", []):
                    body.pop(name, None)
                body.update(copy.deepcopy(options.get("body_set", {})))
                if options.get("omit_sig"):
                    sig_override["omit"] = True
                elif "sig" in options:
                    sig_override["value"] = options["sig"]
        signature = canonical.b64encode(signer.sign(canonical.sorted_compact_bytes(body)))
        # Sent with its members in reverse name order: the signature covers the sorted
        # form, so a client that checks the text as received fails here and not later.
        wire_body = {name: body[name] for name in sorted(body, key=lambda n: n.encode("utf-8"), reverse=True)}
        credential: dict[str, Any] = {"body": wire_body, "manor_sig": signature}
        if sig_override.get("omit"):
            del credential["manor_sig"]
        elif "value" in sig_override:
            credential["manor_sig"] = copy.deepcopy(sig_override["value"])
        return credential

    # Control.

    def _control_pairings(self, request: Request) -> Response:
        with self.app.lock:
            self._settle_auto_approvals()
            pairings = [
                {name: value for name, value in pairing.items() if name != "credential_body"}
                for pairing in self.app.state.pairings
            ]
            return json_response({"pairings": pairings, "devices": list(self.app.state.devices.values())})

    def _control_decide(self, request: Request, status: str) -> Response:
        body = object_body(request)
        only(body, {"pairing_id"})
        wanted = body.get("pairing_id", "latest")
        if not isinstance(wanted, str):
            raise HttpError(400, "pairing_id must be a string")
        with self.app.lock:
            self._settle_auto_approvals()
            if wanted == "latest":
                pending = [pairing for pairing in self.app.state.pairings if pairing["status"] == "PENDING"]
                if not pending:
                    raise HttpError(404, "no pairing is pending")
                pairing = pending[-1]
            else:
                found = self._find_pairing(wanted)
                if found is None:
                    raise HttpError(404, f"no pairing {wanted}")
                pairing = found
            if pairing["status"] != "PENDING":
                raise HttpError(409, f"pairing {pairing['pairing_id']} is already {pairing['status']}")
            self._decide(pairing, status)
            return json_response({"ok": True, "pairing_id": pairing["pairing_id"], "status": status})

    def _control_revoke(self, request: Request) -> Response:
        body = object_body(request)
        only(body, {"device_id"})
        with self.app.lock:
            state = self.app.state
            device_id = body.get("device_id")
            if device_id is None:
                approved = [pairing for pairing in state.pairings if pairing["status"] == "APPROVED"]
                if not approved:
                    raise HttpError(404, "no device has been approved")
                device_id = approved[-1]["device_id"]
            device = state.devices.get(device_id) if isinstance(device_id, str) else None
            if device is None:
                raise HttpError(404, f"no approved device {device_id!r}")
            device["revoked"] = True
            state.save()
            return json_response({"ok": True, "device_id": device_id})


def self_check() -> None:
    # Pairing ids stay inside the characters a client may put into a request path.
    assert _SAFE_ID.fullmatch("pair-" + secrets.token_hex(16))

"""The stand-in Manor: the desktop API that Selka talks to, on 127.0.0.1.

It answers the hello challenge with its persistent Ed25519 key, runs pairings that the
owner (a test, or a person through the control API) approves or refuses, issues
credentials signed over their sorted compact text, checks every device-signed request
against the key recorded at pairing, and serves the Manor status and the conversation
thread. The control actions and the fault kinds are listed in README.md beside this
file.
"""

from __future__ import annotations

import argparse
import atexit
import copy
import json
import os
import re
import secrets
import shutil
import sys
import tempfile
import time
import urllib.parse
from dataclasses import dataclass, field
from typing import Any, Callable, Optional

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey

from ..server import HttpError, Request, Response, StandinApp, json_response, text_response
from . import canonical, ed25519_point, routing, store

API = "/desktop/v1"

CLOCK_WINDOW_SECONDS = 300
DEFAULT_AUTO_APPROVE_DELAY = 2.0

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
OWNER_MESSAGE = "user.message.committed"
SELKA_MESSAGE = "selka.response.committed"

_CHALLENGE = re.compile(r"[0-9a-f]{48}")
_DIGITS = re.compile(r"[0-9]+")
_SAFE_ID = re.compile(r"[A-Za-z0-9._:-]{1,256}")


class AuthFailure(Exception):
    def __init__(self, code: str):
        super().__init__(code)
        self.code = code


def now_rfc3339(seconds: float) -> str:
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(int(seconds)))


def is_unsigned(value: Any) -> bool:
    return type(value) is int and 0 <= value < 2**64


def _refuse_duplicates(pairs: list[tuple[str, Any]]) -> dict[str, Any]:
    result: dict[str, Any] = {}
    for name, value in pairs:
        if name in result:
            raise ValueError(f"duplicate member {name!r}")
        result[name] = value
    return result


def _refuse_constant(name: str) -> Any:
    raise ValueError(f"{name} is not JSON")


def parse_strict_json(body: bytes) -> Any:
    text = body.decode("utf-8")
    return json.loads(text, object_pairs_hook=_refuse_duplicates, parse_constant=_refuse_constant)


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


# ---------------------------------------------------------------------------
# Faults of the Manor's own kinds, scripted through POST /__control/fault.

# kind -> the options it takes beside "kind", "count" and "path".
FAULT_OPTIONS: dict[str, frozenset[str]] = {
    # The hello.
    "hello_wrong_challenge": frozenset(),
    "hello_other_key": frozenset({"manor_id"}),
    "hello_noncanonical_key": frozenset({"form"}),
    "hello_noncanonical_sig": frozenset({"form"}),
    # The pairing reply.
    "approval_code": frozenset({"shape", "value"}),
    # The credential in an APPROVED pairing status.
    "credential_other_key": frozenset(),
    "credential_other_device": frozenset({"device_id"}),
    "credential": frozenset({"signer", "body_set", "body_omit", "sig", "omit_sig"}),
    # Any endpoint (signed endpoints only, unless "path" names another).
    "unauthorized": frozenset({"code", "body"}),
    "http_error": frozenset({"status", "body"}),
    "not_json": frozenset({"status", "body"}),
    # Rewrites the top-level members of the next JSON object reply on "path".
    "reply_members": frozenset({"set", "omit"}),
}

HELLO_FAULTS = (
    "hello_wrong_challenge",
    "hello_other_key",
    "hello_noncanonical_key",
    "hello_noncanonical_sig",
)
CREDENTIAL_FAULTS = ("credential_other_key", "credential_other_device", "credential")
EARLY_FAULTS = ("unauthorized", "http_error", "not_json")

APPROVAL_CODE_SHAPES: dict[str, Any] = {
    "five_digits": "12345",
    "seven_digits": "1234567",
    "letter": "12a456",
    "number": 123456,
    "null": None,
}

_BASE64_FORMS = ("stray_bits", "no_padding")


@dataclass
class ManorFault:
    kind: str
    path: Optional[str]
    remaining: int
    options: dict[str, Any] = field(default_factory=dict)

    def describe(self) -> dict[str, Any]:
        return {"kind": self.kind, "path": self.path, "remaining": self.remaining, **self.options}


def parse_manor_fault(value: dict[str, Any]) -> ManorFault:
    kind = value.get("kind")
    if not isinstance(kind, str) or kind not in FAULT_OPTIONS:
        raise HttpError(400, f"unknown fault kind {kind!r}; known: {sorted(FAULT_OPTIONS)}")
    unknown = set(value) - {"kind", "count", "path"} - FAULT_OPTIONS[kind]
    if unknown:
        raise HttpError(400, f"unknown fields for fault {kind}: {sorted(unknown)}")
    count = value.get("count", 1)
    if type(count) is not int or count < 1:
        raise HttpError(400, "fault.count must be a positive integer")
    path = value.get("path")
    if path is not None and (not isinstance(path, str) or not path.startswith(API + "/")):
        raise HttpError(400, f"fault.path must be a request path under {API}/")
    options = {name: value[name] for name in FAULT_OPTIONS[kind] if name in value}

    def need(test: bool, message: str) -> None:
        if not test:
            raise HttpError(400, message)

    if kind in ("hello_noncanonical_key", "hello_noncanonical_sig"):
        options.setdefault("form", "stray_bits")
        need(options["form"] in _BASE64_FORMS, f"form must be one of {list(_BASE64_FORMS)}")
    elif kind == "hello_other_key":
        need(isinstance(options.get("manor_id", ""), str), "manor_id must be a string")
    elif kind == "approval_code":
        need(("shape" in options) != ("value" in options), "give shape or value, not both or neither")
        if "shape" in options:
            need(
                options["shape"] in APPROVAL_CODE_SHAPES or options["shape"] == "missing",
                f"shape must be one of {sorted(APPROVAL_CODE_SHAPES) + ['missing']}",
            )
    elif kind == "credential_other_device":
        need(isinstance(options.get("device_id", ""), str), "device_id must be a string")
    elif kind == "credential":
        need(options.get("signer", "manor") in ("manor", "other"), 'signer must be "manor" or "other"')
        need(isinstance(options.get("body_set", {}), dict), "body_set must be an object")
        omit = options.get("body_omit", [])
        need(isinstance(omit, list) and all(isinstance(n, str) for n in omit), "body_omit must list names")
        need(type(options.get("omit_sig", False)) is bool, "omit_sig must be a boolean")
    elif kind == "unauthorized":
        need(("code" in options) != ("body" in options), "give code (any JSON) or body (a text): exactly one")
        need(isinstance(options.get("body", ""), str), "body must be a text")
    elif kind in ("http_error", "not_json"):
        default = 500 if kind == "http_error" else 200
        status = options.setdefault("status", default)
        low = 400 if kind == "http_error" else 200
        need(type(status) is int and low <= status <= 599, f"status must be an integer from {low} to 599")
        if kind == "not_json":
            options.setdefault("body", "<html>this is not JSON</html>")
            need(isinstance(options["body"], str), "body must be a text")
        else:
            options.setdefault("body", "")
    elif kind == "reply_members":
        need(path is not None, "reply_members needs a path")
        need(isinstance(options.get("set", {}), dict), "set must be an object")
        omit = options.get("omit", [])
        need(isinstance(omit, list) and all(isinstance(n, str) for n in omit), "omit must list names")
    return ManorFault(kind, path, count, options)


@dataclass
class Call:
    """What one request to a Manor endpoint did, for the reply and the request log."""

    request: Request
    faulted: bool = False


# ---------------------------------------------------------------------------


class ManorApp(StandinApp):
    def __init__(self) -> None:
        super().__init__("manor")
        self.identity: Optional[store.Identity] = None
        self.state_dir = ""
        # A second key, stable for the life of the process, for the faults in which
        # the Manor presents or signs with a key that is not its own.
        self.other_key = Ed25519PrivateKey.generate()
        self.auto_approve_delay: Optional[float] = None
        self.faults: list[ManorFault] = []
        self._forget_everything()
        self.on_reset(self._clear_faults)
        self._register_routes()
        self._register_control()
        # The routing-consent exchange and proposal decisions (routing.py).
        self.routing = routing.RoutingDesk(self)
        self.routing.register()

    # -- state --------------------------------------------------------------

    def _forget_everything(self) -> None:
        self.pairings: list[dict[str, Any]] = []
        self.devices: dict[str, dict[str, Any]] = {}
        self.events: list[Any] = []
        self.head_setting: dict[str, Any] = {"mode": "auto"}
        self.status_patches: list[Any] = []
        self.status_replacement: Optional[dict[str, Any]] = None  # {"value": any JSON}
        self.clock_offset = 0.0
        self.lease_since = int(time.time())

    def _state_document(self) -> dict[str, Any]:
        return {
            "version": 1,
            "pairings": self.pairings,
            "devices": self.devices,
            "events": self.events,
            "head_setting": self.head_setting,
            "status_patches": self.status_patches,
            "status_replacement": self.status_replacement,
            "clock_offset": self.clock_offset,
            "lease_since": self.lease_since,
        }

    def _load(self, document: dict[str, Any]) -> None:
        if not document:
            return
        try:
            self.pairings = list(document["pairings"])
            self.devices = dict(document["devices"])
            self.events = list(document["events"])
            self.head_setting = dict(document["head_setting"])
            self.status_patches = list(document["status_patches"])
            self.status_replacement = document["status_replacement"]
            self.clock_offset = float(document["clock_offset"])
            self.lease_since = int(document["lease_since"])
        except (KeyError, TypeError, ValueError) as error:
            raise store.StateError(f"{store.STATE_FILE} is not the Manor's state: {error!r}") from None

    def _save(self) -> None:
        store.write_atomic(self.state_dir, store.STATE_FILE, self._state_document())

    def now(self) -> float:
        return time.time() + self.clock_offset

    @property
    def journal_thread_id(self) -> str:
        assert self.identity is not None
        return canonical.journal_thread_id(self.identity.manor_id, self.identity.pubkey_b64)

    # -- command line -------------------------------------------------------

    def add_arguments(self, parser: argparse.ArgumentParser) -> None:
        parser.add_argument(
            "--state",
            metavar="DIR",
            help="state directory (identity, pairings, thread); created 0700 when missing. "
            "Without it the Manor uses a temporary directory removed at exit.",
        )
        parser.add_argument(
            "--auto-approve",
            action="store_true",
            help="approve every pairing by itself after --auto-approve-delay seconds",
        )
        parser.add_argument(
            "--auto-approve-delay",
            type=float,
            default=DEFAULT_AUTO_APPROVE_DELAY,
            metavar="SECONDS",
            help=f"delay before --auto-approve approves (default {DEFAULT_AUTO_APPROVE_DELAY})",
        )
        parser.add_argument("--self-check", action="store_true", help="run the built-in checks and exit")

    def configure(self, args: argparse.Namespace) -> None:
        if args.self_check:
            self_check()
            sys.stderr.write("standins.manor: self-check passed\n")
            raise SystemExit(0)
        if args.state:
            self.state_dir = os.path.abspath(args.state)
        else:
            self.state_dir = tempfile.mkdtemp(prefix="selka-manor-")
            atexit.register(shutil.rmtree, self.state_dir, True)
        if args.auto_approve:
            if args.auto_approve_delay < 0:
                sys.stderr.write("standins.manor: --auto-approve-delay must not be negative\n")
                raise SystemExit(2)
            self.auto_approve_delay = args.auto_approve_delay
        try:
            store.ensure_directory(self.state_dir)
            self.identity = store.load_or_create_identity(self.state_dir)
            self._load(store.load_state(self.state_dir))
            self._save()
        except (store.StateError, OSError) as error:
            sys.stderr.write(f"standins.manor: {error}\n")
            raise SystemExit(2)

    # -- faults -------------------------------------------------------------

    def add_fault(self, value: dict[str, Any]) -> None:
        with self.lock:
            self.faults.append(parse_manor_fault(value))

    def describe_faults(self) -> list[dict[str, Any]]:
        with self.lock:
            return [fault.describe() for fault in self.faults]

    def _clear_faults(self) -> None:
        with self.lock:
            self.faults.clear()

    def _take_fault(
        self, call: Call, kinds: tuple[str, ...], default_scope: bool = True
    ) -> Optional[ManorFault]:
        """Consumes one use of the oldest fault of these kinds that applies to the request.

        A fault without a path applies where its kind normally acts (``default_scope``);
        one with a path applies only to requests to that path.
        """
        for fault in self.faults:
            if fault.kind not in kinds:
                continue
            if fault.path is None and not default_scope:
                continue
            if fault.path is not None and fault.path != call.request.path:
                continue
            fault.remaining -= 1
            if fault.remaining == 0:
                self.faults.remove(fault)
            call.faulted = True
            return fault
        return None

    def _early_fault_response(self, call: Call, signed: bool) -> Optional[Response]:
        fault = self._take_fault(call, EARLY_FAULTS, default_scope=signed)
        if fault is None:
            return None
        options = fault.options
        if fault.kind == "unauthorized":
            if "body" in options:
                response = text_response(options["body"], 401)
            else:
                response = json_response({"error": options["code"]}, 401)
        elif fault.kind == "http_error":
            body = options["body"]
            if isinstance(body, str):
                response = text_response(body, options["status"])
            else:
                response = json_response(body, options["status"])
        else:
            response = text_response(
                options["body"], options["status"], content_type="text/html; charset=utf-8"
            )
        response.faulted = True
        return response

    # -- endpoints ----------------------------------------------------------

    def endpoint(
        self, method: str, path: str, signed: bool
    ) -> Callable[[Callable[..., Any]], Callable[..., Any]]:
        """Registers a desktop API endpoint.

        The handler gets the ``Call`` (and, when signed, the verified device record)
        and returns a JSON value or a ``Response``. Scripted faults that replace the
        whole reply are applied before the handler runs; a signed endpoint checks the
        device signature before it.
        """

        def register(handler: Callable[..., Any]) -> Callable[..., Any]:
            def serve(request: Request) -> Response:
                call = Call(request)
                with self.lock:
                    early = self._early_fault_response(call, signed)
                    if early is not None:
                        return early
                    if signed:
                        try:
                            device = self._authenticate(request)
                        except AuthFailure as failure:
                            return json_response({"error": failure.code}, 401)
                        result = handler(call, device)
                    else:
                        result = handler(call)
                    if isinstance(result, Response):
                        result.faulted = result.faulted or call.faulted
                        return result
                    members = self._take_fault(call, ("reply_members",), default_scope=False)
                    if members is not None and isinstance(result, dict):
                        for name in members.options.get("omit", []):
                            result.pop(name, None)
                        result.update(copy.deepcopy(members.options.get("set", {})))
                    response = json_response(result)
                    response.faulted = call.faulted
                    return response

            self.add_route(method, API + path, serve)
            return handler

        return register

    def _register_routes(self) -> None:
        self.endpoint("GET", "/hello", signed=False)(self._hello)
        self.endpoint("POST", "/session/pair", signed=False)(self._start_pairing)
        self.endpoint("GET", "/session/pair/{pairing_id}", signed=False)(self._pairing_status)
        self.endpoint("GET", "/manor/status", signed=True)(self._status)
        self.endpoint("GET", "/selka/thread", signed=True)(self._thread)

    # The hello: proof that this Manor holds the key it names.

    def _hello(self, call: Call) -> Any:
        assert self.identity is not None
        query = urllib.parse.parse_qs(call.request.query, keep_blank_values=True)
        challenges = query.get("challenge", [])
        if set(query) != {"challenge"} or len(challenges) != 1 or not _CHALLENGE.fullmatch(challenges[0]):
            raise HttpError(400, "challenge must be 48 lower-case hexadecimal digits, given once")
        challenge = challenges[0]
        manor_id = self.identity.manor_id
        key = self.identity.key
        signed_challenge = challenge
        key_form: Optional[str] = None
        sig_form: Optional[str] = None
        for kind in HELLO_FAULTS:
            fault = self._take_fault(call, (kind,))
            if fault is None:
                continue
            if kind == "hello_wrong_challenge":
                signed_challenge = secrets.token_hex(24)
            elif kind == "hello_other_key":
                key = self.other_key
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

    def _start_pairing(self, call: Call) -> Any:
        request = call.request
        content_type = (request.header("Content-Type") or "").split(";")[0].strip().lower()
        if content_type != "application/json":
            raise HttpError(415, "a pairing request is application/json")
        try:
            body = parse_strict_json(request.body)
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
            "created_at": round(self.now(), 3),  # fractions: the auto-approval delay may be short
            "decided_at": None,
            "credential_body": None,
        }
        self.pairings.append(pairing)
        self._save()
        reply: dict[str, Any] = {
            "approval_code": pairing["approval_code"],
            "pairing_id": pairing["pairing_id"],
            "status": "PENDING",
        }
        fault = self._take_fault(call, ("approval_code",))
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
        deadline = self.now() - self.auto_approve_delay
        for pairing in self.pairings:
            if pairing["status"] == "PENDING" and pairing["created_at"] <= deadline:
                self._decide(pairing, "APPROVED")

    def _find_pairing(self, pairing_id: str) -> Optional[dict[str, Any]]:
        for pairing in self.pairings:
            if pairing["pairing_id"] == pairing_id:
                return pairing
        return None

    def _decide(self, pairing: dict[str, Any], status: str) -> None:
        pairing["status"] = status
        pairing["decided_at"] = int(self.now())
        if status == "APPROVED":
            pairing["credential_body"] = {
                "device_id": pairing["device_id"],
                "device_name": pairing["device_name"],
                "device_pubkey": pairing["device_pubkey"],
                "issued_at": now_rfc3339(self.now()),
                "manor_id": self.identity.manor_id if self.identity else "",
                "pairing_id": pairing["pairing_id"],
                "scope": ["desktop/v1"],
            }
            # A new approval for a device replaces its key and lifts a revocation:
            # re-pairing is how a revoked device comes back.
            self.devices[pairing["device_id"]] = {
                "device_id": pairing["device_id"],
                "device_name": pairing["device_name"],
                "device_pubkey": pairing["device_pubkey"],
                "pairing_id": pairing["pairing_id"],
                "approved_at": pairing["decided_at"],
                "revoked": False,
            }
        self._save()

    def _pairing_status(self, call: Call) -> Any:
        self._settle_auto_approvals()
        pairing_id = call.request.params["pairing_id"]
        pairing = self._find_pairing(pairing_id)
        if pairing is None:
            return json_response({"error": "UNKNOWN_PAIRING"}, 404)
        reply: dict[str, Any] = {"pairing_id": pairing["pairing_id"], "status": pairing["status"]}
        if pairing["status"] == "APPROVED":
            reply["credential"] = self._credential(call, pairing["credential_body"])
        return reply

    def _credential(self, call: Call, stored_body: dict[str, Any]) -> dict[str, Any]:
        assert self.identity is not None
        body = copy.deepcopy(stored_body)
        signer = self.identity.key
        sig_override: dict[str, Any] = {}
        fault = self._take_fault(call, CREDENTIAL_FAULTS)
        if fault is not None:
            options = fault.options
            if fault.kind == "credential_other_key":
                signer = self.other_key
            elif fault.kind == "credential_other_device":
                body["device_id"] = options.get("device_id", body["device_id"] + "-other")
            else:
                if options.get("signer") == "other":
                    signer = self.other_key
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

    # Device-signed requests.

    def _authenticate(self, request: Request) -> dict[str, Any]:
        """Checks the device signature of a request; returns the device or raises AuthFailure.

        The signed message is rebuilt from the request target exactly as it arrived:
        re-encoding the query would accept a request the client did not sign.
        """
        headers = request.headers

        def single(name: str) -> str:
            values = headers.get_all(name) or []
            if len(values) != 1:
                raise AuthFailure("CREDENTIAL_INVALID")
            return values[0]

        device_id = single("X-Ormin-Device")
        ts_text = single("X-Ormin-Ts")
        sig_text = single("X-Ormin-Sig")
        device = self.devices.get(device_id)
        if device is None:
            raise AuthFailure("UNKNOWN_DEVICE")
        if not _DIGITS.fullmatch(ts_text) or len(ts_text) > 20:
            raise AuthFailure("CREDENTIAL_INVALID")
        signature = canonical.b64decode_canonical(sig_text, 64)
        if signature is None:
            raise AuthFailure("CREDENTIAL_INVALID")
        target = request.target.encode("latin-1")  # the request line's bytes, as sent
        digest = canonical.sha256_hex(request.body)
        message = request.method.encode("ascii") + b"|" + target + b"|" + ts_text.encode("ascii") + b"|"
        message += digest.encode("ascii")
        raw_key = canonical.b64decode_canonical(device["device_pubkey"], 32)
        try:
            assert raw_key is not None
            Ed25519PublicKey.from_public_bytes(raw_key).verify(signature, message)
        except (InvalidSignature, ValueError):
            raise AuthFailure("CREDENTIAL_INVALID") from None
        if device.get("revoked"):
            raise AuthFailure("REVOKED")
        if abs(self.now() - int(ts_text)) > CLOCK_WINDOW_SECONDS:
            raise AuthFailure("CREDENTIAL_EXPIRED")
        return device

    # The Manor status.

    def open_proposal_ids(self) -> list[str]:
        """Proposals created and not closed, by the event order of the thread.

        This is the Manor's own book-keeping for its count; the client derives its
        queue from the events itself and checks far more.
        """
        created: list[str] = []
        closed: set[str] = set()
        for event in self.events:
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

    def status_document(self) -> Any:
        assert self.identity is not None
        if self.status_replacement is not None:
            return copy.deepcopy(self.status_replacement["value"])
        now = self.now()
        status: Any = {
            "manor_id": self.identity.manor_id,
            "server_time": int(now),
            "brain": {
                "active": "primary",
                "model": "stand-in-model",
                "effort": "medium",
                "fallback": "secondary",
                "lease": {
                    "active": "primary",
                    "since": self.lease_since,
                    "expires_at": self.lease_since + 30 * 86400,
                    "age_days": round(max(0.0, now - self.lease_since) / 86400, 3),
                    "flips": 0,
                },
            },
            "quarry_detail": {"open_proposals": len(self.open_proposal_ids())},
            "thread": {"id": self.journal_thread_id, "head": self.auto_head()},
        }
        for patch in self.status_patches:
            status = merge_patch(status, patch)
        return status

    def _status(self, call: Call, device: dict[str, Any]) -> Any:
        return self.status_document()

    # The conversation thread.

    def auto_head(self) -> int:
        numbered = [e["seq"] for e in self.events if isinstance(e, dict) and is_unsigned(e.get("seq"))]
        return max(numbered, default=0)

    def _thread(self, call: Call, device: dict[str, Any]) -> Any:
        query = urllib.parse.parse_qs(call.request.query, keep_blank_values=True)
        values = query.get("since", [])
        if len(values) != 1 or not _DIGITS.fullmatch(values[0]):
            raise HttpError(400, "since must be a sequence number in decimal digits, given once")
        since = int(values[0])
        # Events count from 1 and "since" is exclusive: since=N gives the events after N.
        # An event without a usable seq cannot be placed, so every reply carries it.
        events = [
            copy.deepcopy(event)
            for event in self.events
            if not isinstance(event, dict) or not is_unsigned(event.get("seq")) or event["seq"] > since
        ]
        reply: dict[str, Any] = {"thread_id": self.journal_thread_id, "events": events}
        mode = self.head_setting.get("mode")
        if mode == "auto":
            reply["head"] = self.auto_head()
        elif mode == "value":
            reply["head"] = copy.deepcopy(self.head_setting.get("value"))
        return reply

    def append_event(self, event: Any, raw: bool) -> Any:
        if raw:
            stored = copy.deepcopy(event)
        else:
            if not isinstance(event, dict):
                raise HttpError(400, "an event is a JSON object (use raw for anything else)")
            if "seq" in event:
                raise HttpError(400, "the Manor numbers events itself (use raw to give seq)")
            stored = {"seq": self.auto_head() + 1}
            stored.update(copy.deepcopy(event))
            stored.setdefault("at", round(self.now(), 3))
            stored.setdefault("thread_id", self.journal_thread_id)
        self.events.append(stored)
        return stored

    # -- control actions ----------------------------------------------------

    def _register_control(self) -> None:
        control = self.control_route
        control("GET", "manor")(self._control_manor)
        control("POST", "wipe")(self._control_wipe)
        control("POST", "clock")(self._control_clock)
        control("GET", "pairings")(self._control_pairings)
        control("POST", "pairings/approve")(lambda request: self._control_decide(request, "APPROVED"))
        control("POST", "pairings/refuse")(lambda request: self._control_decide(request, "REFUSED"))
        control("POST", "devices/revoke")(self._control_revoke)
        control("GET", "thread")(self._control_thread)
        control("POST", "thread/events")(self._control_thread_events)
        control("POST", "thread/say")(self._control_thread_say)
        control("POST", "thread/head")(self._control_thread_head)
        control("POST", "thread/clear")(self._control_thread_clear)
        control("GET", "status")(self._control_status_get)
        control("POST", "status")(self._control_status)
        control("POST", "brain")(self._control_brain)
        control("GET", "proposals")(self._control_proposals)
        control("POST", "proposals")(self._control_proposal_add)
        control("POST", "proposals/close")(self._control_proposal_close)

    @staticmethod
    def _object_body(request: Request, allow_empty: bool = True) -> dict[str, Any]:
        if allow_empty and not request.body.strip():
            return {}
        value = request.json()
        if not isinstance(value, dict):
            raise HttpError(400, "the control body is a JSON object")
        return value

    @staticmethod
    def _only(body: dict[str, Any], allowed: set[str]) -> None:
        unknown = set(body) - allowed
        if unknown:
            raise HttpError(400, f"unknown fields: {sorted(unknown)}")

    def _control_manor(self, request: Request) -> Response:
        assert self.identity is not None
        other = store.public_key_text(self.other_key)
        return json_response(
            {
                "manor_id": self.identity.manor_id,
                "manor_pubkey": self.identity.pubkey_b64,
                "fingerprint": canonical.key_fingerprint(self.identity.pubkey_b64),
                "fingerprint_sha256": canonical.sha256_hex(self.identity.pubkey_b64.encode("ascii")),
                "journal_thread_id": self.journal_thread_id,
                "other_pubkey": other,
                "other_fingerprint": canonical.key_fingerprint(other),
                "state_dir": self.state_dir,
                "clock_offset_seconds": self.clock_offset,
                "auto_approve_delay": self.auto_approve_delay,
            }
        )

    def _control_wipe(self, request: Request) -> Response:
        with self.lock:
            self._forget_everything()
            self.faults.clear()
            self._save()
        return json_response({"ok": True})

    def _control_clock(self, request: Request) -> Response:
        body = self._object_body(request, allow_empty=False)
        self._only(body, {"offset_seconds"})
        offset = body.get("offset_seconds")
        if type(offset) not in (int, float):
            raise HttpError(400, "offset_seconds must be a number")
        with self.lock:
            self.clock_offset = float(offset)
            self._save()
        return json_response({"ok": True, "offset_seconds": self.clock_offset})

    def _control_pairings(self, request: Request) -> Response:
        with self.lock:
            self._settle_auto_approvals()
            pairings = [
                {name: value for name, value in pairing.items() if name != "credential_body"}
                for pairing in self.pairings
            ]
            return json_response({"pairings": pairings, "devices": list(self.devices.values())})

    def _control_decide(self, request: Request, status: str) -> Response:
        body = self._object_body(request)
        self._only(body, {"pairing_id"})
        wanted = body.get("pairing_id", "latest")
        if not isinstance(wanted, str):
            raise HttpError(400, "pairing_id must be a string")
        with self.lock:
            self._settle_auto_approvals()
            if wanted == "latest":
                pending = [pairing for pairing in self.pairings if pairing["status"] == "PENDING"]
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
        body = self._object_body(request)
        self._only(body, {"device_id"})
        with self.lock:
            device_id = body.get("device_id")
            if device_id is None:
                approved = [pairing for pairing in self.pairings if pairing["status"] == "APPROVED"]
                if not approved:
                    raise HttpError(404, "no device has been approved")
                device_id = approved[-1]["device_id"]
            device = self.devices.get(device_id) if isinstance(device_id, str) else None
            if device is None:
                raise HttpError(404, f"no approved device {device_id!r}")
            device["revoked"] = True
            self._save()
            return json_response({"ok": True, "device_id": device_id})

    def _control_thread(self, request: Request) -> Response:
        with self.lock:
            return json_response(
                {
                    "thread_id": self.journal_thread_id,
                    "events": self.events,
                    "head": self.auto_head(),
                    "head_setting": self.head_setting,
                }
            )

    def _control_thread_events(self, request: Request) -> Response:
        body = self._object_body(request, allow_empty=False)
        self._only(body, {"events", "raw"})
        events, raw = body.get("events"), body.get("raw", False)
        if not isinstance(events, list) or type(raw) is not bool:
            raise HttpError(400, "give events (an array) and optionally raw (a boolean)")
        with self.lock:
            # All or nothing: a refused event leaves the thread as it was.
            before = list(self.events)
            try:
                appended = [self.append_event(event, raw) for event in events]
            except HttpError:
                self.events = before
                raise
            self._save()
            return json_response({"ok": True, "appended": appended, "head": self.auto_head()})

    def _control_thread_say(self, request: Request) -> Response:
        body = self._object_body(request, allow_empty=False)
        self._only(body, {"text", "from"})
        text, speaker = body.get("text"), body.get("from", "selka")
        if not isinstance(text, str) or speaker not in ("owner", "selka"):
            raise HttpError(400, 'give text (a string) and from ("owner" or "selka")')
        with self.lock:
            if speaker == "owner":
                event = {"type": OWNER_MESSAGE, "text": text}
            else:
                event = {"type": SELKA_MESSAGE, "text": text}
                owner_seqs = [
                    e["seq"]
                    for e in self.events
                    if isinstance(e, dict) and e.get("type") == OWNER_MESSAGE and is_unsigned(e.get("seq"))
                ]
                if owner_seqs:
                    event["reply_to"] = owner_seqs[-1]
            event["event_id"] = "evt-" + secrets.token_hex(12)
            stored = self.append_event(event, raw=False)
            self._save()
            return json_response({"ok": True, "event": stored})

    def _control_thread_head(self, request: Request) -> Response:
        body = self._object_body(request, allow_empty=False)
        self._only(body, {"head", "auto", "omit"})
        with self.lock:
            if body.get("auto") is True and len(body) == 1:
                self.head_setting = {"mode": "auto"}
            elif body.get("omit") is True and len(body) == 1:
                self.head_setting = {"mode": "omit"}
            elif set(body) == {"head"}:
                self.head_setting = {"mode": "value", "value": body["head"]}
            else:
                raise HttpError(400, 'give {"head": value}, {"auto": true} or {"omit": true}')
            self._save()
            return json_response({"ok": True, "head_setting": self.head_setting})

    def _control_thread_clear(self, request: Request) -> Response:
        with self.lock:
            self.events = []
            self.head_setting = {"mode": "auto"}
            self._save()
        return json_response({"ok": True})

    def _control_status_get(self, request: Request) -> Response:
        with self.lock:
            return json_response(
                {
                    "status": self.status_document(),
                    "patches": self.status_patches,
                    "replacement": self.status_replacement,
                }
            )

    def _control_status(self, request: Request) -> Response:
        body = self._object_body(request, allow_empty=False)
        if len(body) != 1 or not ({"patch", "replace", "reset"} >= set(body)):
            raise HttpError(400, 'give one of {"patch": merge patch}, {"replace": value}, {"reset": true}')
        with self.lock:
            if "patch" in body:
                self.status_patches.append(body["patch"])
            elif "replace" in body:
                self.status_replacement = {"value": body["replace"]}
            elif body["reset"] is True:
                self.status_patches = []
                self.status_replacement = None
            else:
                raise HttpError(400, "reset must be true")
            self._save()
            return json_response({"ok": True, "status": self.status_document()})

    def _control_brain(self, request: Request) -> Response:
        try:
            patch = request.json()
        except HttpError:
            raise HttpError(400, "the body is a merge patch for the brain member") from None
        with self.lock:
            self.status_patches.append({"brain": patch})
            self._save()
            status = self.status_document()
            brain = status.get("brain") if isinstance(status, dict) else None
            return json_response({"ok": True, "brain": brain})

    def _control_proposals(self, request: Request) -> Response:
        with self.lock:
            return json_response({"open": self.open_proposal_ids()})

    def _control_proposal_add(self, request: Request) -> Response:
        body = self._object_body(request)
        self._only(body, {"proposal_id", "payload", "form", "origin", "members"})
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
        with self.lock:
            stored = self.append_event(event, raw=False)
            self._save()
            return json_response({"ok": True, "event": stored})

    def _control_proposal_close(self, request: Request) -> Response:
        body = self._object_body(request, allow_empty=False)
        self._only(body, {"proposal_id", "type", "members"})
        proposal_id = body.get("proposal_id")
        kind = body.get("type", "quarry.proposal.refused")
        members = body.get("members", {})
        if not isinstance(proposal_id, str) or not isinstance(kind, str) or not isinstance(members, dict):
            raise HttpError(400, "give proposal_id (a string), optionally type (a string) and members")
        event = {"type": kind, "proposal_id": proposal_id}
        event.update(copy.deepcopy(members))
        with self.lock:
            stored = self.append_event(event, raw=False)
            self._save()
            return json_response({"ok": True, "event": stored})


def self_check() -> None:
    canonical.self_check()
    ed25519_point.self_check()
    routing.self_check()
    # The hello and the credential verify with an independent key object.
    key = Ed25519PrivateKey.generate()
    public = Ed25519PublicKey.from_public_bytes(
        canonical.b64decode_canonical(store.public_key_text(key), 32) or b""
    )
    body = {"z": "é/\n", "a": [1, 2.5, None]}
    public.verify(key.sign(canonical.sorted_compact_bytes(body)), b'{"a":[1,2.5,null],"z":"\xc3\xa9/\\n"}')
    assert merge_patch({"a": {"b": 1, "c": 2}}, {"a": {"b": None, "d": 3}}) == {"a": {"c": 2, "d": 3}}
    assert merge_patch({"a": 1}, {"a": [1]}) == {"a": [1]}
    # Pairing ids stay inside the characters a client may put into a request path.
    assert _SAFE_ID.fullmatch("pair-" + secrets.token_hex(16))

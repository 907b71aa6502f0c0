"""Faults of the Manor's own kinds, scripted through ``POST /__control/fault``.

A fault object with a ``kind`` member lands here (the shared base keeps the faults by
path, delay and drop). Each kind is validated strictly, so that a typo in a test fails
at once instead of silently doing nothing, and is kept in a ``FaultBook`` until the
requests it applies to have used it up. The kinds and their options are listed in
README.md beside this file.
"""

from __future__ import annotations

from contextlib import AbstractContextManager
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, Optional

from ..server import HttpError, Response, json_response, text_response
from .endpoints import API
from .mail import check_tamper_options

if TYPE_CHECKING:
    from .endpoints import Call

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
    # Changes the next signed mail reply at JSON pointers (mail.py).
    "mail_tamper": frozenset({"set", "omit", "sign"}),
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
    elif kind == "mail_tamper":
        try:
            check_tamper_options(options)
        except ValueError as error:
            raise HttpError(400, str(error)) from None
    elif kind == "reply_members":
        need(path is not None, "reply_members needs a path")
        need(isinstance(options.get("set", {}), dict), "set must be an object")
        omit = options.get("omit", [])
        need(isinstance(omit, list) and all(isinstance(n, str) for n in omit), "omit must list names")
    return ManorFault(kind, path, count, options)


class FaultBook:
    """The Manor's pending faults, oldest first, guarded by the app's lock."""

    def __init__(self, lock: AbstractContextManager[Any]) -> None:
        self.lock = lock
        self.pending: list[ManorFault] = []

    def add(self, value: dict[str, Any]) -> None:
        with self.lock:
            self.pending.append(parse_manor_fault(value))

    def describe(self) -> list[dict[str, Any]]:
        with self.lock:
            return [fault.describe() for fault in self.pending]

    def clear(self) -> None:
        with self.lock:
            self.pending.clear()

    def take(self, call: "Call", kinds: tuple[str, ...], default_scope: bool = True) -> Optional[ManorFault]:
        """Consumes one use of the oldest fault of these kinds that applies to the request.

        A fault without a path applies where its kind normally acts (``default_scope``);
        one with a path applies only to requests to that path.
        """
        for fault in self.pending:
            if fault.kind not in kinds:
                continue
            if fault.path is None and not default_scope:
                continue
            if fault.path is not None and fault.path != call.request.path:
                continue
            fault.remaining -= 1
            if fault.remaining == 0:
                self.pending.remove(fault)
            call.faulted = True
            return fault
        return None

    def early_response(self, call: "Call", signed: bool) -> Optional[Response]:
        """The whole reply of an ``unauthorized``, ``http_error`` or ``not_json`` fault, if one applies."""
        fault = self.take(call, EARLY_FAULTS, default_scope=signed)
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

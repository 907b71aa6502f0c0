"""How one desktop API endpoint is served: scripted faults, the device signature, the reply.

Every endpoint under ``/desktop/v1`` goes through ``add_endpoint``: a fault that replaces
the whole reply acts first, a signed endpoint then checks the device signature, the
handler runs, and a ``reply_members`` fault may rewrite the JSON object it returned.
All of it happens under the app's lock, so a request sees the state in one piece.
"""

from __future__ import annotations

import copy
import re
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Callable

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey

from ..server import HttpError, Request, Response, json_response
from . import canonical

if TYPE_CHECKING:
    from .app import ManorApp
    from .state import ManorState

API = "/desktop/v1"

CLOCK_WINDOW_SECONDS = 300

DIGITS = re.compile(r"[0-9]+")


class AuthFailure(Exception):
    def __init__(self, code: str):
        super().__init__(code)
        self.code = code


@dataclass
class Call:
    """What one request to a Manor endpoint did, for the reply and the request log."""

    request: Request
    faulted: bool = False


def strict_json_body(request: Request) -> Any:
    """The request body read strictly: no duplicate members, no NaN; 400 otherwise."""
    try:
        return canonical.parse_strict_json(request.body)
    except (UnicodeDecodeError, ValueError) as error:
        raise HttpError(400, f"body is not JSON: {error}") from None


def authenticate(state: "ManorState", request: Request) -> dict[str, Any]:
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
    device = state.devices.get(device_id)
    if device is None:
        raise AuthFailure("UNKNOWN_DEVICE")
    if not DIGITS.fullmatch(ts_text) or len(ts_text) > 20:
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
    if abs(state.now() - int(ts_text)) > CLOCK_WINDOW_SECONDS:
        raise AuthFailure("CREDENTIAL_EXPIRED")
    return device


def add_endpoint(
    app: "ManorApp", method: str, path: str, signed: bool, handler: Callable[..., Any]
) -> None:
    """Registers ``handler`` for ``METHOD /desktop/v1<path>``.

    The handler gets the ``Call`` (and, when signed, the verified device record)
    and returns a JSON value or a ``Response``. Scripted faults that replace the
    whole reply are applied before the handler runs; a signed endpoint checks the
    device signature before it.
    """

    def serve(request: Request) -> Response:
        call = Call(request)
        with app.lock:
            early = app.faults.early_response(call, signed)
            if early is not None:
                return early
            if signed:
                try:
                    device = authenticate(app.state, request)
                except AuthFailure as failure:
                    return json_response({"error": failure.code}, 401)
                result = handler(call, device)
            else:
                result = handler(call)
            if isinstance(result, Response):
                result.faulted = result.faulted or call.faulted
                return result
            members = app.faults.take(call, ("reply_members",), default_scope=False)
            if members is not None and isinstance(result, dict):
                for name in members.options.get("omit", []):
                    result.pop(name, None)
                result.update(copy.deepcopy(members.options.get("set", {})))
            response = json_response(result)
            response.faulted = call.faulted
            return response

    app.add_route(method, API + path, serve)

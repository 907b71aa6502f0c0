"""Routes, control actions and faults of the stand-in mail provider (see README.md)."""

from __future__ import annotations

import base64
import hashlib
import re
import secrets
import threading
import time
import urllib.parse
from dataclasses import dataclass, field
from typing import Any, Callable, Optional

from ..server import HttpError, Request, Response, StandinApp, json_response, text_response

AUTH_HOST = "accounts.google.com"
TOKEN_HOST = "oauth2.googleapis.com"
API_HOST = "gmail.googleapis.com"
HOSTS = (AUTH_HOST, TOKEN_HOST, API_HOST)
ISSUER = "https://accounts.google.com"
READ_SCOPE = "https://www.googleapis.com/auth/gmail.readonly"
SEND_SCOPE = "https://www.googleapis.com/auth/gmail.send"
CLIENT_ID_SUFFIX = ".apps.googleusercontent.com"

CONSENT_KEYS = (
    "client_id",
    "redirect_uri",
    "response_type",
    "scope",
    "code_challenge",
    "code_challenge_method",
    "state",
    "access_type",
    "prompt",
    "login_hint",
)
CODE_LIFETIME_SECONDS = 60
ACCESS_LIFETIME_SECONDS = 3599
_VERIFIER = re.compile(r"[A-Za-z0-9._~-]{43,128}")
_CHALLENGE = re.compile(r"[A-Za-z0-9_-]{43}")
_REDIRECT = re.compile(r"http://127\.0\.0\.1:([1-9][0-9]{0,4})/")
_FORM_TYPE = "application/x-www-form-urlencoded"

_CONSENT_PLAN_KEYS = {"outcome", "as", "error", "state", "redirect", "iss", "extra"}
_TOKEN_SHAPE_KEYS = {"set", "remove", "rotate", "pad_to"}
_PROFILE_SHAPE_KEYS = {"set", "remove"}
_FAULT_KINDS = {"truncated", "match"}


def s256(verifier: str) -> str:
    """RFC 7636's S256 challenge, computed here apart from the client's own code."""
    digest = hashlib.sha256(verifier.encode("ascii")).digest()
    return base64.urlsafe_b64encode(digest).rstrip(b"=").decode("ascii")


def _token(prefix: str) -> str:
    return prefix + secrets.token_urlsafe(24)


def request_host(request: Request) -> str:
    host = (request.header("Host") or "").lower()
    return host[: -len(":443")] if host.endswith(":443") else host


@dataclass
class _Code:
    client_id: str
    redirect_uri: str
    challenge: str
    scope: str
    address: str
    expires: float


@dataclass
class _Grant:
    client_id: str
    address: str
    expires: float = 0.0  # access tokens only
    revoked: bool = False


@dataclass
class _Fault:
    kind: str
    path: str
    query: dict[str, str]
    status: int
    body: bytes
    content_type: str
    declared_length: int
    stall: bool
    remaining: int

    def describe(self) -> dict[str, Any]:
        return {"kind": self.kind, "path": self.path, "query": self.query, "remaining": self.remaining}


@dataclass
class ProviderState:
    clients: dict[str, Optional[str]] = field(default_factory=dict)
    accounts: dict[str, dict[str, Any]] = field(default_factory=dict)
    codes: dict[str, _Code] = field(default_factory=dict)
    access: dict[str, _Grant] = field(default_factory=dict)
    refresh: dict[str, _Grant] = field(default_factory=dict)
    consent_plan: Optional[dict[str, Any]] = None
    token_shape: dict[str, Any] = field(default_factory=dict)
    profile_shape: dict[str, Any] = field(default_factory=dict)
    clock_offset: float = 0.0
    browser_reports: list[Any] = field(default_factory=list)
    faults: list[_Fault] = field(default_factory=list)


def _oauth_error(error: str, description: str) -> Response:
    return json_response({"error": error, "error_description": description}, 400)


def _shaped(answer: dict[str, Any], shape: dict[str, Any]) -> dict[str, Any]:
    answer = dict(answer)
    for name in shape.get("remove", []):
        answer.pop(name, None)
    answer.update(shape.get("set", {}))
    return answer


def _padded_body(answer: dict[str, Any], pad_to: Optional[int]) -> bytes:
    """The answer as compact JSON, grown with a "padding" member to exactly pad_to bytes."""
    body = json_response(answer).body_bytes()
    if pad_to is None:
        return body
    answer = dict(answer, padding="")
    base = len(json_response(answer).body_bytes())
    if pad_to < base:
        raise HttpError(400, f"pad_to must be at least {base}")
    answer["padding"] = "x" * (pad_to - base)
    return json_response(answer).body_bytes()


class MailProviderApp(StandinApp):
    # A mail send carries up to 32 MiB of message, base64url-encoded inside JSON.
    max_body_bytes = 48 * 1024 * 1024

    def __init__(self) -> None:
        super().__init__("mailprovider")
        self.state = ProviderState()
        self.on_reset(self._reset)
        self._on_host("GET", AUTH_HOST, "/o/oauth2/v2/auth", self._consent)
        self._on_host("POST", TOKEN_HOST, "/token", self._token_endpoint)
        self._on_host("GET", API_HOST, "/gmail/v1/users/me/profile", self._profile)
        for method, name, handler in (
            ("POST", "clients", self._control_clients),
            ("POST", "accounts", self._control_accounts),
            ("POST", "consent", self._control_consent),
            ("POST", "code", self._control_code),
            ("POST", "token", self._control_token),
            ("POST", "profile", self._control_profile),
            ("POST", "revoke", self._control_revoke),
            ("POST", "clock", self._control_clock),
            ("GET", "state", self._control_state),
            ("POST", "browser-report", self._control_browser_report),
            ("GET", "browser-reports", self._control_browser_reports),
        ):
            self.add_control_route(method, name, handler)
        # The mail REST subset lives in its own module; importing it late keeps the
        # two halves apart.
        from . import mailbox

        mailbox.install(self)

    # Routing by host: each endpoint answers only under the provider's own name for it.
    def _on_host(self, method: str, host: str, pattern: str, handler: Callable[[Request], Response]) -> None:
        def on_host(request: Request) -> Response:
            if request_host(request) != host:
                raise HttpError(404, f"no route for {request.path} on this host")
            fault = self._take_fault(request)
            if fault is not None:
                return self._faulted(fault)
            return handler(request)

        self.add_route(method, pattern, on_host)

    def on_host(self, method: str, host: str, pattern: str) -> Callable[[Callable[[Request], Response]], Any]:
        def register(handler: Callable[[Request], Response]) -> Callable[[Request], Response]:
            self._on_host(method, host, pattern, handler)
            return handler

        return register

    def now(self) -> float:
        with self.lock:
            return time.time() + self.state.clock_offset

    def _reset(self) -> None:
        with self.lock:
            self.state = ProviderState()

    # The consent page.
    def _consent(self, request: Request) -> Response:
        pairs = urllib.parse.parse_qsl(request.query, keep_blank_values=True)
        params = dict(pairs)
        problem = self._consent_problem(pairs, params)
        if problem is not None:
            return _oauth_error("invalid_request", problem)
        with self.lock:
            plan = self.state.consent_plan or {}
            self.state.consent_plan = None
        if not plan.get("redirect", True):
            return text_response("<!doctype html><title>Sign in</title>", content_type="text/html")
        outcome = plan.get("outcome", "approve")
        state = plan.get("state", params["state"])
        if outcome == "approve":
            address = plan.get("as", params["login_hint"])
            code = self._mint_code(
                params["client_id"], params["redirect_uri"], params["code_challenge"], params["scope"], address
            )
            query = [("code", code), ("state", state), ("scope", params["scope"])]
            if plan.get("iss", True):
                query.append(("iss", ISSUER))
        else:
            query = [("error", "access_denied" if outcome == "deny" else plan.get("error", "server_error"))]
            query.append(("state", state))
        query.extend(plan.get("extra", {}).items())
        location = params["redirect_uri"] + "?" + urllib.parse.urlencode(query)
        return Response(302, [("Location", location)], b"")

    def _mint_code(self, client_id: str, redirect_uri: str, challenge: str, scope: str, address: str) -> str:
        """A single-use code, short-lived, bound to everything the consent named."""
        code = _token("4/stand-in-code-")
        with self.lock:
            self.state.accounts.setdefault(address, {"messagesTotal": 0, "threadsTotal": 0})
            self.state.codes[code] = _Code(
                client_id, redirect_uri, challenge, scope, address, self.now() + CODE_LIFETIME_SECONDS
            )
        return code

    def _consent_problem(self, pairs: list[tuple[str, str]], params: dict[str, str]) -> Optional[str]:
        if len(pairs) != len(params) or set(params) != set(CONSENT_KEYS):
            return f"the consent request takes exactly {list(CONSENT_KEYS)}, each once"
        with self.lock:
            registered = params["client_id"] in self.state.clients
        if not registered:
            return "the OAuth client was not found"
        port = _REDIRECT.fullmatch(params["redirect_uri"])
        if port is None or not 1 <= int(port.group(1)) <= 65535:
            return "redirect_uri must be http://127.0.0.1:{port}/"
        if params["response_type"] != "code":
            return "response_type must be code"
        if sorted(params["scope"].split(" ")) != sorted([READ_SCOPE, SEND_SCOPE]):
            return "scope must name the two mail scopes"
        if params["code_challenge_method"] != "S256" or _CHALLENGE.fullmatch(params["code_challenge"]) is None:
            return "an S256 code challenge is required"
        if not params["state"]:
            return "state is required"
        if params["access_type"] != "offline" or params["prompt"] != "consent select_account":
            return "access_type offline and prompt consent select_account are required"
        if "@" not in params["login_hint"]:
            return "login_hint must be an address"
        return None

    # The token endpoint.
    def _token_endpoint(self, request: Request) -> Response:
        if (request.header("Content-Type") or "").split(";")[0].strip().lower() != _FORM_TYPE:
            return _oauth_error("invalid_request", f"the body must be {_FORM_TYPE}")
        try:
            pairs = urllib.parse.parse_qsl(request.body.decode("ascii"), keep_blank_values=True, strict_parsing=True)
        except (UnicodeDecodeError, ValueError):
            return _oauth_error("invalid_request", "the body is not a form")
        params = dict(pairs)
        if len(params) != len(pairs):
            return _oauth_error("invalid_request", "a parameter was given twice")
        client_id = params.get("client_id")
        with self.lock:
            known = client_id in self.state.clients
            secret = self.state.clients.get(client_id or "")
        if not known or params.get("client_secret") != secret:
            return _oauth_error("invalid_client", "the OAuth client was not found or its secret differs")
        grant = params.get("grant_type")
        if grant == "authorization_code":
            return self._code_grant(client_id or "", params)
        if grant == "refresh_token":
            return self._refresh_grant(client_id or "", params)
        return _oauth_error("unsupported_grant_type", "grant_type is authorization_code or refresh_token")

    def _code_grant(self, client_id: str, params: dict[str, str]) -> Response:
        expected = {"grant_type", "client_id", "code", "code_verifier", "redirect_uri", "client_secret"}
        if set(params) - expected:
            return _oauth_error("invalid_request", f"unexpected parameters {sorted(set(params) - expected)}")
        with self.lock:
            # A code is used once: a second use fails whatever the first one did.
            code = self.state.codes.pop(params.get("code", ""), None)
        if code is None or code.client_id != client_id or code.expires <= self.now():
            return _oauth_error("invalid_grant", "the code is unknown, used, expired or another client's")
        if params.get("redirect_uri") != code.redirect_uri:
            return _oauth_error("invalid_grant", "redirect_uri differs from the consent request's")
        verifier = params.get("code_verifier", "")
        if _VERIFIER.fullmatch(verifier) is None or s256(verifier) != code.challenge:
            return _oauth_error("invalid_grant", "the code verifier does not match the challenge")
        with self.lock:
            access, refresh = _token("ya29.stand-in-"), _token("1//stand-in-")
            self.state.access[access] = _Grant(client_id, code.address, self.now() + ACCESS_LIFETIME_SECONDS)
            self.state.refresh[refresh] = _Grant(client_id, code.address)
            shape = dict(self.state.token_shape)
        answer = {
            "access_token": access,
            "expires_in": ACCESS_LIFETIME_SECONDS,
            "refresh_token": refresh,
            "scope": code.scope,
            "token_type": "Bearer",
        }
        return self._token_answer(answer, shape)

    def _refresh_grant(self, client_id: str, params: dict[str, str]) -> Response:
        expected = {"grant_type", "client_id", "refresh_token", "client_secret"}
        if set(params) - expected:
            return _oauth_error("invalid_request", f"unexpected parameters {sorted(set(params) - expected)}")
        with self.lock:
            grant = self.state.refresh.get(params.get("refresh_token", ""))
            if grant is None or grant.revoked or grant.client_id != client_id:
                return _oauth_error("invalid_grant", "the refresh token is unknown, revoked or another client's")
            shape = dict(self.state.token_shape)
            access = _token("ya29.stand-in-")
            self.state.access[access] = _Grant(client_id, grant.address, self.now() + ACCESS_LIFETIME_SECONDS)
            answer: dict[str, Any] = {
                "access_token": access,
                "expires_in": ACCESS_LIFETIME_SECONDS,
                "scope": f"{READ_SCOPE} {SEND_SCOPE}",
                "token_type": "Bearer",
            }
            if shape.get("rotate"):
                grant.revoked = True
                rotated = _token("1//stand-in-")
                self.state.refresh[rotated] = _Grant(client_id, grant.address)
                answer["refresh_token"] = rotated
        return self._token_answer(answer, shape)

    def _token_answer(self, answer: dict[str, Any], shape: dict[str, Any]) -> Response:
        body = _padded_body(_shaped(answer, shape), shape.get("pad_to"))
        return Response(200, [("Content-Type", "application/json; charset=utf-8")], body)

    # The profile call.
    def _profile(self, request: Request) -> Response:
        grant = self.grant_of(request)
        with self.lock:
            account = dict(self.state.accounts.get(grant.address, {}))
            shape = dict(self.state.profile_shape)
        answer = {
            "emailAddress": grant.address,
            "historyId": "1000",
            "messagesTotal": account.get("messagesTotal", 0),
            "threadsTotal": account.get("threadsTotal", 0),
        }
        return json_response(_shaped(answer, shape))

    def grant_of(self, request: Request) -> _Grant:
        """The live access grant named by the request's bearer token; 401 otherwise."""
        authorization = request.header("Authorization") or ""
        token = authorization[len("Bearer ") :] if authorization.startswith("Bearer ") else ""
        with self.lock:
            grant = self.state.access.get(token)
        if grant is None or grant.revoked or grant.expires <= self.now():
            raise HttpError(401, "Request had invalid authentication credentials.")
        return grant

    # Faults of the provider's own kinds (the shared ones live in the base).
    def add_fault(self, value: dict[str, Any]) -> None:
        unknown = set(value) - {"kind", "path", "query", "status", "body", "content_type", "declared_length",
                                "stall", "count"}
        if unknown:
            raise HttpError(400, f"unknown fault fields: {sorted(unknown)}")
        kind = value.get("kind")
        if kind not in _FAULT_KINDS:
            raise HttpError(400, f"fault kinds of this stand-in are {sorted(_FAULT_KINDS)}")
        path, query = value.get("path"), value.get("query", {})
        if not isinstance(path, str) or not path.startswith("/"):
            raise HttpError(400, "fault.path must be a request path")
        if not isinstance(query, dict) or not all(isinstance(v, str) for v in query.values()):
            raise HttpError(400, "fault.query maps parameter names to strings")
        status, body = value.get("status", 200), value.get("body", "")
        if type(status) is not int or not isinstance(body, str):
            raise HttpError(400, "fault.status is an integer and fault.body a string")
        encoded = body.encode("utf-8")
        declared = value.get("declared_length", len(encoded) + (1 if kind == "truncated" else 0))
        if type(declared) is not int or (kind == "truncated" and declared <= len(encoded)):
            raise HttpError(400, "a truncated body declares more bytes than it sends")
        count = value.get("count", 1)
        if type(count) is not int or count < 1:
            raise HttpError(400, "fault.count must be a positive integer")
        content_type = value.get("content_type", "application/json")
        self.state.faults.append(
            _Fault(kind, path, dict(query), status, encoded, content_type, declared, bool(value.get("stall")), count)
        )

    def describe_faults(self) -> list[dict[str, Any]]:
        with self.lock:
            return [fault.describe() for fault in self.state.faults]

    def _take_fault(self, request: Request) -> Optional[_Fault]:
        params = request.query_params()
        with self.lock:
            for fault in self.state.faults:
                if fault.path != request.path:
                    continue
                if any(params.get(name, [None])[0] != value for name, value in fault.query.items()):
                    continue
                fault.remaining -= 1
                if fault.remaining == 0:
                    self.state.faults.remove(fault)
                return fault
        return None

    def _faulted(self, fault: _Fault) -> Response:
        headers = [("Content-Type", fault.content_type), ("Content-Length", str(fault.declared_length))]
        if fault.kind == "truncated" and not fault.stall:
            # The connection closes after the short body: the client sees it end early.
            headers.append(("Connection", "close"))
        return Response(fault.status, headers, fault.body, faulted=True)

    # Control actions.
    def _control_clients(self, request: Request) -> Response:
        value = _object(request, {"client_id", "client_secret"})
        client_id, secret = value.get("client_id"), value.get("client_secret")
        if not isinstance(client_id, str) or not client_id.endswith(CLIENT_ID_SUFFIX):
            raise HttpError(400, f"client_id must end with {CLIENT_ID_SUFFIX}")
        if secret is not None and not isinstance(secret, str):
            raise HttpError(400, "client_secret is a string or absent")
        with self.lock:
            self.state.clients[client_id] = secret
        return json_response({"ok": True})

    def _control_accounts(self, request: Request) -> Response:
        value = _object(request, {"address", "messagesTotal", "threadsTotal", "mailbox"})
        address = value.get("address")
        if not isinstance(address, str) or "@" not in address:
            raise HttpError(400, "address must be an address")
        with self.lock:
            account = self.state.accounts.setdefault(address, {"messagesTotal": 0, "threadsTotal": 0})
            account.update({k: v for k, v in value.items() if k in ("messagesTotal", "threadsTotal")})
        if "mailbox" in value:
            from . import mailbox

            mailbox.seed(self, address, value["mailbox"])
        return json_response({"ok": True})

    def _control_consent(self, request: Request) -> Response:
        value = _object(request, _CONSENT_PLAN_KEYS)
        if value.get("outcome", "approve") not in ("approve", "deny", "error"):
            raise HttpError(400, "outcome is approve, deny or error")
        if not isinstance(value.get("extra", {}), dict):
            raise HttpError(400, "extra maps names to values")
        with self.lock:
            self.state.consent_plan = value
        return json_response({"ok": True})

    def _control_code(self, request: Request) -> Response:
        """Mints a code as an approved consent would, for tests of the token endpoint alone."""
        value = _object(request, {"client_id", "redirect_uri", "code_verifier", "address"})
        if not all(isinstance(value.get(k), str) for k in ("client_id", "redirect_uri", "code_verifier", "address")):
            raise HttpError(400, "client_id, redirect_uri, code_verifier and address are strings")
        code = self._mint_code(
            value["client_id"],
            value["redirect_uri"],
            s256(value["code_verifier"]),
            f"{READ_SCOPE} {SEND_SCOPE}",
            value["address"],
        )
        return json_response({"code": code})

    def _control_token(self, request: Request) -> Response:
        value = _object(request, _TOKEN_SHAPE_KEYS)
        with self.lock:
            self.state.token_shape = value
        return json_response({"ok": True})

    def _control_profile(self, request: Request) -> Response:
        value = _object(request, _PROFILE_SHAPE_KEYS)
        with self.lock:
            self.state.profile_shape = value
        return json_response({"ok": True})

    def _control_revoke(self, request: Request) -> Response:
        value = _object(request, {"address", "token"})
        revoked = 0
        with self.lock:
            for token, grant in list(self.state.access.items()) + list(self.state.refresh.items()):
                if token == value.get("token") or grant.address == value.get("address"):
                    grant.revoked = True
                    revoked += 1
        return json_response({"revoked": revoked})

    def _control_clock(self, request: Request) -> Response:
        value = _object(request, {"advance_seconds"})
        step = value.get("advance_seconds", 0)
        if type(step) not in (int, float):
            raise HttpError(400, "advance_seconds is a number")
        with self.lock:
            self.state.clock_offset += step
        return json_response({"now": self.now()})

    def _control_state(self, request: Request) -> Response:
        with self.lock:
            return json_response(
                {
                    "clients": sorted(self.state.clients),
                    "accounts": sorted(self.state.accounts),
                    "codes": len(self.state.codes),
                    "access_tokens": {t: g.address for t, g in self.state.access.items() if not g.revoked},
                    "refresh_tokens": {t: g.address for t, g in self.state.refresh.items() if not g.revoked},
                    "now": time.time() + self.state.clock_offset,
                }
            )

    def _control_browser_report(self, request: Request) -> Response:
        value = request.json()
        with self.lock:
            self.state.browser_reports.append(value)
        return json_response({"ok": True})

    def _control_browser_reports(self, request: Request) -> Response:
        with self.lock:
            return json_response({"reports": list(self.state.browser_reports)})


def _object(request: Request, keys: set[str]) -> dict[str, Any]:
    value = request.json()
    if not isinstance(value, dict) or set(value) - keys:
        raise HttpError(400, f"members are {sorted(keys)}")
    return value

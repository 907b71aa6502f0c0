"""The shared base of every stand-in peer.

A stand-in module builds a ``StandinApp``, registers its routes on it and hands it to
``main``. The base owns what every peer needs the same way:

* it listens on 127.0.0.1 only, on ``--port`` (0 picks an ephemeral port), and prints
  exactly one ``PORT <n>`` line on stdout once the socket listens. Nothing else is
  ever written to stdout: the test that started the peer may stop reading after that
  line. Diagnostics go to stderr.
* it stops cleanly on ``POST /__control/shutdown``, on SIGTERM or SIGINT, and, with
  ``--exit-on-stdin-eof``, when its stdin reaches end of file, so a test process that
  dies without cleaning up never leaves a peer listening.
* the control endpoint under ``/__control/`` lets a test script faults for the next
  requests to a path, read the log of every request the peer received, and reset
  both. ``POST /__control/faults/end-delays`` ends every fault delay under way at once
  (``{"ok", "ended": n}``): a test that held a request back for as long as it needed
  lets it go on (answered or dropped, as its fault says) without waiting the delay out.
  Control requests are neither logged nor faulted. A stand-in may add control actions
  and fault kinds of its own.
* request bodies are bounded: anything over ``MAX_BODY_BYTES`` (or the app's own
  ``max_body_bytes``) is refused with 413.
* each logged request names its ``connection`` (a number per accepted connection).
* with ``--tls-cert`` and ``--tls-key`` (PEM files, see ``standins.test_ca``) it speaks
  HTTPS only; the handshake runs on the worker thread of each connection, so a client
  that never completes one cannot stall the others.
"""

from __future__ import annotations

import argparse
import base64
import http.client
import itertools
import json
import os
import re
import signal
import socket
import socketserver
import ssl
import sys
import threading
import traceback
import urllib.parse
from dataclasses import dataclass, field, replace
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Any, Callable, Iterable, Optional, Union

CONTROL_PREFIX = "/__control/"
MAX_BODY_BYTES = 16 * 1024 * 1024

# After refusing an oversized body the peer still reads (and drops) what the client
# is sending, so that the client gets to read the 413 instead of a reset connection.
_DRAIN_LIMIT_BYTES = 64 * 1024 * 1024
_DRAIN_WAIT_SECONDS = 2.0
_CHUNK_SIZE_LINE_LIMIT = 1024
_connection_numbers = itertools.count(1)
_connection_numbers_lock = threading.Lock()

# How often the main thread looks at the stop flags a signal handler may have set.
_STOP_POLL_SECONDS = 0.1

HeaderList = list[tuple[str, str]]
Headers = Union[HeaderList, dict[str, str]]


class HttpError(Exception):
    """Raised by a handler to answer with ``status`` and a JSON ``{"error": message}``."""

    def __init__(self, status: int, message: str):
        super().__init__(message)
        self.status = status
        self.message = message


@dataclass(frozen=True)
class Request:
    method: str
    path: str  # as sent, still percent-encoded
    query: str  # the raw query string, without '?'
    headers: http.client.HTTPMessage  # case-insensitive lookups
    body: bytes
    params: dict[str, str] = field(default_factory=dict)  # captured by the route pattern
    # The request target exactly as it arrived on the request line (path and query,
    # still percent-encoded): peers that check a signature over it must not rebuild it.
    target: str = ""

    def header(self, name: str, default: Optional[str] = None) -> Optional[str]:
        return self.headers.get(name, default)

    def query_params(self) -> dict[str, list[str]]:
        return urllib.parse.parse_qs(self.query, keep_blank_values=True)

    def query_param(self, name: str, default: Optional[str] = None) -> Optional[str]:
        values = self.query_params().get(name)
        return values[0] if values else default

    def json(self) -> Any:
        try:
            return json.loads(self.body.decode("utf-8"))
        except (UnicodeDecodeError, ValueError) as error:
            raise HttpError(400, f"request body is not JSON: {error}") from None


@dataclass
class Response:
    status: int = 200
    headers: Headers = field(default_factory=list)
    body: Union[bytes, str] = b""
    # Set by a handler that misbehaved on purpose (a fault the stand-in scripts itself),
    # so the request log tells such replies apart from normal ones.
    faulted: bool = False
    # Set by a handler that did its work but must not answer: the connection is closed
    # without a reply, as a peer that died after acting would leave it.
    drop: bool = False

    def header_list(self) -> HeaderList:
        if isinstance(self.headers, dict):
            return list(self.headers.items())
        return list(self.headers)

    def body_bytes(self) -> bytes:
        if isinstance(self.body, str):
            return self.body.encode("utf-8")
        return bytes(self.body)


def json_response(value: Any, status: int = 200, headers: Optional[Headers] = None) -> Response:
    body = json.dumps(value, separators=(",", ":"), ensure_ascii=False).encode("utf-8")
    extra = Response(headers=headers or []).header_list()
    return Response(status, [("Content-Type", "application/json")] + extra, body)


def text_response(
    text: str,
    status: int = 200,
    content_type: str = "text/plain; charset=utf-8",
    headers: Optional[Headers] = None,
) -> Response:
    extra = Response(headers=headers or []).header_list()
    return Response(status, [("Content-Type", content_type)] + extra, text.encode("utf-8"))


Handler = Callable[[Request], Any]
PathPattern = Union[str, "re.Pattern[str]"]

_PLACEHOLDER = re.compile(r"\{([A-Za-z_][A-Za-z0-9_]*)(?::(path))?\}")


def _compile_pattern(pattern: PathPattern) -> "re.Pattern[str]":
    """Turns "/drafts/{id}" into a regex; "{rest:path}" also spans slashes."""
    if isinstance(pattern, re.Pattern):
        return pattern
    if not pattern.startswith("/"):
        raise ValueError(f"route path must start with '/': {pattern!r}")
    if pattern.startswith(CONTROL_PREFIX):
        raise ValueError(f"{CONTROL_PREFIX} is reserved for the control endpoint")
    regex, last = [], 0
    for match in _PLACEHOLDER.finditer(pattern):
        regex.append(re.escape(pattern[last : match.start()]))
        regex.append(f"(?P<{match.group(1)}>{'.+' if match.group(2) else '[^/]+'})")
        last = match.end()
    regex.append(re.escape(pattern[last:]))
    return re.compile("".join(regex))


@dataclass(frozen=True)
class _Route:
    methods: frozenset[str]
    pattern: "re.Pattern[str]"
    handler: Handler

    def accepts(self, method: str) -> bool:
        if "*" in self.methods or method in self.methods:
            return True
        return method == "HEAD" and "GET" in self.methods


class StandinApp:
    """The routes and hooks of one stand-in.

    Register routes with ``add_route`` or the ``route`` decorator. A handler takes a
    ``Request`` and returns a ``Response``, a ``(status, headers, body)`` or a
    ``(status, body)`` tuple, or raises ``HttpError``. Handlers run on the server's
    worker threads: guard shared state with ``self.lock``. Subclasses may override
    ``add_arguments``/``configure`` for their own command line, and register
    ``on_reset`` hooks that ``POST /__control/reset`` runs.

    A stand-in may also add its own control actions under ``/__control/``
    (``add_control_route``; the shared actions keep their names), and its own kinds of
    fault: a fault object with a ``kind`` member is handed to ``add_fault``, and
    ``describe_faults`` lists those still pending beside the shared ones.
    """

    def __init__(self, name: str):
        self.name = name
        self.lock = threading.RLock()
        self._routes: list[_Route] = []
        self._control_routes: dict[tuple[str, str], Handler] = {}
        self._reset_hooks: list[Callable[[], None]] = []

    def add_route(self, methods: Union[str, Iterable[str]], pattern: PathPattern, handler: Handler) -> None:
        names = [methods] if isinstance(methods, str) else list(methods)
        self._routes.append(
            _Route(frozenset(m.upper() for m in names), _compile_pattern(pattern), handler)
        )

    def route(self, methods: Union[str, Iterable[str]], pattern: PathPattern) -> Callable[[Handler], Handler]:
        def register(handler: Handler) -> Handler:
            self.add_route(methods, pattern, handler)
            return handler

        return register

    def add_control_route(self, method: str, name: str, handler: Handler) -> None:
        """Adds ``METHOD /__control/<name>``; control requests are neither logged nor faulted."""
        if name in _SHARED_CONTROL_ACTIONS:
            raise ValueError(f"control action {name!r} belongs to the shared base")
        self._control_routes[(method.upper(), name)] = handler

    def control_route(self, method: str, name: str) -> Callable[[Handler], Handler]:
        def register(handler: Handler) -> Handler:
            self.add_control_route(method, name, handler)
            return handler

        return register

    def control_handler(self, method: str, name: str) -> Optional[Handler]:
        return self._control_routes.get((method.upper(), name))

    def add_fault(self, value: dict[str, Any]) -> None:
        """Takes a fault of this stand-in's own kinds; the base knows none."""
        raise HttpError(400, "unknown fault fields: ['kind']")

    def describe_faults(self) -> list[dict[str, Any]]:
        return []

    def on_reset(self, hook: Callable[[], None]) -> Callable[[], None]:
        self._reset_hooks.append(hook)
        return hook

    def add_arguments(self, parser: argparse.ArgumentParser) -> None:
        """Adds this stand-in's own command-line options."""

    def configure(self, args: argparse.Namespace) -> None:
        """Receives the parsed command line before the server starts."""

    def reset(self) -> None:
        for hook in self._reset_hooks:
            hook()

    def dispatch(self, request: Request) -> Response:
        allowed: set[str] = set()
        for route in self._routes:
            match = route.pattern.fullmatch(request.path)
            if match is None:
                continue
            if not route.accepts(request.method):
                allowed |= route.methods
                continue
            params = {k: urllib.parse.unquote(v) for k, v in match.groupdict().items() if v is not None}
            routed = replace(request, params=params)
            return _as_response(route.handler(routed))
        if allowed:
            return json_response(
                {"error": f"method {request.method} not allowed"},
                405,
                [("Allow", ", ".join(sorted(allowed)))],
            )
        return json_response({"error": f"no route for {request.path}"}, 404)


def _as_response(result: Any) -> Response:
    if isinstance(result, Response):
        return result
    if isinstance(result, tuple) and len(result) == 3:
        return Response(int(result[0]), result[1], result[2])
    if isinstance(result, tuple) and len(result) == 2:
        return Response(int(result[0]), [], result[1])
    raise TypeError(f"a handler returned {type(result).__name__}, not a Response")


@dataclass
class _Fault:
    path: str
    method: Optional[str]
    status: Optional[int]
    headers: HeaderList
    body: bytes
    delay_ms: float
    drop: bool
    remaining: int

    def describe(self) -> dict[str, Any]:
        return {
            "path": self.path,
            "method": self.method,
            "status": self.status,
            "delay_ms": self.delay_ms,
            "drop": self.drop,
            "remaining": self.remaining,
        }


_SHARED_CONTROL_ACTIONS = frozenset({"fault", "faults", "requests", "reset", "shutdown"})

_FAULT_KEYS = {"path", "method", "status", "headers", "body", "body_base64", "delay_ms", "drop", "count"}


def _parse_fault(value: Any) -> _Fault:
    """Validates a scripted fault strictly: a typo in a test must not silently do nothing."""
    if not isinstance(value, dict):
        raise HttpError(400, "a fault is a JSON object")
    unknown = set(value) - _FAULT_KEYS
    if unknown:
        raise HttpError(400, f"unknown fault fields: {sorted(unknown)}")
    path = value.get("path")
    if not isinstance(path, str) or not path.startswith("/") or path.startswith(CONTROL_PREFIX):
        raise HttpError(400, "fault.path must be a request path outside the control endpoint")
    method = value.get("method")
    if method is not None and not isinstance(method, str):
        raise HttpError(400, "fault.method must be a string")
    status = value.get("status")
    if status is not None and (type(status) is not int or not 100 <= status <= 599):
        raise HttpError(400, "fault.status must be an integer from 100 to 599")
    delay_ms = value.get("delay_ms", 0)
    if type(delay_ms) not in (int, float) or delay_ms < 0:
        raise HttpError(400, "fault.delay_ms must be a non-negative number")
    drop = value.get("drop", False)
    if type(drop) is not bool:
        raise HttpError(400, "fault.drop must be a boolean")
    count = value.get("count", 1)
    if type(count) is not int or count < 1:
        raise HttpError(400, "fault.count must be a positive integer")
    if status is None and not drop and delay_ms == 0:
        raise HttpError(400, "a fault needs a status, drop or delay_ms")
    if status is not None and drop:
        raise HttpError(400, "a fault either answers with a status or drops the connection")
    raw_headers = value.get("headers", {})
    if not isinstance(raw_headers, dict) or not all(isinstance(v, str) for v in raw_headers.values()):
        raise HttpError(400, "fault.headers must map names to strings")
    headers: HeaderList = list(raw_headers.items())
    has_type = any(name.lower() == "content-type" for name, _ in headers)
    body = b""
    if "body" in value and "body_base64" in value:
        raise HttpError(400, "give fault.body or fault.body_base64, not both")
    if "body_base64" in value:
        try:
            body = base64.b64decode(value["body_base64"], validate=True)
        except (TypeError, ValueError):
            raise HttpError(400, "fault.body_base64 is not base64") from None
    elif isinstance(value.get("body"), str):
        body = value["body"].encode("utf-8")
        if not has_type:
            headers.append(("Content-Type", "text/plain; charset=utf-8"))
    elif "body" in value:
        body = json.dumps(value["body"], separators=(",", ":"), ensure_ascii=False).encode("utf-8")
        if not has_type:
            headers.append(("Content-Type", "application/json"))
    return _Fault(path, method.upper() if method else None, status, headers, body, delay_ms, drop, count)


def _header_map(headers: http.client.HTTPMessage) -> dict[str, str]:
    merged: dict[str, str] = {}
    for name, value in headers.items():
        key = name.lower()
        merged[key] = f"{merged[key]}, {value}" if key in merged else value
    return merged


class _State:
    """The request log and the scripted faults of one running peer."""

    def __init__(self, app: StandinApp, stop: threading.Event):
        self.app = app
        self.stop = stop
        self._lock = threading.Lock()
        self._log: list[dict[str, Any]] = []
        self._faults: list[_Fault] = []
        self._next_seq = 1
        # One gate per fault delay under way; setting it ends that delay at once.
        self._delays: set[threading.Event] = set()

    def record(self, request: Request, connection: int = 0) -> dict[str, Any]:
        try:
            text: Optional[str] = request.body.decode("utf-8")
        except UnicodeDecodeError:
            text = None
        with self._lock:
            entry = {
                "seq": self._next_seq,
                "connection": connection,
                "method": request.method,
                "path": request.path,
                "query": request.query,
                "target": request.target,
                "headers": _header_map(request.headers),
                "body": text,
                "body_base64": base64.b64encode(request.body).decode("ascii"),
                "faulted": False,
                "status": None,
            }
            self._next_seq += 1
            self._log.append(entry)
            return entry

    def settle(self, entry: dict[str, Any], status: Optional[int], faulted: bool) -> None:
        with self._lock:
            entry["status"] = status
            entry["faulted"] = faulted

    def log(self, path: Optional[str], method: Optional[str], since: int) -> list[dict[str, Any]]:
        with self._lock:
            return [
                dict(entry)
                for entry in self._log
                if entry["seq"] > since
                and (path is None or entry["path"] == path)
                and (method is None or entry["method"] == method.upper())
            ]

    def add_fault(self, fault: _Fault) -> None:
        with self._lock:
            self._faults.append(fault)

    def take_fault(self, method: str, path: str) -> Optional[_Fault]:
        """Consumes one use of the oldest fault scripted for this request."""
        with self._lock:
            for fault in self._faults:
                if fault.path == path and fault.method in (None, method):
                    fault.remaining -= 1
                    if fault.remaining == 0:
                        self._faults.remove(fault)
                    return fault
        return None

    def delay(self, seconds: float) -> None:
        """Waits out a fault's delay, unless ``end_delays`` or the peer's stop ends it first."""
        gate = threading.Event()
        with self._lock:
            if self.stop.is_set():
                return
            self._delays.add(gate)
        try:
            gate.wait(seconds)
        finally:
            with self._lock:
                self._delays.discard(gate)

    def end_delays(self) -> int:
        """Ends every fault delay under way; the delayed requests go on as their faults say."""
        with self._lock:
            gates = list(self._delays)
            self._delays.clear()
        for gate in gates:
            gate.set()
        return len(gates)

    def faults(self) -> list[dict[str, Any]]:
        with self._lock:
            shared = [fault.describe() for fault in self._faults]
        return shared + self.app.describe_faults()

    def reset(self) -> None:
        with self._lock:
            self._log.clear()
            self._faults.clear()
        self.app.reset()


class _Oversized(Exception):
    def __init__(self, declared_length: Optional[int]):
        super().__init__("request body too large")
        self.declared_length = declared_length  # None for a chunked body


class _BrokenRequest(Exception):
    pass


class _Server(ThreadingHTTPServer):
    daemon_threads = True
    block_on_close = False

    def __init__(self, port: int, state: _State, verbose: bool):
        self.state = state
        self.verbose = verbose
        super().__init__(("127.0.0.1", port), _RequestHandler)

    def server_bind(self) -> None:
        # HTTPServer.server_bind would look up the host's FQDN, which can stall on DNS.
        socketserver.TCPServer.server_bind(self)
        self.server_name = "127.0.0.1"
        self.server_port = self.server_address[1]

    def use_tls(self, cert_file: str, key_file: str) -> None:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert_file, key_file)
        self.socket = context.wrap_socket(self.socket, server_side=True, do_handshake_on_connect=False)

    def handle_error(self, request: Any, client_address: Any) -> None:
        # A client refusing our certificate (as tests make it do) is no stand-in fault.
        if isinstance(sys.exc_info()[1], (ssl.SSLError, ConnectionError)):
            return
        super().handle_error(request, client_address)


class _RequestHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "SelkaStandin/1"
    # A reply goes out as two writes (the head, then the body). With Nagle's algorithm
    # on, the body of every reply after a connection's first waits for the client's
    # delayed acknowledgement of the head, about 40 ms per request on a kept-alive
    # connection; no real peer answers that slowly, so the stand-in sends at once.
    disable_nagle_algorithm = True
    server: _Server

    def setup(self) -> None:
        # Every connection gets a number of its own; the request log names it, so tests
        # can tell which requests shared one connection.
        with _connection_numbers_lock:
            self.connection_number = next(_connection_numbers)
        if isinstance(self.request, ssl.SSLSocket):
            self.request.do_handshake()
        super().setup()

    def log_message(self, format: str, *args: Any) -> None:  # noqa: A002 (base signature)
        if self.server.verbose:
            sys.stderr.write(f"standin: {self.address_string()} {format % args}\n")

    def handle_expect_100(self) -> bool:
        # Refusing before the client sends an oversized body is the clean way out.
        length = self.headers.get("Content-Length")
        if length is not None and length.strip().isdigit() and int(length) > self._body_limit():
            self._send(json_response({"error": "request body too large"}, 413), close=True)
            return False
        return super().handle_expect_100()

    def do_GET(self) -> None:
        self._handle()

    do_HEAD = do_POST = do_PUT = do_PATCH = do_DELETE = do_OPTIONS = do_GET

    def _handle(self) -> None:
        target = urllib.parse.urlsplit(self.path)
        path, query = target.path or "/", target.query
        try:
            body = self._read_body()
        except _Oversized as refusal:
            self._refuse_oversized(refusal.declared_length)
            return
        except _BrokenRequest as error:
            self._send(json_response({"error": str(error)}, 400), close=True)
            return
        except (OSError, ValueError):
            self.close_connection = True
            return
        request = Request(self.command, path, query, self.headers, body, target=self.path)
        if path.startswith(CONTROL_PREFIX):
            self._send(self._control(request))
            # The stop flag goes up only once the reply is on the wire: the main
            # thread ends the process as soon as it sees the flag.
            if (request.method, path) == ("POST", CONTROL_PREFIX + "shutdown"):
                self.server.state.stop.set()
            return
        self._serve(request)

    def _serve(self, request: Request) -> None:
        state = self.server.state
        entry = state.record(request, self.connection_number)
        fault = state.take_fault(request.method, request.path)
        if fault is not None and fault.delay_ms > 0:
            state.delay(fault.delay_ms / 1000.0)
        if fault is not None and fault.drop:
            state.settle(entry, None, True)
            self.close_connection = True
            return
        if fault is not None and fault.status is not None:
            state.settle(entry, fault.status, True)
            self._send(Response(fault.status, fault.headers, fault.body))
            return
        response = self._run_handler(request)
        if response.drop:
            state.settle(entry, None, True)
            self.close_connection = True
            return
        state.settle(entry, response.status, fault is not None or response.faulted)
        self._send(response)

    def _run_handler(self, request: Request) -> Response:
        try:
            return self.server.state.app.dispatch(request)
        except HttpError as error:
            return json_response({"error": error.message}, error.status)
        except Exception as error:  # a bug in the stand-in: say so loudly, answer 500
            traceback.print_exc(file=sys.stderr)
            return json_response({"error": f"stand-in failure: {error!r}"}, 500)

    def _control(self, request: Request) -> Response:
        state = self.server.state
        action = (request.method, request.path[len(CONTROL_PREFIX) :])
        try:
            if action == ("POST", "fault"):
                value = request.json()
                if isinstance(value, dict) and "kind" in value:
                    with state.app.lock:
                        state.app.add_fault(value)
                else:
                    state.add_fault(_parse_fault(value))
                return json_response({"ok": True})
            if action == ("GET", "faults"):
                return json_response({"faults": state.faults()})
            if action == ("POST", "faults/end-delays"):
                return json_response({"ok": True, "ended": state.end_delays()})
            if action == ("GET", "requests"):
                since = request.query_param("since", "0") or "0"
                if not since.isdigit():
                    raise HttpError(400, "since must be a request sequence number")
                entries = state.log(request.query_param("path"), request.query_param("method"), int(since))
                return json_response({"requests": entries})
            if action == ("POST", "reset"):
                state.reset()
                return json_response({"ok": True})
            if action == ("POST", "shutdown"):
                # Stopping waits for the serving loop, which cannot happen on this
                # worker thread: the main thread does it once the handler has sent
                # this reply and raised the flag.
                return json_response({"ok": True}, headers=[("Connection", "close")])
            handler = state.app.control_handler(*action)
            if handler is not None:
                return _as_response(handler(request))
        except HttpError as error:
            return json_response({"error": error.message}, error.status)
        except Exception as error:  # a bug in a stand-in's own control action
            traceback.print_exc(file=sys.stderr)
            return json_response({"error": f"stand-in failure: {error!r}"}, 500)
        return json_response({"error": f"no control action {request.method} {request.path}"}, 404)

    def _body_limit(self) -> int:
        # A stand-in whose peer sends larger bodies (a mail send) may raise the bound.
        return int(getattr(self.server.state.app, "max_body_bytes", MAX_BODY_BYTES))

    def _read_body(self) -> bytes:
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            return self._read_chunked()
        length_text = self.headers.get("Content-Length")
        if length_text is None:
            return b""
        if not length_text.strip().isdigit():
            raise _BrokenRequest("Content-Length is not a number")
        length = int(length_text)
        if length > self._body_limit():
            raise _Oversized(length)
        pace = getattr(self.server.state.app, "upload_pace", None)
        paced = pace(self.command, urllib.parse.urlsplit(self.path).path) if pace is not None else None
        if paced is not None:
            return self._read_paced(length, *paced)
        body = self.rfile.read(length)
        if len(body) < length:
            raise _BrokenRequest("request body ended early")
        return body

    def _read_paced(self, length: int, chunk_bytes: int, pause_seconds: float) -> bytes:
        # A slow peer: reads `chunk_bytes` at a time with a pause after each.
        chunks, total = [], 0
        while total < length:
            chunk = self.rfile.read(min(chunk_bytes, length - total))
            if not chunk:
                raise _BrokenRequest("request body ended early")
            chunks.append(chunk)
            total += len(chunk)
            if total < length:
                self.server.state.stop.wait(pause_seconds)
        return b"".join(chunks)

    def _read_chunked(self) -> bytes:
        chunks, total = [], 0
        while True:
            line = self.rfile.readline(_CHUNK_SIZE_LINE_LIMIT)
            try:
                size = int(line.split(b";", 1)[0].strip(), 16)
            except ValueError:
                raise _BrokenRequest("malformed chunk size") from None
            if size == 0:
                break
            total += size
            if total > self._body_limit():
                raise _Oversized(None)
            chunk = self.rfile.read(size)
            if len(chunk) < size or self.rfile.read(2) != b"\r\n":
                raise _BrokenRequest("chunked body ended early")
            chunks.append(chunk)
        while self.rfile.readline(_CHUNK_SIZE_LINE_LIMIT) not in (b"\r\n", b"\n", b""):
            pass  # trailers carry nothing a stand-in needs
        return b"".join(chunks)

    def _refuse_oversized(self, declared_length: Optional[int]) -> None:
        self._send(json_response({"error": "request body too large"}, 413), close=True)
        budget = _DRAIN_LIMIT_BYTES if declared_length is None else min(declared_length, _DRAIN_LIMIT_BYTES)
        try:
            self.connection.settimeout(_DRAIN_WAIT_SECONDS)
            while budget > 0:
                data = self.rfile.read1(min(budget, 1 << 16))
                if not data:
                    break
                budget -= len(data)
        except OSError:
            pass

    def _send(self, response: Response, close: bool = False) -> None:
        body = response.body_bytes()
        headers = response.header_list()
        try:
            self.send_response(response.status)
            for name, value in headers:
                self.send_header(name, value)
            bodiless = response.status in (204, 304) or 100 <= response.status < 200
            if not bodiless and not any(name.lower() == "content-length" for name, _ in headers):
                self.send_header("Content-Length", str(len(body)))
            if close:
                self.send_header("Connection", "close")
            self.end_headers()
            if self.command != "HEAD" and not bodiless:
                self.wfile.write(body)
            self.wfile.flush()
        except (ConnectionError, socket.timeout):
            self.close_connection = True


def _stop_when_stdin_closes(stop: threading.Event) -> None:
    try:
        while os.read(0, 65536):
            pass
    except OSError:
        pass
    stop.set()


def main(app: StandinApp, argv: Optional[list[str]] = None) -> int:
    parser = argparse.ArgumentParser(prog=f"python3 -m standins.{app.name}")
    parser.add_argument("--port", type=int, default=0, help="port on 127.0.0.1; 0 picks a free one")
    parser.add_argument(
        "--exit-on-stdin-eof", action="store_true", help="stop when stdin reaches end of file"
    )
    parser.add_argument("--verbose", action="store_true", help="log each request to stderr")
    parser.add_argument("--tls-cert", help="PEM certificate chain: serve HTTPS only")
    parser.add_argument("--tls-key", help="PEM private key of --tls-cert")
    app.add_arguments(parser)
    args = parser.parse_args(argv)
    if not 0 <= args.port <= 65535:
        parser.error("--port must be from 0 to 65535")
    if (args.tls_cert is None) != (args.tls_key is None):
        parser.error("--tls-cert and --tls-key go together")
    app.configure(args)

    stop = threading.Event()
    signalled = threading.Event()  # only ever set from the signal handler

    def on_signal(signum: int, frame: Any) -> None:
        signalled.set()

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)

    try:
        server = _Server(args.port, _State(app, stop), args.verbose)
    except OSError as error:
        sys.stderr.write(f"standins.{app.name}: cannot listen on 127.0.0.1:{args.port}: {error}\n")
        return 2
    if args.tls_cert is not None:
        try:
            server.use_tls(args.tls_cert, args.tls_key)
        except (OSError, ssl.SSLError) as error:
            sys.stderr.write(f"standins.{app.name}: cannot use the TLS certificate: {error}\n")
            return 2

    if args.exit_on_stdin_eof:
        threading.Thread(target=_stop_when_stdin_closes, args=(stop,), daemon=True).start()
    serving = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)
    serving.start()
    sys.stdout.write(f"PORT {server.server_address[1]}\n")
    sys.stdout.flush()

    # The main thread only watches for a reason to stop: signal handlers run here,
    # and the serving loop can only be stopped from a thread other than its own.
    while not stop.wait(_STOP_POLL_SECONDS):
        if signalled.is_set():
            stop.set()
    server.state.end_delays()
    server.shutdown()
    server.server_close()
    return 0

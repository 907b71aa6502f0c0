"""A stand-in web browser for the consent page, started the way a desktop starts one.

``python3 -m standins.browser --port N --ca CA.pem URL`` fetches URL from the stand-in
provider listening on 127.0.0.1:N over HTTPS, presenting the URL's host as the server
name and checking the certificate against CA.pem for that name, with the headers a
browser sends. A redirect is followed once, and only to ``http://127.0.0.1:<port>/…``
(the application's loopback return path); any other is not followed. What happened is
posted to the provider's ``/__control/browser-report`` as JSON: ``url``, ``status``,
``location`` and ``followed`` ({``url``, ``status``, ``body``} or null), or ``error``.
Tests make this program a throwaway user's https handler so no real browser starts.
"""

from __future__ import annotations

import argparse
import http.client
import json
import socket
import ssl
import sys
import urllib.parse
from typing import Any, Optional

_TIMEOUT_SECONDS = 10
_BODY_KEPT_BYTES = 4096
_HEADERS = {
    "User-Agent": "Mozilla/5.0 (X11; Linux x86_64) StandinBrowser/1",
    "Accept": "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8",
    "Accept-Language": "en-US,en;q=0.5",
}


class _PinnedHTTPSConnection(http.client.HTTPSConnection):
    """Connects to 127.0.0.1:port while speaking TLS to ``server_name``."""

    def __init__(self, server_name: str, port: int, context: ssl.SSLContext):
        super().__init__(server_name, 443, timeout=_TIMEOUT_SECONDS, context=context)
        self._local_port = port
        self._context = context
        self._server_name = server_name

    def connect(self) -> None:
        raw = socket.create_connection(("127.0.0.1", self._local_port), _TIMEOUT_SECONDS)
        self.sock = self._context.wrap_socket(raw, server_hostname=self._server_name)


def _get(connection: http.client.HTTPConnection, target: str, host: str) -> tuple[int, Optional[str], bytes]:
    try:
        connection.request("GET", target, headers=dict(_HEADERS, Host=host))
        response = connection.getresponse()
        body = response.read()
        return response.status, response.getheader("Location"), body
    finally:
        connection.close()


def _target(parts: urllib.parse.SplitResult) -> str:
    return (parts.path or "/") + (f"?{parts.query}" if parts.query else "")


def browse(url: str, port: int, context: ssl.SSLContext) -> dict[str, Any]:
    parts = urllib.parse.urlsplit(url)
    if parts.scheme != "https" or not parts.hostname:
        return {"url": url, "error": "only https addresses are opened"}
    status, location, _ = _get(_PinnedHTTPSConnection(parts.hostname, port, context), _target(parts), parts.hostname)
    report: dict[str, Any] = {"url": url, "status": status, "location": location, "followed": None}
    if location is None or not 300 <= status < 400:
        return report
    back = urllib.parse.urlsplit(location)
    if back.scheme != "http" or back.hostname != "127.0.0.1" or back.port is None:
        return report
    connection = http.client.HTTPConnection("127.0.0.1", back.port, timeout=_TIMEOUT_SECONDS)
    followed_status, _, body = _get(connection, _target(back), f"127.0.0.1:{back.port}")
    report["followed"] = {
        "url": location,
        "status": followed_status,
        "body": body[:_BODY_KEPT_BYTES].decode("utf-8", "replace"),
    }
    return report


def _report(port: int, context: ssl.SSLContext, report: dict[str, Any]) -> None:
    connection = _PinnedHTTPSConnection("127.0.0.1", port, context)
    body = json.dumps(report).encode("utf-8")
    try:
        connection.request(
            "POST", "/__control/browser-report", body=body, headers={"Content-Type": "application/json"}
        )
        connection.getresponse().read()
    finally:
        connection.close()


def main(argv: Optional[list[str]] = None) -> int:
    parser = argparse.ArgumentParser(prog="python3 -m standins.browser")
    parser.add_argument("--port", type=int, required=True, help="the stand-in provider's port on 127.0.0.1")
    parser.add_argument("--ca", required=True, help="PEM file of the CA that signed its certificate")
    parser.add_argument("url")
    args = parser.parse_args(argv)
    context = ssl.create_default_context(cafile=args.ca)
    try:
        report = browse(args.url, args.port, context)
    except (OSError, http.client.HTTPException) as error:
        report = {"url": args.url, "error": f"{type(error).__name__}: {error}"}
    _report(args.port, context, report)
    return 0 if "error" not in report else 1


if __name__ == "__main__":
    sys.exit(main())

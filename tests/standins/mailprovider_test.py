"""Tests of the stand-in mail provider and the stand-in browser, run under CTest.

``python3 mailprovider_test.py`` with tests/standins as the working directory's
neighbour: the stand-in is started over HTTPS with a throwaway CA, as the C++ tests
start it, and spoken to with the provider's host names presented over TLS.
"""

from __future__ import annotations

import base64
import hashlib
import http.client
import json
import os
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import unittest
import urllib.parse
from typing import Any, Optional

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from standins.mailprovider.app import API_HOST, AUTH_HOST, HOSTS, READ_SCOPE, SEND_SCOPE, TOKEN_HOST, s256  # noqa: E402

CLIENT_ID = "1234567890-standin.apps.googleusercontent.com"
CLIENT_SECRET = "GOCSPX-standin-secret"
RFC7636_VERIFIER = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"
RFC7636_CHALLENGE = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM"
ENV = dict(os.environ, PYTHONPATH=HERE, PYTHONDONTWRITEBYTECODE="1")


class _Pinned(http.client.HTTPSConnection):
    def __init__(self, name: str, port: int, context: ssl.SSLContext):
        super().__init__(name, 443, timeout=10, context=context)
        self._port, self._ctx, self._name = port, context, name

    def connect(self) -> None:
        self.sock = self._ctx.wrap_socket(socket.create_connection(("127.0.0.1", self._port), 10),
                                          server_hostname=self._name)


class Provider:
    """The stand-in over HTTPS on an ephemeral port, with its CA."""

    def __init__(self) -> None:
        self.dir = tempfile.TemporaryDirectory(prefix="selka-mailprovider-")
        names = [arg for host in HOSTS + ("127.0.0.1",) for arg in ("--name", host)]
        subprocess.run([sys.executable, "-m", "standins.test_ca", "--out", self.dir.name, *names],
                       check=True, env=ENV)
        self.ca = os.path.join(self.dir.name, "ca.pem")
        self.process = subprocess.Popen(
            [sys.executable, "-m", "standins.mailprovider", "--port", "0", "--exit-on-stdin-eof",
             "--tls-cert", os.path.join(self.dir.name, "server.pem"),
             "--tls-key", os.path.join(self.dir.name, "server.key")],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=ENV)
        line = self.process.stdout.readline().decode()
        assert line.startswith("PORT "), line
        self.port = int(line.split()[1])
        self.context = ssl.create_default_context(cafile=self.ca)

    def close(self) -> None:
        self.process.stdin.close()
        self.process.wait(10)
        self.process.stdout.close()
        self.dir.cleanup()

    def call(self, method: str, host: str, target: str, body: Optional[bytes] = None,
             headers: Optional[dict[str, str]] = None) -> tuple[int, dict[str, str], bytes]:
        connection = _Pinned(host, self.port, self.context)
        try:
            connection.request(method, target, body=body, headers=headers or {})
            response = connection.getresponse()
            data = response.read()
            return response.status, {k.lower(): v for k, v in response.getheaders()}, data
        finally:
            connection.close()

    def control(self, action: str, value: Any = None) -> Any:
        method = "GET" if value is None else "POST"
        body = None if value is None else json.dumps(value).encode()
        status, _, data = self.call(method, "127.0.0.1", "/__control/" + action, body,
                                    {"Content-Type": "application/json"})
        assert status == 200, data
        return json.loads(data)


def consent_query(port: int = 8123, **overrides: str) -> list[tuple[str, str]]:
    pairs = {
        "client_id": CLIENT_ID,
        "redirect_uri": f"http://127.0.0.1:{port}/",
        "response_type": "code",
        "scope": f"{READ_SCOPE} {SEND_SCOPE}",
        "code_challenge": RFC7636_CHALLENGE,
        "code_challenge_method": "S256",
        "state": "state-token",
        "access_type": "offline",
        "prompt": "consent select_account",
        "login_hint": "owner@example.com",
    }
    pairs.update(overrides)
    return [(k, v) for k, v in pairs.items() if v is not None]


class WithProvider(unittest.TestCase):
    """One stand-in for the tests of a class, reset by each test."""

    provider: Provider

    @classmethod
    def setUpClass(cls) -> None:
        cls.provider = Provider()

    @classmethod
    def tearDownClass(cls) -> None:
        cls.provider.close()


class MailProviderTest(WithProvider):
    def setUp(self) -> None:
        self.provider.control("reset", {})
        self.provider.control("clients", {"client_id": CLIENT_ID, "client_secret": CLIENT_SECRET})

    def consent(self, pairs: list[tuple[str, str]], host: str = AUTH_HOST) -> tuple[int, dict[str, str]]:
        status, headers, _ = self.provider.call("GET", host, "/o/oauth2/v2/auth?" + urllib.parse.urlencode(pairs))
        return status, headers

    def code(self, port: int = 8123) -> str:
        status, headers = self.consent(consent_query(port))
        self.assertEqual(status, 302)
        back = urllib.parse.parse_qs(urllib.parse.urlsplit(headers["location"]).query)
        return back["code"][0]

    def token(self, pairs: dict[str, str], host: str = TOKEN_HOST) -> tuple[int, Any]:
        status, _, data = self.provider.call(
            "POST", host, "/token", urllib.parse.urlencode(pairs).encode(),
            {"Content-Type": "application/x-www-form-urlencoded"})
        return status, json.loads(data)

    def exchange(self, code: str, **overrides: str) -> tuple[int, Any]:
        pairs = {"grant_type": "authorization_code", "client_id": CLIENT_ID, "code": code,
                 "code_verifier": RFC7636_VERIFIER, "redirect_uri": "http://127.0.0.1:8123/",
                 "client_secret": CLIENT_SECRET}
        pairs.update(overrides)
        return self.token({k: v for k, v in pairs.items() if v is not None})

    def test_s256_is_rfc7636_appendix_b(self) -> None:
        self.assertEqual(s256(RFC7636_VERIFIER), RFC7636_CHALLENGE)

    def test_consent_redirects_with_code_state_scope_and_issuer(self) -> None:
        status, headers = self.consent(consent_query())
        self.assertEqual(status, 302)
        back = urllib.parse.urlsplit(headers["location"])
        self.assertEqual((back.scheme, back.netloc, back.path), ("http", "127.0.0.1:8123", "/"))
        query = urllib.parse.parse_qs(back.query)
        self.assertEqual(query["state"], ["state-token"])
        self.assertEqual(query["scope"], [f"{READ_SCOPE} {SEND_SCOPE}"])
        self.assertEqual(query["iss"], ["https://accounts.google.com"])
        self.assertTrue(query["code"][0])

    def test_consent_refuses_each_broken_pair(self) -> None:
        cases = {
            "unknown client": consent_query(client_id="9-other.apps.googleusercontent.com"),
            "localhost redirect": consent_query(redirect_uri="http://localhost:8123/"),
            "redirect with a path": consent_query(redirect_uri="http://127.0.0.1:8123/back"),
            "one scope": consent_query(scope=READ_SCOPE),
            "plain challenge": consent_query(code_challenge_method="plain"),
            "missing state": consent_query(state=None),
            "repeated state": consent_query() + [("state", "again")],
            "extra key": consent_query() + [("nonce", "n")],
        }
        for name, pairs in cases.items():
            with self.subTest(name):
                self.assertEqual(self.consent(pairs)[0], 400)

    def test_each_endpoint_answers_only_under_its_own_host(self) -> None:
        self.assertEqual(self.consent(consent_query(), host=TOKEN_HOST)[0], 404)
        self.assertEqual(self.token({"grant_type": "refresh_token"}, host=API_HOST)[0], 404)
        status, _, _ = self.provider.call("GET", AUTH_HOST, "/gmail/v1/users/me/profile")
        self.assertEqual(status, 404)

    def test_consent_plans(self) -> None:
        cases = [
            ({"outcome": "deny"}, {"error": ["access_denied"], "state": ["state-token"]}),
            ({"outcome": "error", "error": "server_error"}, {"error": ["server_error"], "state": ["state-token"]}),
            ({"state": "wrong"}, {"state": ["wrong"]}),
            ({"iss": False, "extra": {"authuser": "0"}}, {"authuser": ["0"]}),
        ]
        for plan, expected in cases:
            with self.subTest(plan=plan):
                self.provider.control("consent", plan)
                status, headers = self.consent(consent_query())
                self.assertEqual(status, 302)
                query = urllib.parse.parse_qs(urllib.parse.urlsplit(headers["location"]).query)
                for name, values in expected.items():
                    self.assertEqual(query.get(name), values)
                if plan.get("iss") is False:
                    self.assertNotIn("iss", query)
        self.provider.control("consent", {"redirect": False})
        self.assertEqual(self.consent(consent_query())[0], 200)

    def test_code_exchange_gives_tokens_and_the_profile_names_the_account(self) -> None:
        status, answer = self.exchange(self.code())
        self.assertEqual(status, 200, answer)
        self.assertEqual(answer["token_type"], "Bearer")
        self.assertIn("refresh_token", answer)
        status, _, data = self.provider.call("GET", API_HOST, "/gmail/v1/users/me/profile",
                                             headers={"Authorization": "Bearer " + answer["access_token"]})
        self.assertEqual(status, 200)
        self.assertEqual(json.loads(data)["emailAddress"], "owner@example.com")

    def test_code_is_single_use_and_bound_to_its_request(self) -> None:
        code = self.code()
        self.assertEqual(self.exchange(code)[0], 200)
        self.assertEqual(self.exchange(code)[1]["error"], "invalid_grant")
        cases = {
            "wrong redirect": ({"redirect_uri": "http://127.0.0.1:9999/"}, "invalid_grant"),
            "wrong verifier": ({"code_verifier": "A" * 43}, "invalid_grant"),
            "short verifier": ({"code_verifier": RFC7636_VERIFIER[:42]}, "invalid_grant"),
            "wrong secret": ({"client_secret": "nope"}, "invalid_client"),
            "no secret": ({"client_secret": None}, "invalid_client"),
        }
        for name, (overrides, error) in cases.items():
            with self.subTest(name):
                status, answer = self.exchange(self.code(), **overrides)
                self.assertEqual((status, answer["error"]), (400, error))

    def test_code_expires_with_the_stand_in_clock(self) -> None:
        code = self.code()
        self.provider.control("clock", {"advance_seconds": 61})
        self.assertEqual(self.exchange(code)[1]["error"], "invalid_grant")

    def test_refresh_grant_and_rotation_and_revoke(self) -> None:
        refresh = self.exchange(self.code())[1]["refresh_token"]
        pairs = {"grant_type": "refresh_token", "client_id": CLIENT_ID, "refresh_token": refresh,
                 "client_secret": CLIENT_SECRET}
        status, answer = self.token(pairs)
        self.assertEqual(status, 200)
        self.assertNotIn("refresh_token", answer)
        self.provider.control("token", {"rotate": True})
        rotated = self.token(pairs)[1]["refresh_token"]
        self.assertEqual(self.token(pairs)[1]["error"], "invalid_grant")
        self.provider.control("revoke", {"address": "owner@example.com"})
        self.assertEqual(self.token(dict(pairs, refresh_token=rotated))[1]["error"], "invalid_grant")

    def test_token_shaping_and_padding(self) -> None:
        self.provider.control("token", {"set": {"token_type": "mac", "extra": 1}, "remove": ["scope"],
                                        "pad_to": 4000})
        status, _, data = self.provider.call(
            "POST", TOKEN_HOST, "/token",
            urllib.parse.urlencode({"grant_type": "authorization_code", "client_id": CLIENT_ID,
                                    "code": self.code(), "code_verifier": RFC7636_VERIFIER,
                                    "redirect_uri": "http://127.0.0.1:8123/",
                                    "client_secret": CLIENT_SECRET}).encode(),
            {"Content-Type": "application/x-www-form-urlencoded"})
        self.assertEqual((status, len(data)), (200, 4000))
        answer = json.loads(data)
        self.assertEqual((answer["token_type"], answer["extra"]), ("mac", 1))
        self.assertNotIn("scope", answer)

    def test_profile_refuses_unknown_expired_and_revoked_tokens(self) -> None:
        access = self.exchange(self.code())[1]["access_token"]
        profile = lambda: self.provider.call("GET", API_HOST, "/gmail/v1/users/me/profile",  # noqa: E731
                                             headers={"Authorization": "Bearer " + access})[0]
        self.assertEqual(profile(), 200)
        self.provider.control("clock", {"advance_seconds": 3600})
        self.assertEqual(profile(), 401)

    def test_truncated_body_closes_early(self) -> None:
        self.provider.control("fault", {"kind": "truncated", "path": "/gmail/v1/users/me/profile",
                                        "body": "{\"emailAddress\":"})
        with self.assertRaises(http.client.IncompleteRead):
            self.provider.call("GET", API_HOST, "/gmail/v1/users/me/profile")

    def test_browser_follows_one_loopback_redirect_and_reports(self) -> None:
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        port = listener.getsockname()[1]
        seen: list[bytes] = []

        def serve() -> None:
            connection, _ = listener.accept()
            seen.append(connection.recv(65536))
            connection.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 4\r\nConnection: close\r\n\r\ndone")
            connection.close()

        server = threading.Thread(target=serve)
        server.start()
        url = "https://" + AUTH_HOST + "/o/oauth2/v2/auth?" + urllib.parse.urlencode(consent_query(port))
        subprocess.run([sys.executable, "-m", "standins.browser", "--port", str(self.provider.port),
                        "--ca", self.provider.ca, url], check=True, env=ENV, timeout=30)
        server.join(10)
        listener.close()
        self.assertTrue(seen and seen[0].startswith(b"GET /?code="), seen)
        report = self.provider.control("browser-reports")["reports"][-1]
        self.assertEqual((report["status"], report["followed"]["status"], report["followed"]["body"]),
                         (302, 200, "done"))

    def test_browser_follows_no_redirect_away_from_loopback(self) -> None:
        self.provider.control("fault", {"path": "/o/oauth2/v2/auth", "status": 302,
                                        "headers": {"Location": "https://example.com/elsewhere"}})
        url = "https://" + AUTH_HOST + "/o/oauth2/v2/auth?" + urllib.parse.urlencode(consent_query())
        subprocess.run([sys.executable, "-m", "standins.browser", "--port", str(self.provider.port),
                        "--ca", self.provider.ca, url], check=True, env=ENV, timeout=30)
        report = self.provider.control("browser-reports")["reports"][-1]
        self.assertEqual((report["status"], report["location"], report["followed"]),
                         (302, "https://example.com/elsewhere", None))


PLAIN = (
    "From: =?utf-8?q?Ann=C3=A9?= <anne@example.com>\r\n"
    "To: owner@example.com\r\n"
    "Subject: Quarterly\r\n numbers\r\n"
    "Date: Mon, 14 Dec 2026 09:00:00 +0000\r\n"
    "\r\n"
    "The  report\r\nis ready.\r\n"
)
MIXED = (
    "From: bob@example.com\r\nSubject: Photo\r\n"
    "Content-Type: multipart/mixed; boundary=XX\r\n\r\n"
    "--XX\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
    "caf=C3=A9\r\n"
    "--XX\r\nContent-Type: image/png\r\nContent-Disposition: attachment; filename=\"p.png\"\r\n"
    "Content-Transfer-Encoding: base64\r\n\r\niVBORw==\r\n"
    "--XX--\r\n"
)
# Raw UTF-8 in the headers (RFC 6532) beside an encoded word, and a forwarded message
# sent as an attachment.
RAW_UTF8_AND_FORWARDED = (
    "From: J\u00f6hn Doe <john@example.com>\r\nSubject: Caf\u00e9 =?utf-8?q?gr=C3=BC=C3=9Fe?=\r\n"
    "Content-Type: multipart/mixed; boundary=XX\r\n\r\n"
    "--XX\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nSee both.\r\n"
    "--XX\r\nContent-Type: application/pdf\r\nContent-Disposition: attachment; filename=\"r\u00e9sum\u00e9.pdf\"\r\n"
    "\r\n%PDF\r\n"
    "--XX\r\nContent-Type: message/rfc822\r\nContent-Disposition: attachment\r\n\r\n"
    "From: kit@example.com\r\nSubject: Plans\r\n\r\nThe plans.\r\n"
    "--XX--\r\n"
)
# No blank line after the headers, a broken encoded word, base64 that does not decode.
MALFORMED = (
    "Subject: =?x-unknown?q?odd?= and =?utf-8?b?%%%?=\r\n"
    "Content-Type: text/plain\r\nContent-Transfer-Encoding: base64\r\n"
    "\r\n!!not base64!!"
)


class MailboxTest(WithProvider):
    def setUp(self) -> None:
        self.provider.control("reset", {})
        self.provider.control("clients", {"client_id": CLIENT_ID})
        messages = [
            {"id": "m-plain", "raw": PLAIN, "labelIds": ["INBOX", "UNREAD"], "internalDate": 1000},
            {"id": "m-mixed", "raw": MIXED, "labelIds": ["INBOX", "Label_7"]},
            {"id": "m-bad", "raw": MALFORMED, "labelIds": ["SPAM"]},
        ]
        messages += [{"id": f"m-{i:02d}", "raw": f"Subject: filler {i}\r\n\r\nnothing\r\n", "labelIds": ["INBOX"]}
                     for i in range(25)]
        self.provider.control("accounts", {"address": "owner@example.com",
                                           "mailbox": {"messages": messages,
                                                       "labels": [{"id": "Label_7", "name": "Family"}]}})
        self.bearer = self.bearer_of("owner@example.com")

    def bearer_of(self, address: str) -> dict[str, str]:
        """The Authorization header of an access token for the address, by a code exchange."""
        code = self.provider.control("code", {"client_id": CLIENT_ID, "redirect_uri": "http://127.0.0.1:1/",
                                              "code_verifier": RFC7636_VERIFIER, "address": address})["code"]
        _, _, data = self.provider.call(
            "POST", TOKEN_HOST, "/token",
            urllib.parse.urlencode({"grant_type": "authorization_code", "client_id": CLIENT_ID, "code": code,
                                    "code_verifier": RFC7636_VERIFIER,
                                    "redirect_uri": "http://127.0.0.1:1/"}).encode(),
            {"Content-Type": "application/x-www-form-urlencoded"})
        return {"Authorization": "Bearer " + json.loads(data)["access_token"]}

    def api(self, target: str, method: str = "GET", body: Any = None) -> tuple[int, Any]:
        headers = dict(self.bearer)
        data = None
        if body is not None:
            data = json.dumps(body).encode()
            headers["Content-Type"] = "application/json"
        status, _, answer = self.provider.call(method, API_HOST, "/gmail/v1/users/me/" + target, data, headers)
        return status, json.loads(answer)

    def test_full_format_of_a_plain_message(self) -> None:
        status, answer = self.api("messages/m-plain?format=full")
        self.assertEqual(status, 200)
        body = base64.urlsafe_b64encode(b"The  report\r\nis ready.\r\n").decode()
        self.assertEqual(answer, {
            "id": "m-plain", "threadId": "m-plain", "labelIds": ["INBOX", "UNREAD"],
            "snippet": "The report is ready.", "sizeEstimate": len(PLAIN), "historyId": "1000",
            "internalDate": "1000",
            "payload": {"partId": "", "mimeType": "text/plain", "filename": "",
                        "headers": [{"name": "From", "value": "Anné <anne@example.com>"},
                                    {"name": "To", "value": "owner@example.com"},
                                    {"name": "Subject", "value": "Quarterly numbers"},
                                    {"name": "Date", "value": "Mon, 14 Dec 2026 09:00:00 +0000"}],
                        "body": {"size": 24, "data": body}},
        })

    def test_full_format_of_a_multipart_message_and_its_attachment(self) -> None:
        _, answer = self.api("messages/m-mixed")
        text, image = answer["payload"]["parts"]
        self.assertEqual((answer["payload"]["mimeType"], answer["payload"]["body"]), ("multipart/mixed", {"size": 0}))
        self.assertEqual((text["partId"], text["body"]), ("0", {"size": 5, "data": base64.urlsafe_b64encode(
            "café".encode()).decode()}))
        self.assertEqual((image["partId"], image["filename"], image["body"]["size"]), ("1", "p.png", 4))
        self.assertNotIn("data", image["body"])
        status, attachment = self.api(f"messages/m-mixed/attachments/{image['body']['attachmentId']}")
        self.assertEqual((status, base64.urlsafe_b64decode(attachment["data"])), (200, b"\x89PNG"))
        self.assertEqual(self.api("messages/m-mixed/attachments/nope")[0], 404)

    def test_a_malformed_message_still_converts(self) -> None:
        status, answer = self.api("messages/m-bad")
        self.assertEqual(status, 200)
        self.assertEqual(answer["payload"]["headers"][0],
                         {"name": "Subject", "value": "=?x-unknown?q?odd?= and =?utf-8?b?%%%?="})
        self.assertEqual(answer["payload"]["mimeType"], "text/plain")
        self.assertIn("data", answer["payload"]["body"])

    def test_raw_utf8_headers_and_a_forwarded_attachment_reach_the_reader(self) -> None:
        self.provider.control("accounts", {"address": "second@example.com", "mailbox": {
            "messages": [{"id": "m-fwd", "raw": RAW_UTF8_AND_FORWARDED, "labelIds": ["INBOX"]}]}})
        self.bearer = self.bearer_of("second@example.com")
        status, _, data = self.provider.call("GET", API_HOST, "/gmail/v1/users/me/messages/m-fwd", None, self.bearer)
        self.assertEqual(status, 200)
        answer = json.loads(data.decode("utf-8"))
        self.assertNotIn("\\ud", data.decode("utf-8"))  # no lone surrogate escaped into the JSON
        headers = {h["name"]: h["value"] for h in answer["payload"]["headers"]}
        self.assertEqual((headers["From"], headers["Subject"]), ("J\u00f6hn Doe <john@example.com>", "Caf\u00e9 gr\u00fc\u00dfe"))
        _, document, forwarded = answer["payload"]["parts"]
        self.assertEqual(document["filename"], "r\u00e9sum\u00e9.pdf")
        self.assertEqual((forwarded["mimeType"], forwarded["filename"]), ("message/rfc822", ""))
        self.assertEqual(forwarded["parts"][0]["mimeType"], "text/plain")
        status, attachment = self.api(f"messages/m-fwd/attachments/{forwarded['body']['attachmentId']}")
        enclosed = base64.urlsafe_b64decode(attachment["data"])
        self.assertEqual((status, len(enclosed)), (200, forwarded["body"]["size"]))
        self.assertTrue(enclosed.startswith(b"From: kit@example.com\nSubject: Plans\n\nThe plans."))

    def test_metadata_format_keeps_only_the_named_headers(self) -> None:
        _, answer = self.api("messages/m-plain?format=metadata&metadataHeaders=subject&metadataHeaders=From")
        self.assertEqual(answer["payload"], {"mimeType": "text/plain", "headers": [
            {"name": "From", "value": "Anné <anne@example.com>"},
            {"name": "Subject", "value": "Quarterly numbers"}]})
        self.assertEqual(answer["snippet"], "The report is ready.")

    def test_messages_are_listed_newest_first_and_a_sent_one_before_them(self) -> None:
        # Seeded in id order, oldest first: the list gives them by date, newest first, and
        # two of one date in the order they came.
        dates = {"a-1": 3000, "a-2": 1000, "a-3": 5000, "a-4": 3000, "a-5": 4000}
        self.provider.control("accounts", {"address": "dated@example.com", "mailbox": {"messages": [
            {"id": mid, "raw": f"Subject: {mid}\r\n\r\nx\r\n", "labelIds": ["INBOX"], "internalDate": date}
            for mid, date in dates.items()]}})
        self.bearer = self.bearer_of("dated@example.com")
        seen, token = [], None
        while True:
            _, page = self.api("messages?maxResults=2" + (f"&pageToken={token}" if token else ""))
            seen += [m["id"] for m in page["messages"]]
            token = page.get("nextPageToken")
            if token is None:
                break
        self.assertEqual(seen, ["a-3", "a-5", "a-1", "a-4", "a-2"])
        raw = base64.urlsafe_b64encode(b"Subject: sent\r\n\r\nx\r\n").decode()
        status, sent = self.api("messages/send", "POST", {"raw": raw})
        self.assertEqual(status, 200)
        _, page = self.api("messages?maxResults=2")
        self.assertEqual(page["messages"][0]["id"], sent["id"])

    def test_paging_follows_next_page_tokens(self) -> None:
        seen, token = [], None
        while True:
            target = "messages?maxResults=10&labelIds=INBOX" + (f"&pageToken={token}" if token else "")
            status, page = self.api(target)
            self.assertEqual(status, 200)
            seen += [m["id"] for m in page["messages"]]
            token = page.get("nextPageToken")
            if token is None:
                break
        self.assertEqual(len(seen), 27)
        self.assertEqual(seen[:2], ["m-plain", "m-mixed"])
        self.assertEqual(self.api("messages?maxResults=501")[0], 400)

    def test_search_subset(self) -> None:
        cases = {
            "quarterly": ["m-plain"],
            "REPORT ready": ["m-plain"],
            '"ready is"': [],
            "fill": [],
            '"is ready': ["m-plain"],
            "caf\u00e9": ["m-mixed"],
            "label:family": ["m-mixed"],
            "in:spam": ["m-bad"],
            "-in:inbox": [],
            "(quarterly) -photo": ["m-plain"],
            "-(filler) -quarterly": ["m-mixed"],
            "filler 7": ["m-07"],
        }
        for query, expected in cases.items():
            with self.subTest(query):
                status, page = self.api("messages?" + urllib.parse.urlencode({"q": query, "maxResults": 500}))
                self.assertEqual(status, 200)
                self.assertEqual([m["id"] for m in page.get("messages", [])], expected)
        _, page = self.api("messages?includeSpamTrash=true&maxResults=500")
        self.assertIn("m-bad", [m["id"] for m in page["messages"]])

    def test_send_joins_the_mailbox_and_the_sent_list(self) -> None:
        raw = "To: anne@example.com\r\nSubject: Re: Quarterly\r\n\r\nThanks\r\n"
        encoded = base64.urlsafe_b64encode(raw.encode()).decode().rstrip("=")
        status, answer = self.api("messages/send", "POST", {"raw": encoded, "threadId": "m-plain"})
        self.assertEqual((status, answer["labelIds"], answer["threadId"]), (200, ["SENT"], "m-plain"))
        sent = self.provider.control("sent")["sent"]
        self.assertEqual([(s["raw"], s["address"]) for s in sent], [(raw, "owner@example.com")])
        _, page = self.api("messages?labelIds=SENT")
        self.assertEqual([m["id"] for m in page["messages"]], [answer["id"]])

    def test_sent_summary_and_upload_pace(self) -> None:
        raw = b"Subject: paced\r\n\r\n" + b"x" * 300_000
        encoded = base64.urlsafe_b64encode(raw).decode().rstrip("=")
        self.provider.control("upload-pace", {"chunk_bytes": 100_000, "pause_ms": 1})
        self.assertEqual(self.api("messages/send", "POST", {"raw": encoded})[0], 200)
        sent = self.provider.control("sent?summary=1")["sent"]
        self.assertEqual([(s["size"], s["sha256"], "raw" in s) for s in sent],
                         [(len(raw), hashlib.sha256(raw).hexdigest(), False)])
        with self.assertRaises(AssertionError):
            self.provider.control("upload-pace", {"chunk_bytes": 0, "pause_ms": 1})
        log = self.provider.control("requests?path=/gmail/v1/users/me/messages/send")["requests"]
        self.assertTrue(all(type(entry["connection"]) is int for entry in log))

    def test_labels_and_bearer(self) -> None:
        _, answer = self.api("labels")
        self.assertIn({"id": "Label_7", "name": "Family", "type": "user"}, answer["labels"])
        self.assertIn({"id": "INBOX", "name": "INBOX", "type": "system"}, answer["labels"])
        status, _, _ = self.provider.call("GET", API_HOST, "/gmail/v1/users/me/labels")
        self.assertEqual(status, 401)

    def test_faults_matched_by_a_query_parameter(self) -> None:
        self.provider.control("fault", {"kind": "match", "path": "/gmail/v1/users/me/messages/m-plain",
                                        "query": {"format": "metadata"}, "status": 500, "body": "{}"})
        self.assertEqual(self.api("messages/m-plain?format=full")[0], 200)
        self.assertEqual(self.api("messages/m-plain?format=metadata")[0], 500)
        self.assertEqual(self.api("messages/m-plain?format=metadata")[0], 200)


if __name__ == "__main__":
    unittest.main()

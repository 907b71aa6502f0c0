"""The mail REST subset of the stand-in provider, under the mail API's host.

Mailboxes are seeded through ``POST /__control/accounts`` with a ``mailbox`` member:
``{"messages": [{"raw": RFC 5322 text, or "raw_base64", "labelIds": [...], optional
"id", "threadId", "internalDate" (ms)}], "labels": [{"id", "name"}]}``; messages are
listed newest first by ``internalDate``, as the provider lists them, those of one date in
the order given. A sent message is dated by the stand-in's clock. Each message is turned
into the full format by ``converter.to_full`` once, at seeding.

Routes (every one needs a live bearer token; the account is the token's):

* ``GET /gmail/v1/users/me/messages``: ``maxResults`` (1–500, default 100),
  ``labelIds`` (repeatable; a message needs all), ``q`` (the search subset below),
  ``includeSpamTrash`` ("true" lists SPAM and TRASH too; otherwise they are left out
  unless a label or an ``in:`` names them), ``pageToken`` (as a previous answer gave
  it). Answers ``messages`` ([{id, threadId}], left out when empty),
  ``nextPageToken`` when more follow, and ``resultSizeEstimate``.
* ``GET …/messages/{id}``: ``format`` full (default), metadata (``metadataHeaders``
  repeatable), minimal or raw.
* ``GET …/messages/{id}/attachments/{attachmentId}``: ``{"size", "data"}``.
* ``GET …/labels``: the system labels and the seeded ones.
* ``POST …/messages/send``: JSON ``{"raw": base64url, "threadId"?}``; the message joins
  the mailbox labelled SENT and ``GET /__control/sent`` lists it with its ``size`` and
  ``sha256`` (``?summary=1`` leaves its ``raw`` text out). ``POST
  /__control/upload-pace`` ``{"chunk_bytes", "pause_ms"}`` makes the next send's body
  be read that many bytes at a time, pausing after each. Each sent entry names its
  ``message_id`` and the listing counts the sends per Message-ID (``counts``); ``POST
  /__control/send-plan`` scripts the next sends' faults (see there).

Search subset: words (matched without letter case in the subject, the sender, the
recipients and the text parts), ``"quoted phrases"`` (an unterminated quote runs to the
end of the query), ``( … )`` groups, ``-`` before a term or group negates it,
``in:NAME`` (inbox, sent, spam, trash, starred, important, draft(s), anywhere) and
``label:NAME`` (a label id or name, without letter case). Terms are joined by AND.
"""

from __future__ import annotations

import base64
import binascii
import hashlib
import itertools
import re
import threading
import time
from dataclasses import dataclass, field
from typing import Any, Callable, Optional

from ..server import HttpError, Request, Response, json_response
from .converter import b64url, to_full, to_metadata

SYSTEM_LABELS = ["INBOX", "SENT", "STARRED", "IMPORTANT", "SPAM", "TRASH", "DRAFT", "UNREAD",
                 "CATEGORY_PERSONAL"]
_IN_NAMES = {"inbox": "INBOX", "sent": "SENT", "spam": "SPAM", "trash": "TRASH", "starred": "STARRED",
             "important": "IMPORTANT", "draft": "DRAFT", "drafts": "DRAFT"}
_MAX_RESULTS = 500
_DEFAULT_RESULTS = 100
_API = "/gmail/v1/users/me"
_ids = itertools.count(1)
_ids_lock = threading.Lock()


def _next_id() -> str:
    with _ids_lock:
        return f"18c{next(_ids):013x}"


@dataclass
class StoredMessage:
    full: dict[str, Any]
    raw: bytes
    text: str  # what a word search reads, lower case


@dataclass
class Mailbox:
    messages: list[StoredMessage] = field(default_factory=list)
    attachments: dict[str, bytes] = field(default_factory=dict)
    labels: list[dict[str, str]] = field(default_factory=list)
    sent: list[dict[str, Any]] = field(default_factory=list)


def _message_id_header(raw: bytes) -> str:
    """The Message-ID header of a sent message's head ("" when it has none)."""
    head = raw.split(b"\r\n\r\n", 1)[0].decode("utf-8", "replace")
    for line in head.split("\r\n"):
        name, _, value = line.partition(":")
        if name.lower() == "message-id":
            return value.strip()
    return ""


def _search_text(full: dict[str, Any]) -> str:
    pieces: list[str] = []
    for header in full["payload"]["headers"]:
        if header["name"].lower() in ("subject", "from", "to", "cc"):
            pieces.append(header["value"])

    def walk(part: dict[str, Any]) -> None:
        if part["mimeType"].startswith("text/") and "data" in part["body"]:
            pieces.append(base64.urlsafe_b64decode(part["body"]["data"]).decode("utf-8", "replace"))
        for child in part.get("parts", []):
            walk(child)

    walk(full["payload"])
    return "\n".join(pieces).lower()


def _store(box: Mailbox, raw: bytes, labels: list[str], message_id: Optional[str] = None,
           thread_id: Optional[str] = None, internal_date: int = 0, first: bool = False) -> StoredMessage:
    message_id = message_id or _next_id()
    full = to_full(raw, message_id, thread_id or message_id, labels, internal_date, box.attachments)
    stored = StoredMessage(full, raw, _search_text(full))
    if first:
        box.messages.insert(0, stored)
    else:
        box.messages.append(stored)
    return stored


def seed(app: Any, address: str, mailbox: Any) -> None:
    if not isinstance(mailbox, dict) or set(mailbox) - {"messages", "labels"}:
        raise HttpError(400, "a mailbox has messages and labels")
    box = Mailbox(labels=list(mailbox.get("labels", [])))
    for entry in mailbox.get("messages", []):
        if "raw_base64" in entry:
            raw = base64.b64decode(entry["raw_base64"])
        else:
            raw = entry["raw"].encode("utf-8")
        _store(box, raw, list(entry.get("labelIds", [])), entry.get("id"), entry.get("threadId"),
               int(entry.get("internalDate", 0)))
    with app.lock:
        app.mailboxes[address] = box


# The search subset: a small recursive-descent reader giving a predicate.
Predicate = Callable[[StoredMessage, list[dict[str, str]]], bool]


def _tokens(query: str) -> list[str]:
    tokens, i = [], 0
    while i < len(query):
        c = query[i]
        if c.isspace():
            i += 1
        elif c in "()":
            tokens.append(c)
            i += 1
        elif c == "-" and i + 1 < len(query) and not query[i + 1].isspace():
            tokens.append("-")
            i += 1
        elif c == '"':
            end = query.find('"', i + 1)
            end = len(query) if end < 0 else end
            tokens.append('"' + query[i + 1 : end])
            i = end + 1
        else:
            j = i
            while j < len(query) and not query[j].isspace() and query[j] not in '()"':
                j += 1
            tokens.append(query[i:j])
            i = j
    return tokens


def _label_matches(name: str, message: StoredMessage, labels: list[dict[str, str]]) -> bool:
    ids = {label["id"] for label in labels if label.get("name", "").lower() == name or label["id"].lower() == name}
    ids.add(name.upper())
    return any(label in ids for label in message.full["labelIds"])


def _word_pattern(text: str) -> "re.Pattern[str]":
    # Whole words only: "7" does not find "17".
    return re.compile(r"(?<!\w)" + re.escape(text.lower()) + r"(?!\w)")


def _atom(token: str) -> Predicate:
    lower = token.lower()
    if token.startswith('"'):
        phrase = _word_pattern(token[1:])
        return lambda message, labels: phrase.search(message.text) is not None
    if lower.startswith("in:"):
        name = lower[3:]
        if name == "anywhere":
            return lambda message, labels: True
        label = _IN_NAMES.get(name, name.upper())
        return lambda message, labels: label in message.full["labelIds"]
    if lower.startswith("label:"):
        name = lower[6:]
        return lambda message, labels: _label_matches(name, message, labels)
    word = _word_pattern(token)
    return lambda message, labels: word.search(message.text) is not None


def parse_search(query: str) -> Predicate:
    tokens = _tokens(query)
    position = 0

    def sequence(closing: bool) -> Predicate:
        nonlocal position
        terms: list[Predicate] = []
        while position < len(tokens):
            if tokens[position] == ")":
                if closing:
                    position += 1
                    break
                position += 1  # a stray ")" is ignored
                continue
            terms.append(term())
        return lambda message, labels: all(t(message, labels) for t in terms)

    def term() -> Predicate:
        nonlocal position
        token = tokens[position]
        position += 1
        if token == "-":
            if position >= len(tokens):
                return lambda message, labels: True
            inner = term()
            return lambda message, labels: not inner(message, labels)
        if token == "(":
            return sequence(True)
        return _atom(token)

    return sequence(False)


def _names_spam_or_trash(label_ids: list[str], query: str) -> bool:
    lowered = query.lower()
    return any(label in ("SPAM", "TRASH") for label in label_ids) or any(
        f"in:{name}" in lowered for name in ("spam", "trash", "anywhere"))


def install(app: Any) -> None:
    app.mailboxes = {}

    def box_of(request: Request) -> Mailbox:
        grant = app.grant_of(request)
        with app.lock:
            box = app.mailboxes.get(grant.address)
            if box is None:
                box = app.mailboxes[grant.address] = Mailbox()
            return box

    @app.on_host("GET", "gmail.googleapis.com", _API + "/messages")
    def list_messages(request: Request) -> Response:
        box = box_of(request)
        params = request.query_params()
        try:
            limit = int(params.get("maxResults", [str(_DEFAULT_RESULTS)])[0])
        except ValueError:
            raise HttpError(400, "maxResults is a number") from None
        if not 1 <= limit <= _MAX_RESULTS:
            raise HttpError(400, f"maxResults is 1 to {_MAX_RESULTS}")
        label_ids = params.get("labelIds", [])
        query = params.get("q", [""])[0]
        include = params.get("includeSpamTrash", ["false"])[0] == "true"
        token = params.get("pageToken", [None])[0]
        start = 0
        if token is not None:
            try:
                start = int(base64.urlsafe_b64decode(token.encode()).decode().removeprefix("offset:"))
            except (ValueError, binascii.Error):
                raise HttpError(400, "Invalid pageToken") from None
        matches = parse_search(query)
        with app.lock:
            # Newest first, as the provider lists; a stable sort keeps one date's messages
            # in the order they came.
            newest_first = sorted(box.messages, key=lambda m: int(m.full["internalDate"]), reverse=True)
            found = [
                message for message in newest_first
                if all(label in message.full["labelIds"] for label in label_ids)
                and (include or _names_spam_or_trash(label_ids, query)
                     or not {"SPAM", "TRASH"} & set(message.full["labelIds"]))
                and matches(message, box.labels)
            ]
        page = found[start : start + limit]
        answer: dict[str, Any] = {"resultSizeEstimate": len(found)}
        if page:
            answer["messages"] = [{"id": m.full["id"], "threadId": m.full["threadId"]} for m in page]
        if start + limit < len(found):
            answer["nextPageToken"] = base64.urlsafe_b64encode(f"offset:{start + limit}".encode()).decode()
        return json_response(answer)

    def find(box: Mailbox, message_id: str) -> StoredMessage:
        with app.lock:
            for message in box.messages:
                if message.full["id"] == message_id:
                    return message
        raise HttpError(404, "Requested entity was not found.")

    @app.on_host("GET", "gmail.googleapis.com", _API + "/messages/{message_id}")
    def get_message(request: Request) -> Response:
        message = find(box_of(request), request.params["message_id"])
        params = request.query_params()
        fmt = params.get("format", ["full"])[0]
        if fmt == "full":
            return json_response(message.full)
        if fmt == "metadata":
            return json_response(to_metadata(message.full, params.get("metadataHeaders")))
        if fmt == "minimal":
            return json_response({k: v for k, v in message.full.items() if k != "payload"})
        if fmt == "raw":
            answer = {k: v for k, v in message.full.items() if k != "payload"}
            answer["raw"] = b64url(message.raw)
            return json_response(answer)
        raise HttpError(400, "format is full, metadata, minimal or raw")

    @app.on_host("GET", "gmail.googleapis.com", _API + "/messages/{message_id}/attachments/{attachment_id}")
    def get_attachment(request: Request) -> Response:
        box = box_of(request)
        find(box, request.params["message_id"])
        with app.lock:
            data = box.attachments.get(request.params["attachment_id"])
        if data is None:
            raise HttpError(404, "Requested entity was not found.")
        return json_response({"size": len(data), "data": b64url(data)})

    @app.on_host("GET", "gmail.googleapis.com", _API + "/labels")
    def list_labels(request: Request) -> Response:
        box = box_of(request)
        labels = [{"id": name, "name": name, "type": "system"} for name in SYSTEM_LABELS]
        labels += [dict(label, type="user") for label in box.labels]
        return json_response({"labels": labels})

    @app.on_host("POST", "gmail.googleapis.com", _API + "/messages/send")
    def send(request: Request) -> Response:
        grant = app.grant_of(request)
        box = box_of(request)
        value = request.json()
        if not isinstance(value, dict) or set(value) - {"raw", "threadId"} or not isinstance(value.get("raw"), str):
            raise HttpError(400, "the body is {\"raw\", \"threadId\"?}")
        try:
            raw = base64.urlsafe_b64decode(value["raw"] + "=" * (-len(value["raw"]) % 4))
        except (ValueError, binascii.Error):
            raise HttpError(400, "raw is not base64url") from None
        mode, delay = take_send_plan()
        if delay > 0:
            time.sleep(delay)
        if mode == "refuse":
            return json_response({"error": {"code": 500, "message": "Backend Error"}}, 500)
        if mode == "hold":
            with app.send_hold:
                app.sends_held += 1
                app.send_hold.notify_all()
                generation = app.hold_generation
                app.send_hold.wait_for(lambda: app.hold_generation != generation)
                app.sends_held -= 1
        sent_at_ms = int(app.now() * 1000)
        with app.lock:
            stored = _store(box, raw, ["SENT"], thread_id=value.get("threadId"), internal_date=sent_at_ms,
                            first=True)
            message_id = _message_id_header(raw)
            box.sent.append({"address": grant.address, "id": stored.full["id"], "threadId": stored.full["threadId"],
                             "raw": raw.decode("utf-8", "replace"), "size": len(raw),
                             "sha256": hashlib.sha256(raw).hexdigest(), "message_id": message_id})
            app.sent_counts[message_id] = app.sent_counts.get(message_id, 0) + 1
        answer = {"id": stored.full["id"], "threadId": stored.full["threadId"], "labelIds": ["SENT"]}
        if mode == "drop":
            return Response(drop=True, faulted=True)
        if mode == "no_thread":
            del answer["threadId"]
        elif mode == "long_id":
            answer["id"] = "a" * 129
        elif mode == "other_thread":
            answer["threadId"] = "thread-other"
        return json_response(answer)

    def sent_mail(request: Request) -> Response:
        # `?summary=1` leaves the messages' text out (a large send is checked by its digest).
        # `counts` gives how many sends carried each Message-ID, `held` the sends held now.
        summary = request.query_param("summary") == "1"
        with app.lock:
            sent = [item for box in app.mailboxes.values() for item in box.sent]
            if summary:
                sent = [{k: v for k, v in item.items() if k != "raw"} for item in sent]
            counts = dict(app.sent_counts)
        with app.send_hold:
            held = app.sends_held
        return json_response({"sent": sent, "counts": counts, "held": held})

    # `POST /__control/send-plan` {"mode", "count"?, "delay_ms"?}: the next `count` sends
    # (default 1) wait `delay_ms`, then: "accept" (as usual), "hold" (wait for
    # `POST /__control/send-release`, then accept and answer, whether or not the client is
    # still there), "drop" (accept, then close the connection unanswered), "refuse" (a 500,
    # nothing accepted), "no_thread", "long_id" (an id of 129 characters) or
    # "other_thread" (accept and answer that way). A new plan replaces what is left of the last.
    app.send_plans = []
    app.sent_counts = {}
    app.send_hold = threading.Condition()
    app.sends_held = 0
    app.hold_generation = 0

    def set_send_plan(request: Request) -> Response:
        value = request.json()
        modes = {"accept", "hold", "drop", "refuse", "no_thread", "long_id", "other_thread"}
        if (not isinstance(value, dict) or set(value) - {"mode", "count", "delay_ms"}
                or value.get("mode") not in modes
                or not all(type(value.get(k, 1)) is int and value.get(k, 1) >= 0 for k in ("count", "delay_ms"))):
            raise HttpError(400, f"the body is {{\"mode\" of {sorted(modes)}, \"count\"?, \"delay_ms\"?}}")
        with app.lock:
            app.send_plans[:] = [[value["mode"], value.get("count", 1), value.get("delay_ms", 0) / 1000.0]]
        return json_response({"ok": True})

    def take_send_plan() -> tuple[str, float]:
        with app.lock:
            if not app.send_plans:
                return "accept", 0.0
            plan = app.send_plans[0]
            plan[1] -= 1
            if plan[1] <= 0:
                app.send_plans.pop(0)
            return plan[0], plan[2]

    def release_sends(request: Request) -> Response:
        with app.send_hold:
            app.hold_generation += 1
            app.send_hold.notify_all()
        return json_response({"ok": True})

    def clear_send_state() -> None:
        with app.lock:
            app.send_plans.clear()
            app.sent_counts.clear()
        release_sends(None)  # type: ignore[arg-type]

    app.add_control_route("POST", "send-plan", set_send_plan)
    app.add_control_route("POST", "send-release", release_sends)
    app.add_control_route("GET", "sent", sent_mail)

    # `POST /__control/edit-message` {"address", "id", "raw"}: the stored message is
    # replaced in place by another text, keeping its id, thread, labels and date (its
    # attachments get their ids anew from the new text).
    def edit_message(request: Request) -> Response:
        value = request.json()
        if (not isinstance(value, dict) or set(value) != {"address", "id", "raw"}
                or not all(isinstance(value[k], str) for k in value)):
            raise HttpError(400, "the body is {\"address\", \"id\", \"raw\"}, texts")
        with app.lock:
            box = app.mailboxes.get(value["address"])
            found = [m for m in box.messages if m.full["id"] == value["id"]] if box else []
            if not found:
                raise HttpError(404, "no such message")
            old = found[0]
            raw = value["raw"].encode("utf-8")
            full = to_full(raw, old.full["id"], old.full["threadId"], old.full["labelIds"],
                           int(old.full["internalDate"]), box.attachments)
            old.full, old.raw, old.text = full, raw, _search_text(full)
        return json_response({"ok": True})

    app.add_control_route("POST", "edit-message", edit_message)

    # `POST /__control/upload-pace` {"chunk_bytes", "pause_ms"}: the next send's body is
    # read that many bytes at a time with that pause after each (a slow or stalled link).
    app.pending_pace = None

    def set_upload_pace(request: Request) -> Response:
        value = request.json()
        if (not isinstance(value, dict) or set(value) != {"chunk_bytes", "pause_ms"}
                or not all(type(value[k]) is int and value[k] > 0 for k in value)):
            raise HttpError(400, "the body is {\"chunk_bytes\", \"pause_ms\"}, positive integers")
        with app.lock:
            app.pending_pace = (value["chunk_bytes"], value["pause_ms"] / 1000.0)
        return json_response({"ok": True})

    def upload_pace(method: str, path: str) -> Optional[tuple[int, float]]:
        if (method, path) != ("POST", _API + "/messages/send"):
            return None
        with app.lock:
            pace, app.pending_pace = app.pending_pace, None
        return pace

    app.add_control_route("POST", "upload-pace", set_upload_pace)
    app.upload_pace = upload_pace
    # A reset empties the mailboxes with the rest of the provider's state.
    app.on_reset(lambda: app.mailboxes.clear())
    app.on_reset(lambda: setattr(app, "pending_pace", None))
    app.on_reset(clear_send_state)

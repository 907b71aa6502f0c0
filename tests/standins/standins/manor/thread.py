"""The Manor's one conversation thread: its numbered events and the head it reports.

``GET /selka/thread?since=N`` (signed) serves the events after ``N``. Events the Manor
numbers itself get ``seq`` (counting from 1), ``at`` and ``thread_id``; raw events,
appended through the control API, are kept and served verbatim, and one that cannot
be placed (no usable ``seq``) is in every reply. The other areas add their events here
too (proposals.py).

Control: ``GET thread``, ``POST thread/events``, ``POST thread/say``,
``POST thread/head`` and ``POST thread/clear``.
"""

from __future__ import annotations

import copy
import secrets
import urllib.parse
from typing import TYPE_CHECKING, Any

from ..server import HttpError, Request, Response, json_response
from .control import object_body, only
from .endpoints import DIGITS

if TYPE_CHECKING:
    from .app import ManorApp
    from .endpoints import Call

OWNER_MESSAGE = "user.message.committed"
SELKA_MESSAGE = "selka.response.committed"


def is_unsigned(value: Any) -> bool:
    return type(value) is int and 0 <= value < 2**64


class ThreadDesk:
    def __init__(self, app: "ManorApp") -> None:
        self.app = app

    def register(self) -> None:
        self.app.endpoint("GET", "/selka/thread", signed=True)(self._thread)
        control = self.app.control_route
        control("GET", "thread")(self._control_thread)
        control("POST", "thread/events")(self._control_thread_events)
        control("POST", "thread/say")(self._control_thread_say)
        control("POST", "thread/head")(self._control_thread_head)
        control("POST", "thread/clear")(self._control_thread_clear)

    def auto_head(self) -> int:
        numbered = [e["seq"] for e in self.app.state.events if isinstance(e, dict) and is_unsigned(e.get("seq"))]
        return max(numbered, default=0)

    def append_event(self, event: Any, raw: bool) -> Any:
        state = self.app.state
        if raw:
            stored = copy.deepcopy(event)
        else:
            if not isinstance(event, dict):
                raise HttpError(400, "an event is a JSON object (use raw for anything else)")
            if "seq" in event:
                raise HttpError(400, "the Manor numbers events itself (use raw to give seq)")
            stored = {"seq": self.auto_head() + 1}
            stored.update(copy.deepcopy(event))
            stored.setdefault("at", round(state.now(), 3))
            stored.setdefault("thread_id", state.journal_thread_id)
        state.events.append(stored)
        return stored

    def record_turn(self, send: dict[str, Any], answer: str) -> None:
        """An answered turn as the Manor commits it: the owner's message, then its answer.

        Both name the turn, so a client that showed the message as it left and the
        answer from the send's reply can tell these are the same turn.
        """
        turn = send.get("turn_id")
        owner = self.append_event(
            {
                "type": OWNER_MESSAGE,
                "text": send.get("payload") if isinstance(send.get("payload"), str) else "",
                "turn_id": turn,
                "client_message_id": send.get("client_message_id"),
                "event_id": "evt-" + secrets.token_hex(12),
            },
            raw=False,
        )
        self.append_event(
            {
                "type": SELKA_MESSAGE,
                "text": answer,
                "turn_id": turn,
                "reply_to": owner["seq"],
                "event_id": "evt-" + secrets.token_hex(12),
            },
            raw=False,
        )
        self.app.state.save()

    def _thread(self, call: "Call", device: dict[str, Any]) -> Any:
        state = self.app.state
        query = urllib.parse.parse_qs(call.request.query, keep_blank_values=True)
        values = query.get("since", [])
        if len(values) != 1 or not DIGITS.fullmatch(values[0]):
            raise HttpError(400, "since must be a sequence number in decimal digits, given once")
        since = int(values[0])
        # Events count from 1 and "since" is exclusive: since=N gives the events after N.
        # An event without a usable seq cannot be placed, so every reply carries it.
        events = [
            copy.deepcopy(event)
            for event in state.events
            if not isinstance(event, dict) or not is_unsigned(event.get("seq")) or event["seq"] > since
        ]
        reply: dict[str, Any] = {"thread_id": state.journal_thread_id, "events": events}
        mode = state.head_setting.get("mode")
        if mode == "auto":
            reply["head"] = self.auto_head()
        elif mode == "value":
            reply["head"] = copy.deepcopy(state.head_setting.get("value"))
        return reply

    # Control.

    def _control_thread(self, request: Request) -> Response:
        with self.app.lock:
            state = self.app.state
            return json_response(
                {
                    "thread_id": state.journal_thread_id,
                    "events": state.events,
                    "head": self.auto_head(),
                    "head_setting": state.head_setting,
                }
            )

    def _control_thread_events(self, request: Request) -> Response:
        body = object_body(request, allow_empty=False)
        only(body, {"events", "raw"})
        events, raw = body.get("events"), body.get("raw", False)
        if not isinstance(events, list) or type(raw) is not bool:
            raise HttpError(400, "give events (an array) and optionally raw (a boolean)")
        with self.app.lock:
            state = self.app.state
            # All or nothing: a refused event leaves the thread as it was.
            before = list(state.events)
            try:
                appended = [self.append_event(event, raw) for event in events]
            except HttpError:
                state.events = before
                raise
            state.save()
            return json_response({"ok": True, "appended": appended, "head": self.auto_head()})

    def _control_thread_say(self, request: Request) -> Response:
        body = object_body(request, allow_empty=False)
        only(body, {"text", "from"})
        text, speaker = body.get("text"), body.get("from", "selka")
        if not isinstance(text, str) or speaker not in ("owner", "selka"):
            raise HttpError(400, 'give text (a string) and from ("owner" or "selka")')
        with self.app.lock:
            if speaker == "owner":
                event = {"type": OWNER_MESSAGE, "text": text}
            else:
                event = {"type": SELKA_MESSAGE, "text": text}
                owner_seqs = [
                    e["seq"]
                    for e in self.app.state.events
                    if isinstance(e, dict) and e.get("type") == OWNER_MESSAGE and is_unsigned(e.get("seq"))
                ]
                if owner_seqs:
                    event["reply_to"] = owner_seqs[-1]
            event["event_id"] = "evt-" + secrets.token_hex(12)
            stored = self.append_event(event, raw=False)
            self.app.state.save()
            return json_response({"ok": True, "event": stored})

    def _control_thread_head(self, request: Request) -> Response:
        body = object_body(request, allow_empty=False)
        only(body, {"head", "auto", "omit"})
        with self.app.lock:
            state = self.app.state
            if body.get("auto") is True and len(body) == 1:
                state.head_setting = {"mode": "auto"}
            elif body.get("omit") is True and len(body) == 1:
                state.head_setting = {"mode": "omit"}
            elif set(body) == {"head"}:
                state.head_setting = {"mode": "value", "value": body["head"]}
            else:
                raise HttpError(400, 'give {"head": value}, {"auto": true} or {"omit": true}')
            state.save()
            return json_response({"ok": True, "head_setting": state.head_setting})

    def _control_thread_clear(self, request: Request) -> Response:
        with self.app.lock:
            self.app.state.events = []
            self.app.state.head_setting = {"mode": "auto"}
            self.app.state.save()
        return json_response({"ok": True})

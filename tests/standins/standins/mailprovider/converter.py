"""A raw RFC 5322 message in the mail provider's "full" message format.

``to_full`` never fails on a malformed message: what cannot be read is kept as it came
(an undecodable encoded word stays encoded, a broken transfer encoding gives the bytes
the lenient decoder could recover). The result has the provider's shape:

* ``payload``: ``partId`` ("" for the root, then "0", "1", "0.1" …), ``mimeType``,
  ``filename`` ("" when none), ``headers`` (every header in order, each
  ``{"name", "value"}`` with folding removed and encoded words decoded; a header's raw
  8-bit bytes are read as UTF-8, a byte that is no part of UTF-8 as U+FFFD), ``body``
  (``{"size"}`` plus ``data``, the transfer-decoded bytes as padded URL-safe base64,
  or ``attachmentId`` for a part with a file name or over ``inline_limit`` bytes), and
  ``parts`` for multipart parts and for message/* parts (whose one part is the
  enclosed message's root). A message/* part with a file name or an attachment
  disposition (a forwarded message sent as an attachment) has an ``attachmentId`` too,
  for the enclosed message as the email package writes it again;
* ``snippet``: the start of the first text/plain part, white space collapsed (read as
  UTF-8 where its charset is one Python does not know; the part's body is the bytes as
  they came, in any charset).

Attachments go into the ``attachments`` mapping given (id → bytes), for the
attachments endpoint to answer.
"""

from __future__ import annotations

import base64
import codecs
import email
import email.header
import email.policy
import hashlib
import re
from email.message import Message
from typing import Any, Optional

INLINE_LIMIT_BYTES = 512 * 1024
SNIPPET_CHARS = 200
_FOLDING = re.compile(r"\r?\n[ \t]")
_SPACES = re.compile(r"\s+")
_NON_ASCII = re.compile(r"[^\x00-\x7f]+")


def b64url(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).decode("ascii")


def utf8_text(value: str) -> str:
    """A header's text with its raw 8-bit bytes, which the parser keeps as surrogate
    escapes, read as UTF-8 (RFC 6532), as the provider gives them; a byte that is no
    part of UTF-8 reads as U+FFFD. Left as escapes, they made the line invalid JSON."""
    return value.encode("utf-8", "surrogateescape").decode("utf-8", "replace")


def _decode_words(text: str) -> str:
    """The text with its encoded words decoded. decode_header reads only ASCII text, so
    each run of other characters (raw UTF-8, never part of an encoded word) stands aside
    as a numbered ASCII mark while the words are decoded: the text around it reads as it
    would around ASCII text."""
    runs = _NON_ASCII.findall(text)
    if not runs:
        return str(email.header.make_header(email.header.decode_header(text)))
    mark = "\x00"
    while mark in text:
        mark += "\x00"
    numbers = iter(range(len(runs)))
    marked = _NON_ASCII.sub(lambda _: f"{mark}{next(numbers)}{mark}", text)
    decoded = str(email.header.make_header(email.header.decode_header(marked)))
    return re.sub(re.escape(mark) + r"(\d+)" + re.escape(mark), lambda match: runs[int(match.group(1))], decoded)


def decode_header_value(raw: str) -> str:
    """Unfolds a header value and decodes its encoded words, leniently."""
    unfolded = utf8_text(_FOLDING.sub(lambda match: match.group(0)[-1], raw).replace("\r", "").replace("\n", ""))
    try:
        return _decode_words(unfolded)
    except Exception:  # noqa: BLE001 - a malformed header is kept as it came
        return unfolded


def _known(charset: Optional[str]) -> bool:
    """True when Python has a codec of the name. Looked up by name: decoding no bytes
    never looks the codec up, so an unknown charset passed and raised later."""
    try:
        codecs.lookup(charset or "ascii")
        return True
    except LookupError:
        return False


def _payload_bytes(part: Message) -> bytes:
    try:
        data = part.get_payload(decode=True)
    except Exception:  # noqa: BLE001
        data = None
    if data is None:
        raw = part.get_payload()
        data = raw.encode("utf-8", "surrogateescape") if isinstance(raw, str) else b""
    return data


def _filename(part: Message) -> str:
    # Read from the two headers as UTF-8 text: the email package's own reading of a raw
    # 8-bit parameter turns each byte into U+FFFD.
    headers = Message()
    for name, value in part.raw_items():
        if name.lower() in ("content-disposition", "content-type"):
            headers[name] = utf8_text(str(value))
    try:
        name = headers.get_filename()
    except Exception:  # noqa: BLE001
        return ""
    return decode_header_value(name) if name else ""


def _is_attachment(part: Message) -> bool:
    disposition = utf8_text(str(part.get("Content-Disposition", "")))
    return disposition.split(";", 1)[0].strip().lower() == "attachment"


def _enclosed_bytes(part: Message) -> bytes:
    """The message a message/* part encloses, as the email package writes it again (the
    parser keeps no copy of its bytes as they came)."""
    try:
        return b"".join(inner.as_bytes() for inner in part.get_payload() if isinstance(inner, Message))
    except Exception:  # noqa: BLE001 - a message that cannot be written again is empty
        return b""


def _headers(part: Message) -> list[dict[str, str]]:
    return [{"name": name, "value": decode_header_value(str(value))} for name, value in part.raw_items()]


class _Walk:
    def __init__(self, message_id: str, attachments: dict[str, bytes], inline_limit: int):
        self.message_id = message_id
        self.attachments = attachments
        self.inline_limit = inline_limit
        self.snippet: Optional[str] = None

    def attached(self, data: bytes, part_id: str) -> dict[str, Any]:
        """The body of a part whose bytes the attachments endpoint answers."""
        digest = hashlib.sha256(f"{self.message_id}/{part_id}".encode()).hexdigest()
        attachment_id = "ANGjdJ" + digest[:40]
        self.attachments[attachment_id] = data
        return {"attachmentId": attachment_id, "size": len(data)}

    def part(self, part: Message, part_id: str) -> dict[str, Any]:
        mime_type = part.get_content_type()
        filename = _filename(part)
        result: dict[str, Any] = {
            "partId": part_id,
            "mimeType": mime_type,
            "filename": filename,
            "headers": _headers(part),
        }
        child_prefix = "" if part_id == "" else part_id + "."
        if part.is_multipart():
            payload = part.get_payload()
            children = payload if isinstance(payload, list) else []
            # A message/* part holds the enclosed message as its one child; one sent as
            # an attachment has that message behind an id, as any named part has.
            if mime_type.startswith("message/") and (filename or _is_attachment(part)):
                result["body"] = self.attached(_enclosed_bytes(part), part_id)
            else:
                result["body"] = {"size": 0}
            result["parts"] = [self.part(child, f"{child_prefix}{i}") for i, child in enumerate(children)]
            return result
        data = _payload_bytes(part)
        if filename or len(data) > self.inline_limit:
            result["body"] = self.attached(data, part_id)
        else:
            result["body"] = {"size": len(data), "data": b64url(data)} if data else {"size": 0}
        if self.snippet is None and mime_type == "text/plain" and not filename:
            charset = part.get_content_charset() or "utf-8"
            text = data.decode(charset if _known(charset) else "utf-8", "replace")
            self.snippet = _SPACES.sub(" ", text).strip()[:SNIPPET_CHARS]
        return result


def to_full(
    raw: bytes,
    message_id: str,
    thread_id: str,
    label_ids: list[str],
    internal_date_ms: int,
    attachments: dict[str, bytes],
    inline_limit: int = INLINE_LIMIT_BYTES,
) -> dict[str, Any]:
    message = email.message_from_bytes(raw, policy=email.policy.compat32)
    walk = _Walk(message_id, attachments, inline_limit)
    payload = walk.part(message, "")
    return {
        "id": message_id,
        "threadId": thread_id,
        "labelIds": list(label_ids),
        "snippet": walk.snippet or "",
        "sizeEstimate": len(raw),
        "historyId": "1000",
        "internalDate": str(internal_date_ms),
        "payload": payload,
    }


def to_metadata(full: dict[str, Any], names: Optional[list[str]]) -> dict[str, Any]:
    """The metadata format: the full answer without bodies or parts, with only the
    headers named (all when none are named; names compared without letter case)."""
    wanted = None if not names else {name.lower() for name in names}
    headers = [h for h in full["payload"]["headers"] if wanted is None or h["name"].lower() in wanted]
    result = {key: value for key, value in full.items() if key != "payload"}
    result["payload"] = {"mimeType": full["payload"]["mimeType"], "headers": headers}
    return result

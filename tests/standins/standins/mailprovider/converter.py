"""A raw RFC 5322 message in the mail provider's "full" message format.

``to_full`` never fails on a malformed message: what cannot be read is kept as it came
(an undecodable encoded word stays encoded, a broken transfer encoding gives the bytes
the lenient decoder could recover). The result has the provider's shape:

* ``payload``: ``partId`` ("" for the root, then "0", "1", "0.1" …), ``mimeType``,
  ``filename`` ("" when none), ``headers`` (every header in order, each
  ``{"name", "value"}`` with folding removed and encoded words decoded), ``body``
  (``{"size"}`` plus ``data``, the transfer-decoded bytes as padded URL-safe base64,
  or ``attachmentId`` for a part with a file name or over ``inline_limit`` bytes), and
  ``parts`` for multipart parts and for message/* parts (whose one part is the
  enclosed message's root);
* ``snippet``: the start of the first text/plain part, white space collapsed.

Attachments go into the ``attachments`` mapping given (id → bytes), for the
attachments endpoint to answer.
"""

from __future__ import annotations

import base64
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


def b64url(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).decode("ascii")


def decode_header_value(raw: str) -> str:
    """Unfolds a header value and decodes its encoded words, leniently."""
    unfolded = _FOLDING.sub(lambda match: match.group(0)[-1], raw).replace("\r", "").replace("\n", "")
    try:
        return str(email.header.make_header(email.header.decode_header(unfolded)))
    except Exception:  # noqa: BLE001 - a malformed header is kept as it came
        return unfolded


def _known(charset: Optional[str]) -> bool:
    try:
        b"".decode(charset or "ascii")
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
    try:
        name = part.get_filename()
    except Exception:  # noqa: BLE001
        return ""
    return decode_header_value(name) if name else ""


def _headers(part: Message) -> list[dict[str, str]]:
    return [{"name": name, "value": decode_header_value(str(value))} for name, value in part.raw_items()]


class _Walk:
    def __init__(self, message_id: str, attachments: dict[str, bytes], inline_limit: int):
        self.message_id = message_id
        self.attachments = attachments
        self.inline_limit = inline_limit
        self.snippet: Optional[str] = None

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
            # A message/* part holds the enclosed message as its one child.
            result["body"] = {"size": 0}
            result["parts"] = [self.part(child, f"{child_prefix}{i}") for i, child in enumerate(children)]
            return result
        data = _payload_bytes(part)
        if filename or len(data) > self.inline_limit:
            digest = hashlib.sha256(f"{self.message_id}/{part_id}".encode()).hexdigest()
            attachment_id = "ANGjdJ" + digest[:40]
            self.attachments[attachment_id] = data
            result["body"] = {"attachmentId": attachment_id, "size": len(data)}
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

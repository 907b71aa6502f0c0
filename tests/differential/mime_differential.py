"""Full messages as plain text, checked against a second reading.

    python3 mime_differential.py GMAIL_MESSAGE_CLI

Every raw message of tests/mail/messages, every message of Python's own email test
corpus (test/test_email/data/msg_*.txt of the system Python's test package, which
scripts/install-deps installs), and seeded random messages built here with the email
package, is read twice:

* the stand-in provider's converter turns the raw bytes into the provider's full format,
  which ``gmail_message_cli`` parses (the program's answer);
* the email package parses the same raw bytes again, and the rules of the mail area
  (body walk, HTML to text, header rules, attachment walk, file names, base64 bodies)
  are applied once more in this file over that tree, never over the converter's JSON.
  The reply address is not: it is the email package's own reading of the From or
  Reply-To header as the message has it, so a rule that misreads a mailbox shows.

The two answers must be equal: outcome and code, every member of the parsed message, and
the attachment list. What the provider shows of a MIME part (its type, file name, decoded
headers, and whether the body comes inline or behind an attachment id) is what the
stand-in provider documents; everything after that is the mail area's rules.
"""

from __future__ import annotations

import base64
import email
import email.header
import email.policy
import hashlib
import html.entities
import importlib.util
import json
import os
import quopri
import random
import re
import subprocess
import sys
from email.message import Message
from email.mime.message import MIMEMessage
from typing import Optional

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(TESTS, "standins"))

from standins.mailprovider.converter import INLINE_LIMIT_BYTES, to_full  # noqa: E402

MESSAGES_DIR = os.path.join(TESTS, "mail", "messages")
# Where Python's email test messages are: the running Python's test package, then the
# system Python's and this machine's own copy.
CORPUS_PLACES = (
    "/usr/lib/python3.11/test/test_email/data",
    "/root/.pyenv/versions/3.11.7/lib/python3.11/test/test_email/data",
)
RANDOM_MESSAGES = 400
SEED = 20260418

UNSUPPORTED = "POSTWELL_LOCAL_GMAIL_BODY_UNSUPPORTED"
TOO_LARGE = "POSTWELL_LOCAL_GMAIL_BODY_TOO_LARGE"
NAME_HELD = "POSTWELL_ATTACHMENT_NAME_HELD"
MIME_HELD = "POSTWELL_ATTACHMENT_MIME_HELD"
SIZE_CHANGED = "POSTWELL_ATTACHMENT_SIZE_CHANGED"
HELD = "POSTWELL_ATTACHMENT_HELD"
ATTACHMENT_TOO_LARGE = "POSTWELL_ATTACHMENT_TOO_LARGE"

TEXT_BOUND = 262_144
TEXT_BASE64_BOUND = 349_533
HEADER_BOUND = 4096
MOST_DEPTH = 16
MOST_WALKED = 256
MOST_ATTACHMENTS = 40

# Unicode White_Space (PropList.txt), written out here so that the check does not share
# the program's source of it.
WHITE_SPACE = "".join(
    chr(c)
    for c in [*range(0x09, 0x0E), 0x20, 0x85, 0xA0, 0x1680, *range(0x2000, 0x200B), 0x2028, 0x2029, 0x202F, 0x205F, 0x3000]
)
INVISIBLE = {0x00AD, 0x061C, 0x180E, 0x200B, 0x200E, 0x200F, *range(0x202A, 0x202F), *range(0x2060, 0x2070), 0xFEFF}
DEVICES = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$", "CLOCK$"}
URL_ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
STANDARD_ALPHABET = URL_ALPHABET[:62] + "+/"


class Refused(Exception):
    def __init__(self, code: str):
        super().__init__(code)
        self.code = code


def utf8_len(text: str) -> int:
    return len(text.encode("utf-8"))


def trim(text: str) -> str:
    return text.strip(WHITE_SPACE)


def ascii_lower(text: str) -> str:
    return "".join(c.lower() if "A" <= c <= "Z" else c for c in text)


def ascii_upper(text: str) -> str:
    return "".join(c.upper() if "a" <= c <= "z" else c for c in text)


def is_control(c: str) -> bool:
    return ord(c) <= 0x1F or 0x7F <= ord(c) <= 0x9F


def check_body_text(text: str) -> bool:
    return utf8_len(text) <= TEXT_BOUND and not any(is_control(c) and c not in "\t\n\r" for c in text)


# ---- What the provider shows of a part ------------------------------------------------------------


def as_utf8(text: str) -> str:
    """Raw 8-bit header bytes (surrogate escapes to the parser) read as UTF-8, a byte
    outside UTF-8 as U+FFFD: the provider gives headers as UTF-8 text (RFC 6532)."""
    return text.encode("utf-8", "surrogateescape").decode("utf-8", "replace")


def unfolded_text(raw: str) -> str:
    return as_utf8(re.sub(r"\r?\n([ \t])", r"\1", raw).replace("\r", "").replace("\n", ""))


def header_text(raw: str) -> str:
    unfolded = unfolded_text(raw)
    # Encoded words are pure ASCII: runs of other characters are set aside under numbered
    # NUL marks while decode_header (which reads ASCII only) works, then put back.
    aside = re.findall(r"[^\x00-\x7f]+", unfolded)
    mark = "\x00" * (1 + max((len(m) for m in re.findall(r"\x00+", unfolded)), default=0))
    marked = unfolded
    if aside:
        pieces = re.split(r"[^\x00-\x7f]+", unfolded)
        marked = pieces[0] + "".join(f"{mark}{n}{mark}{piece}" for n, piece in enumerate(pieces[1:]))
    try:
        decoded = str(email.header.make_header(email.header.decode_header(marked)))
    except Exception:  # noqa: BLE001 - kept as it came, as the provider keeps it
        return unfolded
    for n, run in enumerate(aside):
        decoded = decoded.replace(f"{mark}{n}{mark}", run, 1)
    return decoded


def file_name(part: Message) -> str:
    # The parameter as the headers read in UTF-8.
    headers = Message()
    for name, value in part.raw_items():
        if name.lower() in ("content-type", "content-disposition"):
            headers[name] = as_utf8(str(value))
    try:
        name = headers.get_filename()
    except Exception:  # noqa: BLE001
        return ""
    return header_text(name) if name else ""


class View:
    """One MIME part as the provider's full format shows it."""

    def __init__(self, part: Message, path: str, message_id: str):
        self.mime_type = part.get_content_type()
        self.filename = file_name(part)
        self.headers = [(name, header_text(str(value))) for name, value in part.raw_items()]
        # As the message has them, encoded words and all: the email package's own reading
        # of an address header starts from these.
        self.raw_headers = [(name, unfolded_text(str(value))) for name, value in part.raw_items()]
        self.children: Optional[list[View]] = None
        self.size = 0
        self.attachment_id: Optional[str] = None
        self.data: Optional[bytes] = None
        if part.is_multipart():
            payload = part.get_payload()
            self.children = [View(child, f"{path}.{i}", message_id) for i, child in enumerate(payload or [])]
            # A forwarded message sent as an attachment: the enclosed message, written
            # again, behind an id.
            disposition = as_utf8(str(part.get("Content-Disposition", "")))
            attached = disposition.split(";", 1)[0].strip().lower() == "attachment"
            if self.mime_type.startswith("message/") and (self.filename or attached):
                try:
                    enclosed = b"".join(inner.as_bytes() for inner in payload or [] if isinstance(inner, Message))
                except Exception:  # noqa: BLE001 - written again as nothing, as the provider does
                    enclosed = b""
                self.size = len(enclosed)
                self.attachment_id = self.provider_id(path, message_id)
            return
        try:
            data = part.get_payload(decode=True)
        except Exception:  # noqa: BLE001
            data = None
        if data is None:
            raw = part.get_payload()
            data = raw.encode("utf-8", "surrogateescape") if isinstance(raw, str) else b""
        self.size = len(data)
        if self.filename or len(data) > INLINE_LIMIT_BYTES:
            self.attachment_id = self.provider_id(path, message_id)
        elif data:
            self.data = data

    @staticmethod
    def provider_id(path: str, message_id: str) -> str:
        provider_part_id = path[2:]  # "0" is the root, "", and "0.1.0" is "1.0"
        digest = hashlib.sha256(f"{message_id}/{provider_part_id}".encode()).hexdigest()
        return "ANGjdJ" + digest[:40]

    def data_text(self) -> Optional[str]:
        return None if self.data is None else base64.urlsafe_b64encode(self.data).decode("ascii")


# ---- The rules ------------------------------------------------------------------------------------------


def single_header_value(headers: list[tuple[str, str]], name: str) -> str:
    wanted = name.encode().lower()
    found = [value for header, value in headers if header.encode("utf-8", "surrogateescape").lower() == wanted]
    if not found:
        return ""
    if len(found) > 1:
        raise Refused(UNSUPPORTED)
    value = found[0]
    if utf8_len(value) > HEADER_BOUND:
        raise Refused(UNSUPPORTED)
    # What is left of a fold made with a TAB is white space between words.
    value = value.replace("\t", " ")
    if any(is_control(c) for c in value):
        raise Refused(UNSUPPORTED)
    return value


def normalize_address(text: str) -> Optional[str]:
    address = ascii_lower(trim(text))
    if "@" not in address:
        return None
    local, domain = address.split("@", 1)
    if utf8_len(address) > 254 or not 1 <= utf8_len(local) <= 64 or not 1 <= utf8_len(domain) <= 253:
        return None
    if domain.startswith(".") or domain.endswith(".") or "." not in domain or ".." in domain:
        return None
    local_symbols = ".!#$%&'*+-/=?^_`{|}~"
    if not all(c.isascii() and (c.isalnum() or c in local_symbols) for c in local):
        return None
    if not all(c.isascii() and (c.isalnum() or c in "-.") for c in domain):
        return None
    return address


def mailbox_address(value: str) -> Optional[str]:
    """The reply address as the email package reads the header: exactly one mailbox,
    outside any group, read without a defect, gives its address; a list, a group, or a
    value the package reads only with a defect gives none."""
    try:
        header = email.policy.default.header_factory("Reply-To", value)
        groups = header.groups
    except Exception:  # noqa: BLE001 - the package cannot read it at all
        return None
    if header.defects or len(groups) != 1 or groups[0].display_name is not None:
        return None
    if len(groups[0].addresses) != 1:
        return None
    return normalize_address(groups[0].addresses[0].addr_spec)


def message_id_well_formed(value: str) -> bool:
    raw = value.encode("utf-8")
    if not 1 <= len(raw) <= 998 or not raw.startswith(b"<") or not raw.endswith(b">") or len(raw) < 2:
        return False
    if any(not 0x21 <= b <= 0x7E or b in b"<>" for b in raw[1:-1]):
        return False
    return b"@" in raw


ATEXT = set(b"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789!#$%&'*+-/=?^_`{|}~")


def dot_atom_text(part: bytes) -> bool:
    return part != b"" and all(run != b"" and all(b in ATEXT for b in run) for run in part.split(b"."))


def message_id_answerable(value: str) -> bool:
    """RFC 5322's msg-id: "<" dot-atom-text "@" (dot-atom-text or a domain literal) ">",
    at most 256 bytes: the ids a reply can name in In-Reply-To and References."""
    raw = value.encode("utf-8")
    if not 2 <= len(raw) <= 256 or not raw.startswith(b"<") or not raw.endswith(b">"):
        return False
    left, at, right = raw[1:-1].partition(b"@")
    if not at or not dot_atom_text(left):
        return False
    if dot_atom_text(right):
        return True
    literal = len(right) >= 2 and right.startswith(b"[") and right.endswith(b"]")
    return literal and all(0x21 <= b <= 0x7E and b not in b"[]\\" for b in right[1:-1])


# HTML's named references (names with and without their ";"), "nbsp" a plain space.
NAMED_REFERENCES = {name.encode("ascii"): text for name, text in html.entities.html5.items()}
NAMED_REFERENCES.update({b"nbsp": " ", b"nbsp;": " "})
LONGEST_NAME = max(len(name) for name in NAMED_REFERENCES)
BLOCK_TAGS = {"p", "br", "li", "tr", "h1", "h2", "h3", "div", "pre", "blockquote"}
SKIPPED_ELEMENTS = {"style", "script", "template"}
# What a head may hold, and which of those have content dropped up to their closing tag.
HEAD_ELEMENTS = {"base", "basefont", "bgsound", "link", "meta", "noframes", "script", "style", "template", "title"}
HEAD_CONTENT = {"noframes", "script", "style", "template", "title"}


def named_reference(text: bytes) -> Optional[tuple[str, int]]:
    """The longest name of the table that the text after "&" begins with."""
    for length in range(min(LONGEST_NAME, len(text)), 0, -1):
        if text[:length] in NAMED_REFERENCES:
            return NAMED_REFERENCES[text[:length]], length
    return None


def ends_head(name: str, closing: bool) -> bool:
    if not name or name[0] in "!?":
        return False
    if closing:
        return name in ("body", "html", "br")
    return name not in ("head", "html") and name not in HEAD_ELEMENTS


def numeric_reference_character(name: bytes) -> Optional[str]:
    if name[:2] in (b"#x", b"#X"):
        digits, base, allowed = name[2:], 16, b"0123456789abcdefABCDEF"
    elif name[:1] == b"#":
        digits, base, allowed = name[1:], 10, b"0123456789"
    else:
        return None
    if digits[:1] == b"+":
        digits = digits[1:]
    if not digits or any(d not in allowed for d in digits):
        return None
    number = int(digits, base)
    if number > 0xFFFFFFFF or number > 0x10FFFF or 0xD800 <= number <= 0xDFFF:
        return None
    return chr(number)


def html_to_text(html: bytes) -> str:
    out = bytearray()
    skip: Optional[str] = None
    in_head = False
    i = 0

    def grow(piece: bytes) -> None:
        out.extend(piece)
        if len(out) > TEXT_BOUND:
            raise Refused(TOO_LARGE)

    while i < len(html):
        if html.startswith(b"<!--", i):
            end = html.find(b"-->", i + 4)
            if end < 0:
                raise Refused(UNSUPPORTED)
            i = end + 3
            continue
        # Only a "<" before an ASCII letter, "/", "!" or "?" starts a tag; any other is text.
        following = html[i + 1 : i + 2]
        if html[i : i + 1] == b"<" and following and (following.isalpha() or following in b"/!?"):
            j, quote = i + 1, None
            while j < len(html):
                c = html[j : j + 1]
                if quote is not None:
                    if c == quote:
                        quote = None
                elif c in (b"'", b'"'):
                    quote = c
                elif c == b">":
                    break
                j += 1
            if j >= len(html):
                raise Refused(UNSUPPORTED)
            tag = ascii_lower(trim(html[i + 1 : j].decode("utf-8")))
            closing = tag.startswith("/")
            rest = tag.lstrip("/")
            name = re.split("[/" + re.escape(WHITE_SPACE) + "]", rest, maxsplit=1)[0]
            i = j + 1
            if skip is not None:
                if closing and name == skip:
                    skip = None
                continue
            if in_head:
                if closing and name == "head":
                    in_head = False
                    continue
                if not ends_head(name, closing):
                    if not closing and name in HEAD_CONTENT:
                        skip = name
                    continue
                in_head = False
            if name in BLOCK_TAGS:
                if not out.endswith(b"\n"):
                    grow(b"\n")
            elif not closing and name == "head":
                in_head = True
            elif not closing and name in SKIPPED_ELEMENTS:
                skip = name
            continue
        if skip is not None:
            i += 1
            continue
        if in_head:
            if html[i : i + 1] in (b" ", b"\t", b"\n", b"\f", b"\r"):
                i += 1
                continue
            in_head = False
        if html[i : i + 2] == b"&#":
            semicolon = html[i + 1 : i + 18].find(b";")
            if semicolon > 0:
                character = numeric_reference_character(html[i + 1 : i + 1 + semicolon])
                if character is not None:
                    grow(character.encode("utf-8"))
                    i += semicolon + 2
                    continue
        elif html[i : i + 1] == b"&":
            named = named_reference(html[i + 1 : i + 1 + LONGEST_NAME])
            if named is not None:
                grow(named[0].encode("utf-8"))
                i += 1 + named[1]
                continue
        grow(html[i : i + 1])
        i += 1
    if skip is not None:
        raise Refused(UNSUPPORTED)
    return trim(out.decode("utf-8"))


def text_of(view: View) -> str:
    content_type = single_header_value(view.headers, "Content-Type")
    for segment in content_type.split(";"):
        segment = trim(segment)
        if "=" not in segment:
            continue
        key, value = segment.split("=", 1)
        if ascii_lower(key) == "charset":
            if ascii_lower(trim(value).strip('"')) not in ("utf-8", "utf8", "us-ascii", "ascii"):
                raise Refused(UNSUPPORTED)
            break
    data = view.data_text()
    if data is None and view.attachment_id is None and view.size == 0:
        return ""  # an empty body: the provider gives no data for it
    if data is None:
        raise Refused(UNSUPPORTED)
    if len(data) > TEXT_BASE64_BOUND:
        raise Refused(TOO_LARGE)
    if len(view.data) > TEXT_BOUND:
        raise Refused(TOO_LARGE)
    try:
        text = view.data.decode("utf-8")
    except UnicodeDecodeError:
        raise Refused(UNSUPPORTED) from None
    if not check_body_text(text):
        raise Refused(UNSUPPORTED)
    return text


def is_attachment(disposition: str) -> bool:
    return ascii_lower(trim(disposition.split(";", 1)[0])) == "attachment"


def walk_body(view: View, depth: int, counter: list[int]) -> tuple[list[str], list[str]]:
    counter[0] += 1
    if depth > MOST_DEPTH or counter[0] > MOST_WALKED:
        raise Refused(UNSUPPORTED)
    kind = ascii_lower(view.mime_type)
    if is_attachment(single_header_value(view.headers, "Content-Disposition")):
        return [], []
    # A named forwarded message is an attachment, as any named part.
    if view.filename and kind.startswith("message/"):
        return [], []
    encrypted = ("multipart/encrypted", "application/pkcs7-mime", "application/x-pkcs7-mime", "application/pgp-encrypted")
    if kind in encrypted or kind.startswith("message/"):
        raise Refused(UNSUPPORTED)
    if view.filename:
        return [], []
    if kind.startswith("multipart/"):
        if view.children is None:
            raise Refused(UNSUPPORTED)
        plain: list[str] = []
        html: list[str] = []
        for child in view.children:
            child_plain, child_html = walk_body(child, depth + 1, counter)
            if kind == "multipart/alternative":
                plain += child_plain
                html += child_html
            else:
                plain += child_plain or child_html
        if kind == "multipart/alternative" and plain:
            html = []
        if sum(utf8_len(t) for t in plain + html) > TEXT_BOUND:
            raise Refused(TOO_LARGE)
        return plain, html
    if kind == "text/plain":
        return [text_of(view)], []
    if kind == "text/html":
        return [], [html_to_text(text_of(view).encode("utf-8"))]
    if kind.startswith("text/"):
        raise Refused(UNSUPPORTED)
    return [], []


def filename_acceptable(name: str) -> bool:
    if utf8_len(name) > 720 or any(is_control(c) for c in name) or len(name) > 180:
        return False
    if any(c in '/\\:*?"<>|' for c in name) or name in (".", ".."):
        return False
    if trim(name) != name or name.endswith("."):
        return False
    if any(ord(c) in INVISIBLE for c in name):
        return False
    stem = ascii_upper(name.split(".", 1)[0].rstrip(WHITE_SPACE))
    numbered = len(stem) == 4 and stem[:3] in ("COM", "LPT") and stem[3] in "123456789\u00b9\u00b2\u00b3"
    return stem not in DEVICES and not numbered


def canonical_base64(text: str, alphabet: str, padded: bool) -> Optional[bytes]:
    body = text
    if padded:
        if len(text) % 4:
            return None
        body = text[: len(text) - 2] + text[len(text) - 2 :].rstrip("=")
    if "=" in body or len(body) % 4 == 1 or any(c not in alphabet for c in body):
        return None
    altchars = alphabet[62:].encode()
    data = base64.b64decode(body + "=" * (-len(body) % 4), altchars=altchars)
    written = base64.b64encode(data, altchars=altchars).decode()
    return data if (written if padded else written.rstrip("=")) == text else None


def attachment_bytes(text: str, size: int) -> bytes:
    if size > 5_242_880 or utf8_len(text) > 6_990_514:
        raise Refused(ATTACHMENT_TOO_LARGE)
    forms = [(URL_ALPHABET, False), (URL_ALPHABET, True)]
    if "+" in text or "/" in text:
        forms += [(STANDARD_ALPHABET, False), (STANDARD_ALPHABET, True)]
    for alphabet, padded in forms:
        data = canonical_base64(text, alphabet, padded)
        if data is not None:
            break
    else:
        raise Refused(HELD)
    if len(data) != size:
        raise Refused(SIZE_CHANGED)
    return data


def mime_token(text: str) -> bool:
    return bool(text) and all(c.isascii() and (c.isalnum() or c in "!#$&^_.+-") for c in text)


def walk_attachments(view: View, path: str, depth: int, counter: list[int], found: list[dict]) -> None:
    counter[0] += 1
    if depth > MOST_DEPTH or counter[0] > MOST_WALKED or len(found) > MOST_ATTACHMENTS:
        raise Refused(UNSUPPORTED)
    kind = ascii_lower(view.mime_type)
    attached = is_attachment(single_header_value(view.headers, "Content-Disposition"))
    if kind.startswith(("multipart/", "text/", "message/")) and not view.filename and not attached:
        for i, child in enumerate(view.children or []):
            walk_attachments(child, f"{path}.{i}", depth + 1, counter, found)
        return
    if not filename_acceptable(view.filename):
        raise Refused(NAME_HELD)
    major, slash, minor = kind.partition("/")
    if utf8_len(kind) > 127 or not slash or not mime_token(major) or not mime_token(minor):
        raise Refused(MIME_HELD)
    if view.size > 1_073_741_824:
        raise Refused(SIZE_CHANGED)
    data = view.data_text()
    if view.attachment_id is None:
        if data is None and view.size != 0:
            raise Refused(HELD)
        if data is None:
            data = ""  # an empty attachment: no data, no id, held as the empty text
        attachment_bytes(data, view.size)
    elif data:
        raise Refused(HELD)
    found.append(
        {
            "part_path": path,
            "filename": view.filename or "Unnamed attachment",
            "mime_type": kind,
            "attachment_id": view.attachment_id,
            "inline_data": data,
            "size": view.size,
        }
    )


def attachments_of(root: View) -> list[dict]:
    found: list[dict] = []
    walk_attachments(root, "0", 0, [0], found)
    if len(found) > MOST_ATTACHMENTS:
        raise Refused(UNSUPPORTED)
    return found


def parsed_message(root: View, message_id: str) -> dict:
    headers = root.headers
    sender = single_header_value(headers, "From")
    subject = single_header_value(headers, "Subject")
    date = single_header_value(headers, "Date")
    if utf8_len(sender) > 254 or len(subject) > 512 or utf8_len(date) > 128:
        raise Refused(UNSUPPORTED)
    try:
        reply_to = single_header_value(headers, "Reply-To")
        chosen_header = "Reply-To" if trim(reply_to) else "From"
        raw_value = next((value for name, value in root.raw_headers if name.lower() == chosen_header.lower()), "")
        recipient = mailbox_address(raw_value) or ""
    except Refused:
        recipient = ""
    try:
        message_id_header = single_header_value(headers, "Message-ID")
    except Refused:
        message_id_header = ""
    try:
        references = single_header_value(headers, "References")
    except Refused:
        references = ""
    plain, html = walk_body(root, 0, [0])
    chosen = plain or html
    if not chosen and not attachments_of(root):
        raise Refused(UNSUPPORTED)
    text = "\n".join(chosen)
    if utf8_len(text) > TEXT_BOUND:
        raise Refused(TOO_LARGE)
    if not check_body_text(text):
        raise Refused(UNSUPPORTED)
    return {
        "provider_message_id": message_id,
        "thread_id": "t-" + message_id,
        "sender": sender,
        "subject": subject,
        "received_at": date,
        "text": text,
        "recipient": recipient,
        "reply_eligible": message_id_well_formed(message_id_header)
        and message_id_answerable(message_id_header)
        and recipient != "",
        "message_id_header": message_id_header,
        "references": references,
        "content_kind": "GMAIL_FULL_TEXT",
        "body_available": True,
    }


def reference_answer(raw: bytes, message_id: str) -> dict:
    root = View(email.message_from_bytes(raw, policy=email.policy.compat32), "0", message_id)
    answer: dict = {}
    try:
        answer["message"] = parsed_message(root, message_id)
    except Refused as refusal:
        answer["message"] = {"error": refusal.code}
    try:
        answer["attachments"] = attachments_of(root)
    except Refused as refusal:
        answer["attachments"] = {"error": refusal.code}
    return answer


# ---- Random messages --------------------------------------------------------------------------------------

WORDS = ["Hello", "tea", "Gr\u00fc\u00dfe", "\u65e5\u672c", "caf\u00e9", "a", "line", "\U0001f600", "x&y", "1 < 2"]
HTML_PIECES = [
    "<p>", "</p>", "<br>", "<br/>", "<div class='a>b'>", "</div>", "<li>", "<b>", "</b>", "&amp;", "&nbsp;",
    "&#65;", "&#x42;", "&#xD800;", "&copy;", "&lt;", "&#39;", "&#+67;", "<!-- note -->", "<style>p{}</style>",
    "<script>var a = 1;</script>", "<head><title>t</title></head>", "&", " ", "\u00a0", "\t", "\n", "<BR>",
    "<TEMPLATE>x</TEMPLATE>", "&#0;", " < ", "<5 days", "a<=b", "<\u00e9", "<<p>", "<!DOCTYPE html>", "<?xml x?>",
    "<script>if (a < b) go()</script>", "<head><meta charset=utf-8><title>t</title>", "<head>", "</head>", "<body>",
    "<head><noframes>n</noframes>\n", "&uuml;", "&szlig;", "&rsquo;", "&euro;", "&copy", "&nbsp", "&notit;", "&notin;",
    "&LT;", "&Amp;", "&rsquo", "&NotEqualTilde;", "&Tab;",
]
RARE_HTML = ["<!-- open", "<unclosed", "<style>never closed", "<script>if (a <b)</script>", "ends with <"]
FILENAMES = [
    "report.pdf", "notes.txt", "con.txt", "COM1", "COM10", "lpt\u00b9.doc", "name.", " lead", "a:b.txt",
    "Gr\u00fc\u00dfe.pdf", "zero\u200bwidth.txt", "x" * 181, "x" * 180, "..", "nul .txt", "r\u00e9sum\u00e9.pdf",
]
FROMS = [
    "Ann <ann@example.com>", "ann@example.com", "Ann <ANN@Example.COM>", "a@example.com, b@example.com",
    "Ann <ann@example", "<broken", "\"Doe, Ann\" <ann@example.com>", "Ren\u00e9e <renee@example.com>",
    "\"Ann <boss>\" <ann@example.com>", "\"Doe; Ann\" <ann@example.com>", "\"Ann \\\"the, boss\\\"\" <ann@example.com>",
    "\"D\u00f6, Ann\" <ann@example.com>", "=?utf-8?q?Ren=C3=A9e?= <renee@example.com>",
    "\"Doe, Ann\" <ann@example.com>, b@example.com", "Team: a@example.com;", "Team: \"Doe, J\" <j@example.com>;",
    "\"Doe, Ann <ann@example.com>", "\"a\\\" <a@example.com>",
]
# Subjects; bytes are written into the message as they stand (raw 8-bit text).
SUBJECTS = [
    "Plans", "Gr\u00fc\u00dfe aus Berlin", "x" * 513, "tab\there", "caf\u00e9 au lait".encode(),
    "caf\u00e9 =?utf-8?q?gr=C3=BC=C3=9Fe?= \u65e5\u672c".encode(), b"caf\xe9 latin-1",
]
MESSAGE_IDS = ["<a1@example.com>", "<a b@example.com>", "a1@example.com", "<no-at>", "<@>"]
CHARSETS = [None, "utf-8", "UTF-8", '"utf8"', "us-ascii", "ASCII", "iso-8859-1", "utf-16"]


def random_text(rng: random.Random) -> str:
    text = " ".join(rng.choice(WORDS) for _ in range(rng.randint(0, 8)))
    if rng.random() < 0.05:
        text += "\x07"
    if rng.random() < 0.3:
        text += "\n"
    return text


def random_html(rng: random.Random) -> str:
    pieces = [rng.choice(HTML_PIECES + WORDS) for _ in range(rng.randint(0, 14))]
    if rng.random() < 0.08:
        pieces.insert(rng.randint(0, len(pieces)), rng.choice(RARE_HTML))
    return "".join(pieces)


def set_body(part: Message, data: bytes, rng: random.Random) -> None:
    encoding = rng.choice(["base64", "quoted-printable", "7bit"] if data.isascii() else ["base64", "quoted-printable"])
    part["Content-Transfer-Encoding"] = encoding
    if encoding == "base64":
        part.set_payload(base64.encodebytes(data).decode("ascii"))
    elif encoding == "quoted-printable":
        part.set_payload(quopri.encodestring(data).decode("ascii"))
    else:
        part.set_payload(data.decode("ascii"))


class RawHeaders:
    """Header texts written into the message's bytes as they stand (RFC 6532 UTF-8, or
    other 8-bit bytes), which the email package would encode: each stands in the message
    as a mark until its bytes are written."""

    def __init__(self) -> None:
        self.marks: dict[str, bytes] = {}

    def mark(self, data: bytes) -> str:
        mark = f"@@raw{len(self.marks)}@@"
        self.marks[mark] = data
        return mark

    def text(self, value: str) -> str:
        return value if value.isascii() else self.mark(value.encode("utf-8"))

    def written(self, message: bytes) -> bytes:
        for mark, data in self.marks.items():
            message = message.replace(mark.encode("ascii"), data)
        return message


def leaf(rng: random.Random, raw: RawHeaders) -> Message:
    part = Message()
    kind = rng.choice(["text/plain", "text/plain", "text/html", "text/html", "text/calendar", "image/png", "application/pdf"])
    charset = rng.choice(CHARSETS) if kind.startswith("text/") else None
    part["Content-Type"] = kind + (f"; charset={charset}" if charset else "")
    name = rng.choice(FILENAMES) if rng.random() < 0.25 else None
    disposition = rng.choice([None, None, "attachment", "ATTACHMENT ; x=1", "inline"])
    if disposition or name:
        if name and rng.random() < 0.5:
            part.add_header("Content-Disposition", disposition or "inline", filename=raw.text(name))
        elif name:
            part.add_header("Content-Disposition", disposition or "inline", filename=("utf-8", "", name))
        else:
            part["Content-Disposition"] = disposition
    if kind == "text/html":
        data = random_html(rng).encode("utf-8")
    elif kind.startswith("text/"):
        data = random_text(rng).encode("utf-8")
    else:
        data = bytes(rng.randrange(256) for _ in range(0 if rng.random() < 0.15 else rng.randint(1, 40)))
    if charset and "8859" in charset and rng.random() < 0.5:
        data = "caf\u00e9".encode("latin-1")
    set_body(part, data, rng)
    return part


def node(rng: random.Random, depth: int, raw: RawHeaders) -> Message:
    roll = rng.random()
    if depth < 3 and roll < 0.45:
        part = Message()
        part["Content-Type"] = rng.choice(["multipart/mixed", "multipart/alternative", "multipart/related"])
        part.set_payload([])
        for _ in range(rng.randint(0, 4)):
            part.attach(node(rng, depth + 1, raw))
        return part
    if depth < 3 and roll < 0.5:
        inner = Message()
        inner["Subject"] = "Inner"
        inner["Content-Type"] = "text/plain"
        inner.set_payload("Inner text\n")
        forwarded = MIMEMessage(inner)
        sent_as = rng.random()
        if sent_as < 0.35:
            forwarded["Content-Disposition"] = "attachment"
        elif sent_as < 0.6:
            forwarded.add_header("Content-Disposition", rng.choice(["attachment", "inline"]), filename="plans.eml")
        elif sent_as < 0.75:
            forwarded.set_param("name", "plans.eml")
        return forwarded
    return leaf(rng, raw)


def random_message(rng: random.Random) -> bytes:
    raw = RawHeaders()
    body = node(rng, 0, raw)
    root = Message()
    root["From"] = raw.text(rng.choice(FROMS))
    if rng.random() < 0.3:
        root["Reply-To"] = raw.text(rng.choice(FROMS + ["", "  "]))
    for _ in range(rng.choice([0, 1, 1, 1, 2])):
        subject = rng.choice(SUBJECTS)
        if isinstance(subject, bytes):
            root["Subject"] = raw.mark(subject)
        else:
            root["Subject"] = email.header.Header(subject, "utf-8") if not subject.isascii() else subject
    root["Date"] = "Sun, 19 Apr 2026 10:00:00 +0000"
    if rng.random() < 0.9:
        root["Message-ID"] = rng.choice(MESSAGE_IDS)
    for _ in range(rng.choice([0, 1, 2])):
        root["References"] = "<r@example.com>"
    for name, value in body.items():
        root[name] = value
    root.set_payload(body.get_payload())
    return raw.written(root.as_bytes())


# ---- The comparison -------------------------------------------------------------------------------------


# The corpus messages the mail area refuses to read as text although the email package
# reads them, each by a rule of the body walk or the attachment walk, with its codes
# (message, attachments; None where that side reads). Every other corpus message must
# read on both sides.
FORWARDED = "a message/* part in the body (forwarded, digest, delivery report or external body)"
CHARSET = "a text part in a charset other than UTF-8 or ASCII"
NO_PARTS = "a multipart part without parts (no boundary found in its body)"
OTHER_TEXT = "a text part of a type other than plain or html"
CORPUS_REFUSALS: dict[str, tuple[str, Optional[str], str]] = {
    "corpus-msg-02": (UNSUPPORTED, None, FORWARDED),
    "corpus-msg-05": (UNSUPPORTED, None, FORWARDED),
    "corpus-msg-06": (UNSUPPORTED, None, FORWARDED),
    "corpus-msg-08": (UNSUPPORTED, None, CHARSET),
    "corpus-msg-09": (UNSUPPORTED, None, CHARSET),
    "corpus-msg-10": (UNSUPPORTED, None, CHARSET),
    "corpus-msg-11": (UNSUPPORTED, None, FORWARDED),
    "corpus-msg-12": (UNSUPPORTED, None, CHARSET),
    "corpus-msg-12a": (UNSUPPORTED, None, CHARSET),
    "corpus-msg-15": (UNSUPPORTED, None, NO_PARTS),
    "corpus-msg-16": (UNSUPPORTED, None, CHARSET),
    "corpus-msg-17": (UNSUPPORTED, None, NO_PARTS),
    "corpus-msg-25": (UNSUPPORTED, None, NO_PARTS),
    "corpus-msg-28": (UNSUPPORTED, None, FORWARDED),
    "corpus-msg-30": (UNSUPPORTED, None, FORWARDED),
    "corpus-msg-31": (UNSUPPORTED, None, NO_PARTS),
    "corpus-msg-34": (UNSUPPORTED, None, FORWARDED),
    "corpus-msg-36": (UNSUPPORTED, None, FORWARDED),
    "corpus-msg-37": (UNSUPPORTED, None, OTHER_TEXT),
    "corpus-msg-39": (UNSUPPORTED, None, NO_PARTS),
    "corpus-msg-41": (UNSUPPORTED, None, NO_PARTS),
    "corpus-msg-42": (UNSUPPORTED, None, FORWARDED),
    "corpus-msg-43": (UNSUPPORTED, None, FORWARDED),
    "corpus-msg-46": (UNSUPPORTED, None, FORWARDED),
}


def corpus_dir() -> Optional[str]:
    places = []
    spec = importlib.util.find_spec("test")
    if spec is not None and spec.submodule_search_locations:
        places += [os.path.join(place, "test_email", "data") for place in spec.submodule_search_locations]
    places += CORPUS_PLACES
    for place in places:
        if os.path.isdir(place) and any(name.startswith("msg_") for name in os.listdir(place)):
            return place
    return None


def main(cli: str) -> int:
    cases: list[tuple[str, bytes]] = []
    for name in sorted(os.listdir(MESSAGES_DIR)):
        if name.endswith(".eml"):
            with open(os.path.join(MESSAGES_DIR, name), "rb") as handle:
                cases.append((name[: -len(".eml")], handle.read()))
    corpus = corpus_dir()
    if corpus is None:
        print("mime_differential: Python's email test messages (test/test_email/data/msg_*.txt) are missing; "
              "scripts/install-deps installs them (Debian package libpython3.11-testsuite)", file=sys.stderr)
        return 1
    corpus_names = sorted(name for name in os.listdir(corpus) if name.startswith("msg_") and name.endswith(".txt"))
    for name in corpus_names:
        with open(os.path.join(corpus, name), "rb") as handle:
            cases.append((name[: -len(".txt")].replace("msg_", "corpus-msg-"), handle.read()))
    rng = random.Random(SEED)
    for n in range(RANDOM_MESSAGES):
        cases.append((f"random-{n}", random_message(rng)))

    lines = [json.dumps(to_full(raw, message_id, "t-" + message_id, ["INBOX"], 0, {}), separators=(",", ":"))
             for message_id, raw in cases]
    run = subprocess.run([cli], input="\n".join(lines) + "\n", capture_output=True, text=True, check=True)
    answers = run.stdout.splitlines()
    if len(answers) != len(cases):
        print(f"mime_differential: {len(cases)} messages, {len(answers)} answers", file=sys.stderr)
        return 1

    failures = 0
    outcomes: dict[str, int] = {}
    corpus_ids = {message_id for message_id, _ in cases if message_id.startswith("corpus-")}
    for name in sorted(set(CORPUS_REFUSALS) - corpus_ids):
        failures += 1
        print(f"mime_differential: {name} is listed as refused but is not in {corpus}", file=sys.stderr)
    for (message_id, raw), line in zip(cases, answers):
        program = json.loads(line)
        if message_id in corpus_ids:
            code = lambda value: value["error"] if isinstance(value, dict) and "error" in value else None
            got = (code(program.get("message")), code(program.get("attachments")))
            message_code, attachments_code, why = CORPUS_REFUSALS.get(message_id, (None, None, "reads"))
            if got != (message_code, attachments_code):
                failures += 1
                print(f"mime_differential: {message_id} answers {got}, expected {(message_code, attachments_code)} ({why})",
                      file=sys.stderr)
        expected = reference_answer(raw, message_id)
        for key in ("message", "attachments"):
            value = expected[key]
            outcome = value["error"] if isinstance(value, dict) and "error" in value else f"{key} ok"
            outcomes[outcome] = outcomes.get(outcome, 0) + 1
        if program != expected:
            failures += 1
            print(f"mime_differential: {message_id} differs", file=sys.stderr)
            print(f"  program:   {json.dumps(program, ensure_ascii=False)[:1500]}", file=sys.stderr)
            print(f"  reference: {json.dumps(expected, ensure_ascii=False)[:1500]}", file=sys.stderr)
            print(f"  raw: {raw[:1500]!r}", file=sys.stderr)
    print(f"mime_differential: {len(cases)} messages, outcomes {dict(sorted(outcomes.items()))}")
    # The random messages must reach every road, or an equal answer would prove little.
    # (No raw message reaches the held refusal: the provider gives every attachment part
    # its bytes, inline or behind an id, or an empty body; written-out shapes test it.)
    wanted = ["message ok", "attachments ok", UNSUPPORTED, NAME_HELD]
    missing = [outcome for outcome in wanted if outcomes.get(outcome, 0) < 5]
    if missing:
        print(f"mime_differential: too few messages reach {missing}", file=sys.stderr)
        return 1
    return 1 if failures else 0


if __name__ == "__main__":
    if len(sys.argv) != 2:
        print("usage: mime_differential.py GMAIL_MESSAGE_CLI", file=sys.stderr)
        sys.exit(2)
    sys.exit(main(sys.argv[1]))

"""The byte forms the Manor signs and digests, written here independently of the client.

* ``sorted_compact``: the sorted compact JSON text. No white space; object members in
  ascending order of their names' UTF-8 bytes at every depth; in strings only the
  quotation mark, the reverse solidus and U+0000..U+001F are escaped (\\b \\t \\n \\f \\r
  by name, the others as lower-case \\u00xx); "/" and non-ASCII are written raw.
* ``b64encode``/``b64decode_canonical``: standard base64 with "=" padding, and a
  decoder that takes only the one text an encoder would have produced.
* ``key_fingerprint`` and ``journal_thread_id``: what the owner compares at pairing
  and the name of the Manor's one conversation thread.
* ``parse_strict_json``: the reader for bodies that must be exactly their sorted
  compact text; it refuses duplicate member names and NaN/Infinity outright.
"""

from __future__ import annotations

import base64
import binascii
import hashlib
import json
import math
from typing import Any, Callable, Optional

_NAMED_ESCAPES = {
    '"': '\\"',
    "\\": "\\\\",
    "\b": "\\b",
    "\t": "\\t",
    "\n": "\\n",
    "\f": "\\f",
    "\r": "\\r",
}


def json_string(text: str) -> str:
    """A JSON string in the escapes both signed forms share (sorted compact, RFC 8785)."""
    # Lone surrogates cannot be written as UTF-8; refusing beats signing garbage.
    text.encode("utf-8")
    out = ['"']
    for char in text:
        escaped = _NAMED_ESCAPES.get(char)
        if escaped is not None:
            out.append(escaped)
        elif ord(char) < 0x20:
            out.append(f"\\u{ord(char):04x}")
        else:
            out.append(char)
    out.append('"')
    return "".join(out)


def _number(value: float) -> str:
    if not math.isfinite(value):
        raise ValueError("JSON has no text for a non-finite number")
    # repr is the shortest text that reads back to the same double; it keeps ".0" on
    # whole values so that 7.0 never turns into the integer 7.
    return repr(value)


def write_compact(
    value: Any,
    out: list[str],
    name_key: Callable[[str], bytes],
    integer: Callable[[int], str],
    number: Callable[[float], str],
) -> None:
    """Compact JSON with no white space; the two signed forms differ only in the order
    of member names and in how numbers are written."""
    if value is None:
        out.append("null")
    elif value is True:
        out.append("true")
    elif value is False:
        out.append("false")
    elif isinstance(value, int):
        out.append(integer(value))
    elif isinstance(value, float):
        out.append(number(value))
    elif isinstance(value, str):
        out.append(json_string(value))
    elif isinstance(value, (list, tuple)):
        out.append("[")
        for index, element in enumerate(value):
            if index:
                out.append(",")
            write_compact(element, out, name_key, integer, number)
        out.append("]")
    elif isinstance(value, dict):
        for name in value:
            if not isinstance(name, str):
                raise TypeError(f"a JSON member name must be text, not {type(name).__name__}")
        out.append("{")
        for index, name in enumerate(sorted(value, key=name_key)):
            if index:
                out.append(",")
            out.append(json_string(name))
            out.append(":")
            write_compact(value[name], out, name_key, integer, number)
        out.append("}")
    else:
        raise TypeError(f"{type(value).__name__} is not a JSON value")


def sorted_compact(value: Any) -> str:
    out: list[str] = []
    write_compact(value, out, lambda name: name.encode("utf-8"), str, _number)
    return "".join(out)


def sorted_compact_bytes(value: Any) -> bytes:
    return sorted_compact(value).encode("utf-8")


def sha256_hex(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()


def json_sha256_hex(value: Any) -> str:
    return sha256_hex(sorted_compact_bytes(value))


def _refuse_duplicates(pairs: list[tuple[str, Any]]) -> dict[str, Any]:
    result: dict[str, Any] = {}
    for name, value in pairs:
        if name in result:
            raise ValueError(f"duplicate member {name!r}")
        result[name] = value
    return result


def _refuse_constant(name: str) -> Any:
    raise ValueError(f"{name} is not JSON")


def parse_strict_json(body: bytes) -> Any:
    text = body.decode("utf-8")
    return json.loads(text, object_pairs_hook=_refuse_duplicates, parse_constant=_refuse_constant)


def b64encode(data: bytes) -> str:
    return base64.b64encode(data).decode("ascii")


def b64decode_canonical(text: Any, length: Optional[int] = None) -> Optional[bytes]:
    """Decodes standard base64 only in its canonical form; None for anything else."""
    if not isinstance(text, str) or not text.isascii():
        return None
    try:
        data = base64.b64decode(text, validate=True)
    except (binascii.Error, ValueError):
        return None
    # The decoder forgives stray bits in the last character and missing padding in
    # places; encoding again and comparing refuses every text but the one true form.
    if b64encode(data) != text:
        return None
    if length is not None and len(data) != length:
        return None
    return data


_ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"


def noncanonical_b64(data: bytes, form: str) -> str:
    """A base64 text of ``data`` that a lax decoder accepts but a canonical one refuses.

    "stray_bits" sets an unused low bit of the last character, "no_padding" drops
    the "=" signs. Both need a length that is not a multiple of three.
    """
    text = b64encode(data)
    if not text.endswith("="):
        raise ValueError("every base64 text of this length is canonical")
    if form == "no_padding":
        return text.rstrip("=")
    if form == "stray_bits":
        last = len(text.rstrip("=")) - 1
        return text[:last] + _ALPHABET[_ALPHABET.index(text[last]) | 1] + text[last + 1 :]
    raise ValueError(f"unknown non-canonical form {form!r}")


def key_fingerprint(key_text: str) -> str:
    digits = sha256_hex(key_text.encode("utf-8"))[:16]
    return "-".join(digits[i : i + 4] for i in range(0, 16, 4))


def journal_thread_id(manor_id: str, manor_pubkey_b64: str) -> str:
    return "manor-journal-" + json_sha256_hex(["ormin.selka.manor-journal.v1", manor_id, manor_pubkey_b64])


def self_check() -> None:
    """Known answers for the writer, the digests and the base64 rules."""
    assert sorted_compact({"b": 1, "a": [True, None]}) == '{"a":[true,null],"b":1}'
    assert (
        json_sha256_hex({"b": 1, "a": [True, None]})
        == "51705a2c9eb3e7e410a58f696a770c3ac3885a0cf43eb7fc88f5e47c11d4d30d"
    )
    assert sorted_compact({"z": 0, "é": 1, "ab": 2, "a": 3, "A": 4}) == '{"A":4,"a":3,"ab":2,"z":0,"é":1}'
    assert sorted_compact("\t\n\x1f/é\"\\\b\f\r\x00\x7f") == '"\\t\\n\\u001f/é\\"\\\\\\b\\f\\r\\u0000\x7f"'
    assert sorted_compact([7, 7.0, -3, 0.5, 1e16, 1e-05]) == "[7,7.0,-3,0.5,1e+16,1e-05]"
    assert json_sha256_hex(7) != json_sha256_hex(7.0)
    assert sha256_hex(b"") == "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"
    assert key_fingerprint("abc") == "ba78-16bf-8f01-cfea"
    assert key_fingerprint("") == "e3b0-c442-98fc-1c14"
    key = bytes(range(32))
    text = b64encode(key)
    assert b64decode_canonical(text, 32) == key
    assert b64decode_canonical(text.rstrip("="), 32) is None
    for form in ("stray_bits", "no_padding"):
        for data in (key, bytes(range(64))):
            lax = noncanonical_b64(data, form)
            assert base64.b64decode(lax + "=" * (-len(lax) % 4)) == data
            assert b64decode_canonical(lax) is None
    assert b64decode_canonical(text, 31) is None
    assert b64decode_canonical(" " + text, 32) is None

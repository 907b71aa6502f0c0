"""Raw RFC 5322 messages in the mail provider's full format, through the stand-in
provider's converter: one compact JSON line per file named, in the order named.

    python3 tests/differential/eml_to_full.py tests/mail/messages/plain_html_pdf.eml

A message's id is its file name without the extension, its thread id "t-" and the same.
"""

from __future__ import annotations

import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "standins"))

from standins.mailprovider.converter import to_full  # noqa: E402

INTERNAL_DATE_MS = 1_776_499_200_000


def message_id_of(path: str) -> str:
    return os.path.splitext(os.path.basename(path))[0]


def convert(raw: bytes, message_id: str) -> dict:
    return to_full(raw, message_id, "t-" + message_id, ["INBOX"], INTERNAL_DATE_MS, {})


def main(paths: list[str]) -> int:
    for path in paths:
        with open(path, "rb") as handle:
            raw = handle.read()
        line = json.dumps(convert(raw, message_id_of(path)), separators=(",", ":"))
        sys.stdout.write(line + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

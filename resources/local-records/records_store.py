"""The records-store process: answers one question about the owner's archive of
finalized conversations and ends.

    python3 -B records_store.py --store <records.sqlite3> catalog
    python3 -B records_store.py --store <records.sqlite3> list --limit N [--after ID]
    python3 -B records_store.py --store <records.sqlite3> read --conversation-id ID
                                                            --offset N --limit N

The store is opened read-only and never changed. The answer is one compact JSON value
on standard output, members in byte order of their names. When the store cannot be
read, or the question cannot be answered from it, nothing at all is written to standard
output and the exit code is non-zero, so a half answer can never pass for a whole one.
Standard library only.
"""

import argparse
import hashlib
import json
import os
import re
import sqlite3
import sys
import urllib.parse

STORE_SCHEMA = "ormin.selka.local-records-store.v1"

# The store file's layout. `records_meta` holds the schema tag, the snapshot's id and
# the time it was captured; `conversations` one finalized conversation a row, its text
# as UTF-8 bytes.
SCHEMA_STATEMENTS = (
    "CREATE TABLE records_meta ("
    " key TEXT PRIMARY KEY NOT NULL,"
    " value TEXT NOT NULL"
    ") WITHOUT ROWID",
    "CREATE TABLE conversations ("
    " conversation_id TEXT PRIMARY KEY NOT NULL,"
    " start_utc TEXT NOT NULL,"
    " privacy_scope TEXT,"
    " visibility TEXT,"
    " redacted INTEGER NOT NULL DEFAULT 0,"
    " content BLOB NOT NULL"
    ") WITHOUT ROWID",
)
META_SCHEMA = "schema"
META_SNAPSHOT_ID = "snapshot_id"
META_CAPTURED_AT = "captured_at_utc"

EXIT_UNREADABLE = 1  # the store cannot be opened, or breaks its own rules
EXIT_USAGE = 2  # argparse's own code for a question it cannot parse
EXIT_NOT_FOUND = 3  # no such conversation, or an offset that is no character's start

PAGE_LIMIT_MAX = 100
# A read must be able to take any one UTF-8 character, which is at most 4 bytes long.
READ_LIMIT_MIN = 4
READ_LIMIT_MAX = 262144
READ_OFFSET_MAX = 20971520

CONVERSATION_ID = re.compile(r"recc1-[0-9a-f]{64}")
UTC_TIME = re.compile(r"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)(?:\.(\d{1,9}))?Z")


class StoreUnreadable(Exception):
    """The store cannot answer: unreadable, another schema, or rows that break its rules."""


class NotFound(Exception):
    """The question names something the store does not hold."""


def compact(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False)


def utc_order(text):
    """Sort key of a UTC time text: the whole second, then the fraction padded to 9 digits."""
    match = UTC_TIME.fullmatch(text) if isinstance(text, str) else None
    if match is None:
        raise StoreUnreadable("start time is not a UTC time text")
    return (match.group(1), (match.group(2) or "").ljust(9, "0"))


def open_store(path):
    # mode=ro: sqlite itself refuses every write, and no journal is created.
    uri = "file:" + urllib.parse.quote(os.path.abspath(path)) + "?mode=ro"
    connection = sqlite3.connect(uri, uri=True)
    connection.execute("PRAGMA query_only = ON")
    meta = dict(connection.execute("SELECT key, value FROM records_meta"))
    if meta.get(META_SCHEMA) != STORE_SCHEMA:
        raise StoreUnreadable("not a records store of this schema")
    return connection, meta


def visibility_members(privacy_scope, visibility, redacted):
    """The members that say who may see a conversation; absent ones mean visible."""
    members = {}
    if privacy_scope is not None:
        members["privacy_scope"] = privacy_scope
    if visibility is not None:
        members["visibility"] = visibility
    if redacted:
        members["redacted"] = True
    return members


def index_row(conversation_id, start_utc, privacy_scope, visibility, redacted):
    if not isinstance(conversation_id, str) or CONVERSATION_ID.fullmatch(conversation_id) is None:
        raise StoreUnreadable("conversation id breaks the id rule")
    utc_order(start_utc)
    row = {"conversation_id": conversation_id, "start_utc": start_utc}
    row.update(visibility_members(privacy_scope, visibility, redacted))
    return row


ROW_COLUMNS = "conversation_id, start_utc, privacy_scope, visibility, redacted"


def catalog(connection, meta, _args):
    rows = [index_row(*row) for row in connection.execute("SELECT " + ROW_COLUMNS + " FROM conversations")]
    rows.sort(key=lambda row: (utc_order(row["start_utc"]), row["conversation_id"]))
    snapshot_id = meta.get(META_SNAPSHOT_ID)
    captured_at = meta.get(META_CAPTURED_AT)
    if not snapshot_id or captured_at is None:
        raise StoreUnreadable("snapshot identity missing")
    utc_order(captured_at)
    return {
        "captured_at_utc": captured_at,
        "catalog_sha256": hashlib.sha256(compact(rows).encode("utf-8")).hexdigest(),
        "conversations": rows,
        "snapshot_id": snapshot_id,
    }


def index_page(connection, _meta, args):
    query = "SELECT " + ROW_COLUMNS + " FROM conversations"
    parameters = []
    if args.after is not None:
        query += " WHERE conversation_id > ?"
        parameters.append(args.after)
    query += " ORDER BY conversation_id LIMIT ?"
    # One row more than asked for tells whether another page follows.
    parameters.append(args.limit + 1)
    rows = [index_row(*row) for row in connection.execute(query, parameters)]
    more = len(rows) > args.limit
    rows = rows[: args.limit]
    return {"conversations": rows, "next_after": rows[-1]["conversation_id"] if more else None}


def is_continuation(byte):
    return byte & 0xC0 == 0x80


def read_slice(connection, _meta, args):
    found = connection.execute(
        "SELECT content, privacy_scope, visibility, redacted FROM conversations WHERE conversation_id = ?",
        (args.conversation_id,),
    ).fetchone()
    if found is None:
        raise NotFound("no such conversation")
    content, privacy_scope, visibility, redacted = found
    content = content.encode("utf-8") if isinstance(content, str) else bytes(content)
    try:
        content.decode("utf-8")
    except UnicodeDecodeError as broken:
        raise StoreUnreadable("conversation text is not UTF-8") from broken
    start = args.offset
    if start > len(content) or (start < len(content) and is_continuation(content[start])):
        raise NotFound("offset is not the start of a character")
    # Cut at the last character boundary within the limit: a slice never splits a
    # character, and its byte offsets are exact.
    end = min(start + args.limit, len(content))
    while start < end < len(content) and is_continuation(content[end]):
        end -= 1
    eof = end == len(content)
    page = {
        "conversation_id": args.conversation_id,
        "end_offset": end,
        "eof": eof,
        "next_offset": None if eof else end,
        "offset": start,
        "source_pointer": {
            "conversation_id": args.conversation_id,
            "sha256": hashlib.sha256(content).hexdigest(),
        },
        "text": content[start:end].decode("utf-8"),
    }
    page.update(visibility_members(privacy_scope, visibility, redacted))
    return page


def bounded_int(low, high):
    def parse(text):
        if not text.isdigit() or (len(text) > 1 and text[0] == "0"):
            raise argparse.ArgumentTypeError("not a plain decimal number")
        value = int(text)
        if not low <= value <= high:
            raise argparse.ArgumentTypeError("out of bounds")
        return value

    return parse


def conversation_id(text):
    if CONVERSATION_ID.fullmatch(text) is None:
        raise argparse.ArgumentTypeError("not a conversation id")
    return text


def parse_arguments(argv):
    parser = argparse.ArgumentParser(prog="records_store.py")
    parser.add_argument("--store", required=True)
    actions = parser.add_subparsers(dest="action", required=True)
    actions.add_parser("catalog").set_defaults(answer=catalog)
    listing = actions.add_parser("list")
    listing.add_argument("--limit", required=True, type=bounded_int(1, PAGE_LIMIT_MAX))
    listing.add_argument("--after", type=conversation_id)
    listing.set_defaults(answer=index_page)
    reading = actions.add_parser("read")
    reading.add_argument("--conversation-id", required=True, type=conversation_id)
    reading.add_argument("--offset", required=True, type=bounded_int(0, READ_OFFSET_MAX))
    reading.add_argument("--limit", required=True, type=bounded_int(READ_LIMIT_MIN, READ_LIMIT_MAX))
    reading.set_defaults(answer=read_slice)
    return parser.parse_args(argv)


def main(argv):
    args = parse_arguments(argv)
    try:
        connection, meta = open_store(args.store)
        try:
            answer = args.answer(connection, meta, args)
        finally:
            connection.close()
    except (StoreUnreadable, sqlite3.Error):
        return EXIT_UNREADABLE
    except NotFound:
        return EXIT_NOT_FOUND
    # Written whole at the end: every failure above leaves standard output empty.
    sys.stdout.buffer.write(compact(answer).encode("utf-8"))
    sys.stdout.buffer.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

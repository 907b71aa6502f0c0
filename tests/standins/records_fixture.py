"""Writes a records archive for the tests: a directory with a "records.sqlite3" in the
shipped records-store script's own schema (taken from the script itself, so the two
cannot drift apart).

    python3 records_fixture.py <archive directory> < description.json

The description: {"snapshot_id", "captured_at_utc", "conversations": [{"conversation_id",
"start_utc", "text", optional "privacy_scope", "visibility", "redacted"}], optional
"generate": {"count", "privacy_scope"}} — `generate` adds `count` conversations with
derived ids, a minute apart, each holding a short text.
"""

import hashlib
import json
import os
import sqlite3
import sys

sys.dont_write_bytecode = True  # nothing may appear beside the shipped script
sys.path.insert(
    0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir, "resources", "local-records")
)
import records_store  # noqa: E402

STORE_FILE = "records.sqlite3"


def generated(spec):
    count = spec.get("count", 0)
    for number in range(count):
        yield {
            "conversation_id": "recc1-" + hashlib.sha256(str(number).encode()).hexdigest(),
            "start_utc": "2026-%02d-%02dT%02d:%02d:00Z"
            % (1 + number // 40000 % 12, 1 + number // 1440 % 28, number // 60 % 24, number % 60),
            "text": "conversation %d" % number,
            "privacy_scope": spec.get("privacy_scope"),
        }


def write_archive(directory, description):
    os.makedirs(directory, mode=0o700, exist_ok=True)
    path = os.path.join(directory, STORE_FILE)
    connection = sqlite3.connect(path)
    with connection:
        for statement in records_store.SCHEMA_STATEMENTS:
            connection.execute(statement)
        meta = {
            records_store.META_SCHEMA: description.get("schema", records_store.STORE_SCHEMA),
            records_store.META_SNAPSHOT_ID: description.get("snapshot_id", "snap-fixture"),
            records_store.META_CAPTURED_AT: description.get("captured_at_utc", "2026-03-01T12:00:00Z"),
        }
        connection.executemany("INSERT INTO records_meta (key, value) VALUES (?, ?)", sorted(meta.items()))
        rows = list(description.get("conversations", [])) + list(generated(description.get("generate", {})))
        connection.executemany(
            "INSERT INTO conversations (conversation_id, start_utc, privacy_scope, visibility, redacted, content)"
            " VALUES (?, ?, ?, ?, ?, ?)",
            [
                (
                    row["conversation_id"],
                    row["start_utc"],
                    row.get("privacy_scope"),
                    row.get("visibility"),
                    1 if row.get("redacted") else 0,
                    row.get("text", "").encode("utf-8"),
                )
                for row in rows
            ],
        )
    connection.close()


if __name__ == "__main__":
    write_archive(sys.argv[1], json.load(sys.stdin))

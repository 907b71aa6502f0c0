"""Records transfer: the copy of a snapshot's conversations into an archive, inside the
caller's transaction. A conversation whose id the archive already holds is left as it
is and counted as existing, so a repeated import adds nothing twice.
"""


def merge_conversations(connection, snapshot_sha256, conversations):
    """(imported, existing) after recording the snapshot and its conversations."""
    imported = 0
    existing = 0
    for conversation in conversations:
        inserted = connection.execute(
            "INSERT OR IGNORE INTO conversations"
            " (conversation_id, start_utc, privacy_scope, visibility, redacted, content)"
            " VALUES (?, ?, ?, ?, ?, ?)",
            (
                conversation["conversation_id"],
                conversation["start_utc"],
                conversation.get("privacy_scope"),
                conversation.get("visibility"),
                1 if conversation.get("redacted") else 0,
                conversation["text"].encode("utf-8"),
            ),
        ).rowcount
        if inserted == 1:
            imported += 1
        else:
            existing += 1
        connection.execute(
            "INSERT OR IGNORE INTO upgrade_snapshot_records (snapshot_sha256, conversation_id) VALUES (?, ?)",
            (snapshot_sha256, conversation["conversation_id"]),
        )
    connection.execute(
        "INSERT OR REPLACE INTO upgrade_snapshots (snapshot_sha256, records) VALUES (?, ?)",
        (snapshot_sha256, len(conversations)),
    )
    return imported, existing

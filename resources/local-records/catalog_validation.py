"""Catalogue checks of the records upgrade: the rules a conversation must pass before it
is exported or imported (the records store's id and time rules, text that is UTF-8),
and the upgrade's bounds on how many there are and how much text they carry.
"""

import records_store
import records_windows_spool


def snapshot_source(meta):
    """The snapshot identity of an archive's meta table."""
    snapshot_id = meta.get(records_store.META_SNAPSHOT_ID)
    captured_at = meta.get(records_store.META_CAPTURED_AT)
    if not snapshot_id or captured_at is None:
        raise records_store.StoreUnreadable("snapshot identity missing")
    records_store.utc_order(captured_at)
    return {"captured_at_utc": captured_at, "snapshot_id": snapshot_id}


def checked_conversation(conversation_id, start_utc, privacy_scope, visibility, redacted, content):
    row = records_store.index_row(conversation_id, start_utc, privacy_scope, visibility, redacted)
    content = content.encode("utf-8") if isinstance(content, str) else bytes(content)
    row["text"] = content.decode("utf-8")  # a broken text raises ValueError
    return row


def checked_conversations(rows):
    """The rows as conversations, refused whole when any breaks a rule or the bounds."""
    if len(rows) > records_windows_spool.RECORDS_MAX:
        raise records_windows_spool.UpgradeRefused("too many conversations")
    conversations = [checked_conversation(*row) for row in rows]
    ids = [conversation["conversation_id"] for conversation in conversations]
    if ids != sorted(set(ids)):
        raise records_windows_spool.UpgradeRefused("conversation ids repeat or are out of order")
    if payload_bytes(conversations) > records_windows_spool.PAYLOAD_BYTES_MAX:
        raise records_windows_spool.UpgradeRefused("too much conversation text")
    return conversations


def payload_bytes(conversations):
    return sum(len(conversation["text"].encode("utf-8")) for conversation in conversations)

"""Rehydration binding: a spool read back for import must be the very snapshot its export
wrote. Its bytes were already proved against the manifest digest; here every
conversation passes the catalogue rules again and the snapshot digest is worked out
afresh, so a spool that says one snapshot and carries another is refused.
"""

import catalog_validation
import catalog_witness
import records_windows_spool


def bound_snapshot(document):
    """The spool's source, snapshot digest and checked conversations."""
    source = document["source"]
    if set(source) != {"captured_at_utc", "snapshot_id"}:
        raise records_windows_spool.UpgradeRefused("spool source malformed")
    catalog_validation.snapshot_source(source)
    rows = []
    for conversation in document["conversations"]:
        if not isinstance(conversation, dict) or not isinstance(conversation.get("text"), str):
            raise records_windows_spool.UpgradeRefused("spool conversation malformed")
        rows.append(
            (
                conversation.get("conversation_id"),
                conversation.get("start_utc"),
                conversation.get("privacy_scope"),
                conversation.get("visibility"),
                1 if conversation.get("redacted") else 0,
                conversation["text"],
            )
        )
    conversations = catalog_validation.checked_conversations(rows)
    if conversations != document["conversations"]:
        raise records_windows_spool.UpgradeRefused("spool conversations carry other members")
    snapshot_sha256 = catalog_witness.snapshot_sha256(source, conversations)
    if snapshot_sha256 != document["snapshot_sha256"]:
        raise records_windows_spool.UpgradeRefused("spool snapshot digest does not match its conversations")
    return source, snapshot_sha256, conversations

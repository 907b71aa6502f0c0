"""The records upgrade's view of the other edition's archive: its store is opened
read-only (the records-store script's own reader, so sqlite refuses every write and
makes no journal) and its conversations are read whole, within the upgrade's bounds.
"""

import records_store
import records_windows_spool
import catalog_validation

SOURCE_COLUMNS = "conversation_id, start_utc, privacy_scope, visibility, redacted, content"


def read_source_archive(store_path):
    """The archive's snapshot identity and its conversations in id order, each checked."""
    connection, meta = records_store.open_store(store_path)
    try:
        source = catalog_validation.snapshot_source(meta)
        # One row past the bound is enough to know the archive is too large.
        rows = connection.execute(
            "SELECT " + SOURCE_COLUMNS + " FROM conversations ORDER BY conversation_id LIMIT ?",
            (records_windows_spool.RECORDS_MAX + 1,),
        ).fetchall()
    finally:
        connection.close()
    return source, catalog_validation.checked_conversations(rows)

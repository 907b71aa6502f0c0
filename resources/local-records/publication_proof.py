"""Publication proof: an imported snapshot is proved present in this edition's archive:
the archive recorded the snapshot with the record count asked about, lists exactly that
many of its conversations, and holds every one of them. The archive is only read.
"""

import os

import records_store
import records_upgrade_windows
import records_windows_spool

VERIFY_RESULT_TYPE = "SELKA_FINALIZED_CONVERSATIONS_VERIFY_RESULT_V1"


def verify_import(args):
    folder = records_upgrade_windows.destination_folder(args.sprig_app, create=False)
    connection, _meta = records_store.open_store(os.path.join(folder, records_upgrade_windows.STORE_FILE))
    try:
        recorded = connection.execute(
            "SELECT records FROM upgrade_snapshots WHERE snapshot_sha256 = ?", (args.snapshot_sha256,)
        ).fetchone()
        listed = connection.execute(
            "SELECT COUNT(*) FROM upgrade_snapshot_records WHERE snapshot_sha256 = ?", (args.snapshot_sha256,)
        ).fetchone()[0]
        missing = connection.execute(
            "SELECT COUNT(*) FROM upgrade_snapshot_records AS listed WHERE listed.snapshot_sha256 = ?"
            " AND NOT EXISTS (SELECT 1 FROM conversations AS held"
            " WHERE held.conversation_id = listed.conversation_id)",
            (args.snapshot_sha256,),
        ).fetchone()[0]
    finally:
        connection.close()
    if recorded is None or recorded[0] != args.records or listed != args.records or missing != 0:
        raise records_windows_spool.UpgradeRefused("the snapshot's records are not all present")
    return {
        "records": args.records,
        "snapshot_sha256": args.snapshot_sha256,
        "source_authority_imported": False,
        "type": VERIFY_RESULT_TYPE,
    }

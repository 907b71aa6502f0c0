"""Edition-to-edition transfer: the export of the other edition's archive into a spool in
this edition's records folder, and the import of that spool into this edition's
archive.
"""

import os

import catalog_validation
import catalog_witness
import records_transfer
import records_upgrade_windows
import records_windows
import records_windows_spool
import records_windows_writer
import rehydrate_binding

SPOOL_RESULT_TYPE = "SELKA_FINALIZED_CONVERSATIONS_SPOOL_RESULT_V1"
IMPORT_RESULT_TYPE = "SELKA_FINALIZED_CONVERSATIONS_IMPORT_RESULT_V1"


def export_archive(args):
    source, conversations = records_windows.read_source_archive(
        records_upgrade_windows.source_store(args.tamber_app)
    )
    snapshot_sha256 = catalog_witness.snapshot_sha256(source, conversations)
    data, manifest_sha256 = records_windows_spool.encode_spool(source, snapshot_sha256, conversations)
    folder = records_upgrade_windows.destination_folder(args.sprig_app, create=True)
    records_windows_writer.replace_file(folder, records_windows_spool.spool_name(manifest_sha256), data)
    return {
        "manifest_sha256": manifest_sha256,
        "payload_bytes": catalog_validation.payload_bytes(conversations),
        "records": len(conversations),
        "snapshot_sha256": snapshot_sha256,
        "type": SPOOL_RESULT_TYPE,
    }


def import_spool(args):
    folder = records_upgrade_windows.destination_folder(args.sprig_app, create=False)
    data = records_windows_spool.read_spool_bytes(folder, args.manifest_sha256)
    source, snapshot_sha256, conversations = rehydrate_binding.bound_snapshot(
        records_windows_spool.decode_spool(data)
    )

    def merge(connection):
        return records_transfer.merge_conversations(connection, snapshot_sha256, conversations)

    store = os.path.join(folder, records_upgrade_windows.STORE_FILE)
    counts = None
    if not os.path.lexists(store):
        counts = records_windows_writer.create_archive(folder, source, merge)
    if counts is None:
        counts = records_windows_writer.merge_into_archive(store, merge)
    imported, existing = counts
    return {
        "existing": existing,
        "imported": imported,
        "snapshot_sha256": snapshot_sha256,
        "source_authority_imported": False,
        "type": IMPORT_RESULT_TYPE,
    }

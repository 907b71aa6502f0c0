"""Archive writer: every write of the upgrade into this edition's records folder. A file
is written to a temporary name, flushed and renamed over its target, and the folder is
flushed after; a new archive is built whole under a temporary name and published only
when nothing of its name exists; a merge into an existing archive is one transaction.
"""

import os
import sqlite3
import stat

import records_store
import records_upgrade_windows
import records_windows_spool

SPOOL_TEMP = ".upgrade-spool.tmp"
STORE_TEMP = ".records.sqlite3.upgrade-tmp"

# Which snapshots were imported and which conversations each carried, kept in the
# archive itself so they commit together with the conversations. The records-store
# script reads only its own two tables and never sees these.
IMPORT_STATEMENTS = (
    "CREATE TABLE IF NOT EXISTS upgrade_snapshots ("
    " snapshot_sha256 TEXT PRIMARY KEY NOT NULL,"
    " records INTEGER NOT NULL"
    ") WITHOUT ROWID",
    "CREATE TABLE IF NOT EXISTS upgrade_snapshot_records ("
    " snapshot_sha256 TEXT NOT NULL,"
    " conversation_id TEXT NOT NULL,"
    " PRIMARY KEY (snapshot_sha256, conversation_id)"
    ") WITHOUT ROWID",
)


def sync_path(path, flags=os.O_NOFOLLOW):
    """Flushes a file (or, with O_DIRECTORY, a folder's entries) to the disk."""
    descriptor = os.open(path, os.O_RDONLY | flags)
    try:
        os.fsync(descriptor)
    finally:
        os.close(descriptor)


def sync_folder(folder):
    sync_path(folder, os.O_DIRECTORY)


def remove_leftover(path):
    """A temporary file an interrupted run left behind; anything else there is refused."""
    try:
        info = os.lstat(path)
    except FileNotFoundError:
        return
    if not stat.S_ISREG(info.st_mode):
        raise records_windows_spool.UpgradeRefused("a temporary name is taken")
    os.unlink(path)


def replace_file(folder, name, data):
    temp = os.path.join(folder, SPOOL_TEMP)
    remove_leftover(temp)
    descriptor = os.open(temp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o600)
    with os.fdopen(descriptor, "wb") as out:
        out.write(data)
        out.flush()
        os.fsync(out.fileno())
    os.replace(temp, os.path.join(folder, name))
    sync_folder(folder)


def connect(path):
    # Autocommit: the transaction is begun and ended here, never implicitly.
    return sqlite3.connect(path, isolation_level=None)


def create_archive(folder, source, merge):
    """Builds a new archive with the records store's layout and the snapshot's identity,
    runs `merge` inside its one transaction and publishes it. None when an archive
    appeared meanwhile (nothing published)."""
    temp = os.path.join(folder, STORE_TEMP)
    remove_leftover(temp)
    remove_leftover(temp + "-journal")
    connection = connect(temp)
    try:
        connection.execute("BEGIN IMMEDIATE")
        for statement in records_store.SCHEMA_STATEMENTS + IMPORT_STATEMENTS:
            connection.execute(statement)
        meta = {
            records_store.META_SCHEMA: records_store.STORE_SCHEMA,
            records_store.META_SNAPSHOT_ID: source["snapshot_id"],
            records_store.META_CAPTURED_AT: source["captured_at_utc"],
        }
        connection.executemany("INSERT INTO records_meta (key, value) VALUES (?, ?)", sorted(meta.items()))
        counts = merge(connection)
        connection.execute("COMMIT")
    finally:
        connection.close()
    sync_path(temp)
    store = os.path.join(folder, records_upgrade_windows.STORE_FILE)
    try:
        os.link(temp, store)
    except FileExistsError:
        os.unlink(temp)
        return None
    os.unlink(temp)
    sync_folder(folder)
    return counts


def merge_into_archive(store, merge):
    """Runs `merge` in one transaction of the existing archive, whose schema must be the
    records store's."""
    if not stat.S_ISREG(os.lstat(store).st_mode):
        raise records_windows_spool.UpgradeRefused("this edition's store is not a plain file")
    connection = connect(store)
    try:
        connection.execute("BEGIN IMMEDIATE")
        try:
            found = connection.execute(
                "SELECT value FROM records_meta WHERE key = ?", (records_store.META_SCHEMA,)
            ).fetchone()
            if found is None or found[0] != records_store.STORE_SCHEMA:
                raise records_store.StoreUnreadable("not a records store of this schema")
            for statement in IMPORT_STATEMENTS:
                connection.execute(statement)
            counts = merge(connection)
        except BaseException:
            connection.execute("ROLLBACK")
            raise
        connection.execute("COMMIT")
    finally:
        connection.close()
    return counts

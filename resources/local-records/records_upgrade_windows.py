"""Edition paths of the records upgrade: where each edition keeps its archive, and the
checks that the folders are what they claim before anything is read from or written to
them. Nothing here follows a symbolic link at the records folder or the store file.
"""

import os
import stat

import records_windows_spool

RECORDS_FOLDER = "local-records-v1"
STORE_FILE = "records.sqlite3"


def source_store(tamber_app):
    """The other edition's store file: a plain file in a real directory, never a link."""
    folder = os.path.join(tamber_app, RECORDS_FOLDER)
    if not stat.S_ISDIR(os.lstat(folder).st_mode):
        raise records_windows_spool.UpgradeRefused("the other edition's records folder is not a directory")
    store = os.path.join(folder, STORE_FILE)
    if not stat.S_ISREG(os.lstat(store).st_mode):
        raise records_windows_spool.UpgradeRefused("the other edition's store is not a plain file")
    return store


def destination_folder(sprig_app, create):
    """This edition's records folder, created owner-only when `create` and it is missing.
    It must be a directory of this user that nobody else may enter."""
    folder = os.path.join(sprig_app, RECORDS_FOLDER)
    if create:
        try:
            os.mkdir(folder, 0o700)
        except FileExistsError:
            pass
    info = os.lstat(folder)
    if not stat.S_ISDIR(info.st_mode) or info.st_uid != os.geteuid() or info.st_mode & 0o077:
        raise records_windows_spool.UpgradeRefused("this edition's records folder is not private")
    return folder

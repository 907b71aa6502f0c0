"""The records-upgrade process: runs one action of the typed records upgrade and prints
one JSON value.

    python3 -I -B -S -X utf8 records_upgrade.py --action ACTION --tamber-app DIR --sprig-app DIR
            [--manifest-sha256 HEX] [--snapshot-sha256 HEX --records N]

preflight answers that the upgrade can run; export reads the other edition's archive and
writes a spool into this edition's records folder; import merges the spool named by its
manifest digest into this edition's archive; verify checks that an imported snapshot's
records are present. The answer is one compact JSON object, members in byte order of
their names, written whole at the end: any failure leaves standard output empty and
exits non-zero. No process is started and nothing of the other edition is written.
"""

import os
import sys

# The interpreter runs isolated, which leaves this folder off the module path.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import argparse  # noqa: E402
import sqlite3  # noqa: E402

import records_store  # noqa: E402
import records_windows_spool  # noqa: E402
import records_windows_transfer  # noqa: E402
import publication_proof  # noqa: E402

EXIT_REFUSED = 1  # the action cannot be done on what it was given
EXIT_USAGE = 2  # argparse's own code for a command line it cannot parse

STATUS_TYPE = "SELKA_TYPED_RECORDS_UPGRADE_STATUS_V1"


def preflight(_args):
    return {"code": "READY", "ok": True, "type": STATUS_TYPE}


def digest_text(text):
    if not records_windows_spool.is_digest(text):
        raise argparse.ArgumentTypeError("not a digest text")
    return text


def record_count(text):
    if not text.isdigit() or (len(text) > 1 and text[0] == "0"):
        raise argparse.ArgumentTypeError("not a plain decimal number")
    value = int(text)
    if value > records_windows_spool.RECORDS_MAX:
        raise argparse.ArgumentTypeError("too many records")
    return value


ACTIONS = {
    "preflight": preflight,
    "export": records_windows_transfer.export_archive,
    "import": records_windows_transfer.import_spool,
    "verify": publication_proof.verify_import,
}


def parse_arguments(argv):
    parser = argparse.ArgumentParser(prog="records_upgrade.py")
    parser.add_argument("--action", required=True, choices=sorted(ACTIONS))
    parser.add_argument("--tamber-app", required=True)
    parser.add_argument("--sprig-app", required=True)
    parser.add_argument("--manifest-sha256", type=digest_text)
    parser.add_argument("--snapshot-sha256", type=digest_text)
    parser.add_argument("--records", type=record_count)
    args = parser.parse_args(argv)
    if args.action == "import" and args.manifest_sha256 is None:
        parser.error("import needs --manifest-sha256")
    if args.action == "verify" and (args.snapshot_sha256 is None or args.records is None):
        parser.error("verify needs --snapshot-sha256 and --records")
    return args


def main(argv):
    args = parse_arguments(argv)
    # Everything this process creates is the owner's alone.
    os.umask(0o077)
    try:
        answer = ACTIONS[args.action](args)
    except (records_windows_spool.UpgradeRefused, records_store.StoreUnreadable, sqlite3.Error, OSError, ValueError):
        return EXIT_REFUSED
    sys.stdout.buffer.write(records_store.compact(answer).encode("utf-8"))
    sys.stdout.buffer.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

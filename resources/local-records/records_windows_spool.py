"""Transfer spool: the one file an export writes into this edition's records folder and
an import reads back. It is compact JSON holding the snapshot's identity, its digest and
every conversation with its text; its manifest digest is the SHA-256 of its bytes and
names the file, so an import can only ever read the spool it was told of.
"""

import hashlib
import json
import os
import re
import stat

import records_store

SPOOL_TYPE = "SELKA_FINALIZED_CONVERSATIONS_SPOOL_V1"
SPOOL_PREFIX = "upgrade-spool-"
SPOOL_SUFFIX = ".json"

RECORDS_MAX = 10000
PAYLOAD_BYTES_MAX = 67108864  # 64 MiB of conversation text
# A text byte is at most six bytes in JSON (a control character as \u00xx); each record
# adds its id, time and members.
RECORD_OVERHEAD_BYTES_MAX = 1024
SPOOL_BYTES_MAX = 6 * PAYLOAD_BYTES_MAX + RECORDS_MAX * RECORD_OVERHEAD_BYTES_MAX + 4096

DIGEST = re.compile(r"[0-9a-f]{64}")


class UpgradeRefused(Exception):
    """The action cannot be done on what it was given."""


def is_digest(text):
    return isinstance(text, str) and DIGEST.fullmatch(text) is not None


def spool_name(manifest_sha256):
    return SPOOL_PREFIX + manifest_sha256 + SPOOL_SUFFIX


def encode_spool(source, snapshot_sha256, conversations):
    """The spool's bytes and their manifest digest."""
    document = {
        "conversations": conversations,
        "snapshot_sha256": snapshot_sha256,
        "source": source,
        "type": SPOOL_TYPE,
    }
    data = records_store.compact(document).encode("utf-8")
    if len(data) > SPOOL_BYTES_MAX:
        raise UpgradeRefused("spool too large")
    return data, hashlib.sha256(data).hexdigest()


def read_spool_bytes(folder, manifest_sha256):
    """The named spool's bytes: a plain file, read through one descriptor, bounded, and
    exactly the bytes its name promises."""
    descriptor = os.open(os.path.join(folder, spool_name(manifest_sha256)), os.O_RDONLY | os.O_NOFOLLOW)
    with os.fdopen(descriptor, "rb") as spool:
        info = os.fstat(spool.fileno())
        if not stat.S_ISREG(info.st_mode) or info.st_size > SPOOL_BYTES_MAX:
            raise UpgradeRefused("spool is not a bounded plain file")
        data = spool.read(SPOOL_BYTES_MAX + 1)
    if len(data) > SPOOL_BYTES_MAX or hashlib.sha256(data).hexdigest() != manifest_sha256:
        raise UpgradeRefused("spool bytes differ from their manifest digest")
    return data


def decode_spool(data):
    document = json.loads(data.decode("utf-8"))
    if not isinstance(document, dict) or set(document) != {"conversations", "snapshot_sha256", "source", "type"}:
        raise UpgradeRefused("not a spool")
    if document["type"] != SPOOL_TYPE or not is_digest(document["snapshot_sha256"]):
        raise UpgradeRefused("not a spool of this kind")
    if not isinstance(document["conversations"], list) or not isinstance(document["source"], dict):
        raise UpgradeRefused("spool members malformed")
    return document

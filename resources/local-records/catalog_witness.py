"""Catalogue witness: the digest that names a snapshot of an archive. It covers the
snapshot's identity and, per conversation, its id, start time, visibility members and
the SHA-256 of its text, so two spools of the same conversations share one digest
however they were written.
"""

import hashlib

import records_store


def witness_row(conversation):
    row = {key: value for key, value in conversation.items() if key != "text"}
    row["text_sha256"] = hashlib.sha256(conversation["text"].encode("utf-8")).hexdigest()
    return row


def snapshot_sha256(source, conversations):
    witness = {"conversations": [witness_row(conversation) for conversation in conversations], "source": source}
    return hashlib.sha256(records_store.compact(witness).encode("utf-8")).hexdigest()

#!/usr/bin/env python3
"""Reads the outgoing messages back with Python's own `email` package, and writes the
compact texts and fingerprints with a writer of its own, independent of the C++ one.

Usage: mime_crosscheck.py <outgoing_sample_tool> <golden dir>

1. Every golden message parses without defects and carries what its table row says.
2. A generated table of drafts is built by the tool; each message reads back with the
   same addresses, Date, Message-ID, decoded Subject, In-Reply-To, References, body bytes
   and attachments (decoded name, media type, bytes), and its preview digest is the one
   this script computes from the inputs alone.
   Goldens and generated messages alike are also read by the stand-in mail provider's
   converter: the same Subject, Message-ID, body and attachments.
3. A table of values gives the same compact texts and fingerprints here and in the tool.
"""

import base64
import datetime
import email
import email.policy
import email.utils
import hashlib
import json
import pathlib
import random
import subprocess
import sys

# The stand-in mail provider's converter: a second reading, through the older compat32
# parser, of what the provider would show of a sent message.
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "standins"))
from standins.mailprovider import converter  # noqa: E402

OPERATION_ID = "0123456789abcdef0123456789abcdef"
DOMAIN = "outgoing.selka.invalid"
FAILURES = []


def check(condition, what):
    if not condition:
        FAILURES.append(what)


# --- The independent compact writer -------------------------------------------------

def compact(value):
    # Python escapes exactly the quotation mark, the backslash and U+0000..U+001F (\b \t
    # \n \f \r by name, the rest as lower-case \u00xx) when ensure_ascii is off.
    return json.dumps(value, ensure_ascii=False, separators=(",", ":"))


def sha256_hex(data):
    return hashlib.sha256(data).hexdigest()


def account_value(a):
    return {"id": a["id"], "address": a["address"], "connected_at": a["connected_at"],
            "generation": a["generation"]}


def context_value(c):
    return {k: c[k] for k in ("account_fingerprint", "provider_id", "thread_id", "source_revision", "sender",
                              "reply_to", "message_id", "references", "subject", "body")}


def blob_value(b):
    return {"account_fingerprint": b["account_fingerprint"], "id": b["id"], "filename": b["filename"],
            "media_type": b["media_type"], "bytes": b["bytes"], "sha256": b["sha256"]}


def fingerprint(value):
    return sha256_hex(compact(value).encode())


# --- Inputs ---------------------------------------------------------------------------

ACCOUNT = {"id": "acct-7", "address": "owner@example.com", "connected_at": 1700000000, "generation": "a" * 64}
ACCOUNT_FP = fingerprint(account_value(ACCOUNT))


def make_context(references, message_id="<plan-3@example.org>", reply_to="ann@example.org"):
    return {"account_fingerprint": ACCOUNT_FP, "provider_id": "msg-1", "thread_id": "thread-1",
            "source_revision": "b" * 64, "sender": "Ann Sender <ann@example.org>", "reply_to": reply_to,
            "message_id": message_id, "references": references, "subject": "Plan für Freitag",
            "body": "Shall we meet?\r\nÜbermorgen vielleicht.\r\n"}


def make_blob(blob_id, filename, media_type, data):
    return {"account_fingerprint": ACCOUNT_FP, "id": blob_id, "filename": filename, "media_type": media_type,
            "bytes": base64.b64encode(data).decode(), "sha256": sha256_hex(data)}


def draft(kind, to, cc=(), bcc=(), subject="", body="", blob_ids=()):
    return {"kind": kind, "to": list(to), "cc": list(cc), "bcc": list(bcc), "subject": subject, "body": body,
            "blob_ids": list(blob_ids)}


def generated_cases():
    rng = random.Random(84)
    subjects = ["", "Hello", "x" * 42, "y" * 43, "Grüße aus der Werkstatt – Angebot für die nächste Woche",
                "日本語の件名とても長い件名です日本語の件名とても長い件名です", "a" * 40 + "–b", "Emoji 😀 party 🎉" * 4,
                "=?UTF-8?B?not-a-word?=", "  spaced  subject  "]
    bodies = ["Hi there", "x" * 57, "y" * 58, "Zeile eins\r\nZeile zwei\r\n\tmit Tab", "é" * 500,
              "line\nwith bare LF", "🎉" * 100]
    names = ["notes.txt", "Größe 1.pdf", "résumé final.docx", "data (1).csv", "日本.txt", "a'b=c.txt"]
    media = ["text/plain", "application/pdf", "application/octet-stream", "image/svg+xml"]
    addresses = [f"user{i}@host{i % 3}.example.net" for i in range(12)] + \
                ["aaaaaaaaaaaaaaaaaaa1@example.org", "o'neil+tag@sub.example.co"]
    cases = []
    for n in range(60):
        kind = ["COMPOSE", "REPLY", "FORWARD"][n % 3]
        created_at = rng.choice([0, 951782400, 1700000000, 253402300799, rng.randrange(0, 253402300800)])
        context = None
        if kind != "COMPOSE":
            refs = [f"<ref-{i}-{'r' * rng.randrange(0, 30)}@mail.example.org>" for i in range(rng.randrange(0, 6))]
            context = make_context(refs)
        if kind == "REPLY":
            to, cc, bcc = ["ann@example.org"], [], []
        else:
            picked = rng.sample(addresses, rng.randrange(1, 8))
            cut1, cut2 = sorted(rng.sample(range(len(picked) + 1), 2))
            to, cc, bcc = picked[:cut1], picked[cut1:cut2], picked[cut2:]
            if not (to or cc or bcc):
                to = [addresses[0]]
        blobs = []
        for i in range(rng.randrange(0, 4)):
            size = rng.choice([0, 1, 2, 3, 57, 58, 1000, 70000])
            data = bytes(rng.randrange(256) for _ in range(size))
            blobs.append(make_blob(f"blob-{n}-{i}", rng.choice(names), rng.choice(media), data))
        offered = list(blobs)
        if rng.random() < 0.3:  # a candidate the draft does not list
            offered.append(make_blob(f"unlisted-{n}", "x.txt", "text/plain", b"x"))
        d = draft(kind, to, cc, bcc, rng.choice(subjects), rng.choice(bodies), [b["id"] for b in blobs])
        cases.append({"account": ACCOUNT, "context": context, "draft": d, "blobs": offered,
                      "operation_id": OPERATION_ID[:-2] + f"{n:02x}", "created_at": created_at})
    return cases


# --- What a message must read back as -------------------------------------------------

FORWARD_LINE = "---------- Forwarded message ----------"


def outgoing_body(inputs):
    d, c = inputs["draft"], inputs["context"]
    if d["kind"] != "FORWARD":
        return d["body"]
    return (d["body"] + "\r\n\r\n" + FORWARD_LINE + "\r\nFrom: " + c["sender"] + "\r\nSubject: " + c["subject"] +
            "\r\n\r\n" + c["body"])


def attached_blobs(inputs):
    by_id = {b["id"]: b for b in inputs["blobs"]}
    return [by_id[i] for i in inputs["draft"]["blob_ids"]]


def preview_value(inputs):
    d = inputs["draft"]
    return {"kind": d["kind"], "from": inputs["account"]["address"], "to": d["to"], "cc": d["cc"], "bcc": d["bcc"],
            "subject": d["subject"], "body": outgoing_body(inputs),
            "attachments": [{"id": b["id"], "filename": b["filename"], "media_type": b["media_type"],
                             "size": len(base64.b64decode(b["bytes"])), "sha256": b["sha256"]}
                            for b in attached_blobs(inputs)]}


def preview_digest(inputs, mime):
    context = inputs["context"]
    binding = ["SELKA_OUTGOING_PREVIEW_V1", inputs["operation_id"], inputs["created_at"],
               account_value(inputs["account"]), fingerprint(context_value(context)) if context else None,
               preview_value(inputs), sha256_hex(mime.encode())]
    return sha256_hex(compact(binding).encode())


def check_lines(name, raw):
    check(b"\n" not in raw.replace(b"\r\n", b""), f"{name}: a bare LF or CR")
    check(b"\r" not in raw.replace(b"\r\n", b""), f"{name}: a bare CR")
    for line in raw.split(b"\r\n"):
        check(len(line) <= 998, f"{name}: a line over 998 bytes")


def header_addresses(message, name):
    values = message.get_all(name) or []
    return [address for _, address in email.utils.getaddresses([str(v) for v in values])]


def read_back(name, raw, expect):
    check_lines(name, raw)
    message = email.message_from_bytes(raw, policy=email.policy.default)
    check(not message.defects, f"{name}: defects {message.defects}")
    check(str(message["From"]) == expect["from"], f"{name}: From {message['From']}")
    for header, key in (("To", "to"), ("Cc", "cc"), ("Bcc", "bcc")):
        check(header_addresses(message, header) == expect[key], f"{name}: {header} {message.get_all(header)}")
    if "created_at" in expect:
        date = email.utils.parsedate_to_datetime(message["Date"])
        check(date == datetime.datetime.fromtimestamp(expect["created_at"], datetime.timezone.utc),
              f"{name}: Date {message['Date']}")
    check(message["Message-ID"] == f"<{expect['operation_id']}@{DOMAIN}>", f"{name}: Message-ID")
    check(str(message["Subject"]) == expect["subject"], f"{name}: Subject {str(message['Subject'])!r}")
    check(message.get("In-Reply-To") == expect.get("in_reply_to"), f"{name}: In-Reply-To")
    references = message.get("References")
    check((references.split() if references else None) == expect.get("references"), f"{name}: References")
    parts = list(message.iter_parts()) if message.is_multipart() else [message]
    body = parts[0]
    check(body.get_content_type() == "text/plain" and body.get_content_charset() == "utf-8", f"{name}: body type")
    check(body.get_payload(decode=True) == expect["body"].encode(), f"{name}: body bytes")
    attachments = parts[1:]
    check(len(attachments) == len(expect["attachments"]), f"{name}: attachment count")
    for part, (filename, media_type, data) in zip(attachments, expect["attachments"]):
        check(part.get_filename() == filename, f"{name}: file name {part.get_filename()!r} != {filename!r}")
        check(part.get_content_type() == media_type, f"{name}: media type {part.get_content_type()}")
        check(part.get_payload(decode=True) == data, f"{name}: attachment bytes of {filename}")
        check(part.get_content_disposition() == "attachment", f"{name}: disposition")


def read_back_via_provider(name, raw, expect):
    attachments = {}
    full = converter.to_full(raw, "m1", "t1", [], 0, attachments)
    payload = full["payload"]
    headers = {h["name"]: h["value"] for h in payload["headers"]}
    check(headers.get("Subject") == expect["subject"], f"{name}: provider Subject {headers.get('Subject')!r}")
    check(headers.get("Message-ID") == f"<{expect['operation_id']}@{DOMAIN}>", f"{name}: provider Message-ID")
    parts = payload.get("parts", [])
    named = [p for p in parts if p["filename"]]
    check([p["filename"] for p in named] == [a[0] for a in expect["attachments"]], f"{name}: provider file names")
    check([attachments[p["body"]["attachmentId"]] for p in named] == [a[2] for a in expect["attachments"]],
          f"{name}: provider attachment bytes")
    body = parts[0] if parts else payload
    data = body["body"].get("data", "")
    check(base64.urlsafe_b64decode(data) == expect["body"].encode(), f"{name}: provider body bytes")


def expectation(inputs):
    d, c = inputs["draft"], inputs["context"]
    expect = {"from": inputs["account"]["address"], "to": d["to"], "cc": d["cc"], "bcc": d["bcc"],
              "created_at": inputs["created_at"], "operation_id": inputs["operation_id"], "subject": d["subject"],
              "body": outgoing_body(inputs),
              "attachments": [(b["filename"], b["media_type"], base64.b64decode(b["bytes"]))
                              for b in attached_blobs(inputs)]}
    if d["kind"] == "REPLY":
        refs = list(c["references"])
        if not refs or refs[-1] != c["message_id"]:
            refs.append(c["message_id"])
        expect["in_reply_to"] = c["message_id"]
        expect["references"] = refs
    return expect


# The golden messages and what each must read back as.
def golden_expectations():
    base = {"from": "owner@example.com", "to": ["ann@example.org"], "cc": [], "bcc": [], "attachments": [],
            "operation_id": OPERATION_ID}
    plan = ["<plan-1@example.org>", "<plan-2@example.org>", "<plan-3@example.org>"]
    chain = [f"<{n}-reference-in-a-long-chain@mail.example.org>" for n in ("first", "second", "third")]
    forwarded = ("For you.\r\n\r\n" + FORWARD_LINE + "\r\nFrom: Ann Sender <ann@example.org>\r\nSubject: Plan\r\n\r\n"
                 "Shall we meet on Friday?\r\n")
    return {
        "compose_hello": dict(base, subject="Hello", body="Hi there", created_at=0),
        "reply_plan": dict(base, subject="Re: Plan", body="Agreed.", in_reply_to="<plan-3@example.org>",
                           references=plan),
        "attachment_notes": dict(base, subject="Notes", body="See attached.",
                                 attachments=[("notes.txt", "text/plain", b"abc")]),
        "long_subject": dict(base, subject="Grüße aus der Werkstatt – Angebot für die nächste Woche und mehr Text",
                             body="Hallo"),
        "filename_groesse": dict(base, subject="Größe", body="Anbei.",
                                 attachments=[("Größe 1.pdf", "application/pdf", b"%PDF-1.4\n")]),
        "reply_folded_references": dict(base, subject="Re: Plan", body="Agreed, see below.\r\n",
                                        created_at=951782400, in_reply_to="<plan-3@example.org>",
                                        references=chain + ["<plan-3@example.org>"]),
        "forward": dict(base, to=["bob@example.net"], cc=["carol@example.net"], subject="Fwd: Plan", body=forwarded,
                        created_at=1700000000),
        "bcc_only": dict(base, to=[], bcc=["hidden@example.net"], subject="Quiet", body="Only you."),
    }


def value_table():
    values = []
    for text in ("\x1f", "/", "\x7f", "Grüße – 日本 😀", "\"\\\b\f\n\r\t\x00", ""):
        values.append(("account", {"id": text, "address": text, "connected_at": 0, "generation": text}))
    values.append(("account", dict(ACCOUNT, connected_at=2**64 - 1)))
    values.append(("context", make_context(["<a@b.c>", "<d@e.f>"])))
    values.append(("context", make_context([], message_id="", reply_to="")))
    for data in (b"\x01", b"\x01\x02", b"\x01\x02\x03", b""):
        values.append(("blob", make_blob("b", "n\x1f/\x7fä", "m/t", data)))
    values.append(("draft", draft("FORWARD", ["a@b.c"], ["\x1f"], [], "s/\x7f", "b\r\n", ["x"])))
    preview = preview_value({"draft": draft("REPLY", ["a@b.c"], subject="ü", body="é"), "account": ACCOUNT,
                             "context": None, "blobs": []})
    preview["attachments"] = [{"id": "i", "filename": "f\x7f", "media_type": "m/t", "size": 2**64 - 1,
                               "sha256": "h"}]
    values.append(("preview", preview))
    values.append(("attachment", preview["attachments"][0]))
    return values


def writer_value(kind, value):
    return {"account": account_value, "context": context_value, "blob": blob_value}.get(kind, lambda v: v)(value)


def main():
    tool, golden_dir = sys.argv[1], pathlib.Path(sys.argv[2])

    goldens = golden_expectations()
    for path in sorted(golden_dir.glob("*.eml")):
        check(path.stem in goldens, f"golden {path.name} has no expectation")
        if path.stem in goldens:
            read_back(path.name, path.read_bytes(), goldens[path.stem])
            read_back_via_provider(path.name, path.read_bytes(), goldens[path.stem])
    check(len(list(golden_dir.glob("*.eml"))) == len(goldens), "a golden message is missing")

    cases = generated_cases()
    values = value_table()
    requests = [{"build": c} for c in cases] + [{"compact": k, "value": v} for k, v in values]
    run = subprocess.run([tool], input=compact(requests).encode(), capture_output=True, check=False)
    if run.returncode != 0:
        print(run.stderr.decode(errors="replace"), file=sys.stderr)
        return 1
    answers = json.loads(run.stdout)
    for n, (inputs, answer) in enumerate(zip(cases, answers)):
        name = f"generated message {n}"
        if "error" in answer:
            check(False, f"{name}: refused with {answer['error']}")
            continue
        read_back(name, answer["mime"].encode(), expectation(inputs))
        read_back_via_provider(name, answer["mime"].encode(), expectation(inputs))
        check(answer["preview_sha256"] == preview_digest(inputs, answer["mime"]), f"{name}: preview digest")
        frozen = json.loads(answer["frozen"])
        check(frozen["preview"] == preview_value(inputs), f"{name}: preview")
        check(frozen["blobs"] == [blob_value(b) for b in attached_blobs(inputs)], f"{name}: blob list")
    for (kind, value), answer in zip(values, answers[len(cases):]):
        expected = compact(writer_value(kind, value))
        check(answer["text"] == expected, f"compact {kind}: {answer['text']!r} != {expected!r}")
        if "fingerprint" in answer:
            check(answer["fingerprint"] == sha256_hex(expected.encode()), f"fingerprint of {kind}")

    for failure in FAILURES:
        print("FAIL", failure)
    print(f"{len(cases)} generated messages, {len(goldens)} golden messages, {len(values)} values; "
          f"{len(FAILURES)} failures")
    return 1 if FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""Writes HTML's named character references as a C++ source.

    make_html_references.py OUTPUT

The table is the one Python's standard library keeps (html.entities.html5): every name
HTML reads after "&", each with the text it stands for. A name that ends in ";" needs
it; the legacy names HTML also reads without ";" are there a second time without it.
The source holds one array sorted by name in byte order, for `named_references()`
(src/mail/html_references.hpp). The same interpreter gives the same bytes.
"""

import html.entities
import os
import re
import sys

NAME = re.compile(r"[A-Za-z0-9]+;?")
HEADER = """\
// Generated at build time by tools/html_references/make_html_references.py from the
// named character references Python's standard library keeps (html.entities.html5).
// Do not edit.

#include "mail/html_references.hpp"

namespace selka {
namespace {

constexpr NamedReference kNamedReferences[] = {
"""
FOOTER = """\
};

} // namespace

std::span<const NamedReference> named_references() {
    return kNamedReferences;
}

} // namespace selka
"""


def c_string(data: bytes) -> str:
    """A C++ string literal of the bytes: letters, digits and ";" as they are, every
    other byte as a three-digit octal escape (which, unlike a hex escape, never takes
    the character after it along)."""
    plain = b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789;"
    return '"' + "".join(chr(b) if b in plain else f"\\{b:03o}" for b in data) + '"'


def main(output: str) -> int:
    table = html.entities.html5
    names = sorted(table, key=lambda name: name.encode("ascii"))
    for name in names:
        if not NAME.fullmatch(name) or not table[name]:
            print(f"make_html_references: unexpected entry {name!r}", file=sys.stderr)
            return 1
    lines = [f"    {{{c_string(name.encode('ascii'))}, {c_string(table[name].encode('utf-8'))}}},\n" for name in names]
    text = HEADER + "".join(lines) + FOOTER
    # Written whole beside the output and renamed over it, so a stopped build never
    # leaves half a table behind.
    partial = output + ".partial"
    with open(partial, "w", encoding="ascii", newline="\n") as handle:
        handle.write(text)
    os.replace(partial, output)
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 2:
        print("usage: make_html_references.py OUTPUT", file=sys.stderr)
        sys.exit(2)
    sys.exit(main(sys.argv[1]))

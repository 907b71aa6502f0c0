#pragma once

#include <span>
#include <string_view>

namespace selka {

// One of HTML's named character references: the name read after "&" and the text
// (UTF-8, one or two characters) it stands for.
struct NamedReference {
    std::string_view name;
    std::string_view text;
};

// HTML's whole table of named character references, sorted by name in byte order. A
// name that ends in ";" needs it; a legacy name that HTML also reads without ";" is
// there a second time without it. The table is generated at build time
// (tools/html_references) from the one Python's standard library keeps, never typed.
std::span<const NamedReference> named_references();

} // namespace selka

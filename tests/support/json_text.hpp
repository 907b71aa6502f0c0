#pragma once

// JSON values for test tables, written as text and read with the project's own strict
// reader, so a fixture means what a stored file with those bytes would mean.

#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/json_full.hpp"

namespace selka::test {

// The value of the text; throws on text the reader refuses, so a broken fixture fails
// its test instead of standing in as some other value.
inline Json json_of(std::string_view text) {
    auto value = read_json(text);
    if (!value) throw std::invalid_argument("fixture is not JSON: " + std::string(text));
    return std::move(*value);
}

} // namespace selka::test

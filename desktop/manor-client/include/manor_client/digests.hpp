#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "manor_client/errors.hpp"
#include "platform/json.hpp"

namespace selka {

// SHA-256 of the bytes as they are, as 64 lower-case hexadecimal digits.
std::string wire_sha256_hex(std::string_view bytes);
std::string wire_sha256_hex(std::span<const std::uint8_t> bytes);

// SHA-256 of a fixed tag, one NUL byte, then the text, as 64 lower-case hex digits: the
// digest of a text under a purpose of its own.
std::string tagged_sha256_hex(std::string_view tag, std::string_view text);

// SHA-256 of the value's sorted compact JSON text. Cannot fail.
std::string json_sha256_hex(const Json& value);

// The prefix, "-", then 48 lower-case hex digits of 24 fresh random bytes.
std::string random_prefixed_id(std::string_view prefix);

// Replaces `target` with the value's sorted compact text so that a reader sees either
// the old or the new content: exclusive temporary file beside it, fsync, rename, fsync
// of the directory. Takes no lock; callers serialise writers of one target. Every
// failure is LOCAL with the system's wording of what went wrong.
tl::expected<void, ManorError> write_json_file_atomic(const std::filesystem::path& target, const Json& value);

} // namespace selka

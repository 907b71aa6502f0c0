#pragma once

// The value rules every identifier, version, path, digest and list the registry reads
// is held to, and the registry's digest of bytes. Every rule works on UTF-8 bytes:
// lengths are byte counts and letter tests are ASCII tests, so a rule never depends on
// how a library folds or classifies other characters. The yes/no rules report no code:
// each caller names its own.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "skyweave/errors.hpp"

namespace selka::skyweave {

inline constexpr std::size_t kMaxModuleIdBytes = 128;
inline constexpr std::size_t kMaxModulePathBytes = 512;
inline constexpr std::size_t kMaxBoundedTextBytes = 256;
inline constexpr std::size_t kDigestHexDigits = 64;

// "selka.weather", "weather": 1..128 bytes of a-z 0-9 - . _, starting with a letter, no
// empty segment; a leading "selka" segment is set aside (alone it is no id); no reserved
// word as a remaining segment, and no identity, memory, self or core as the first one.
bool is_valid_module_id(std::string_view text);

// "1.2.1": three dot-separated decimal numbers, none with a leading zero ("0" itself is fine).
bool is_valid_module_version(std::string_view text);

// "payload/lf-weather.js": 1..512 bytes, relative, components of ASCII letters, digits,
// ".", "-" and "_", none empty, "." or "..".
bool is_valid_module_path(std::string_view text);

// Exactly 64 lower-case hexadecimal digits.
bool is_digest_text(std::string_view text);

// 1..256 bytes of UTF-8 with no C0 control, DEL or C1 control.
bool is_bounded_text(std::string_view text);

// MANIFEST_DUPLICATE_VALUE when two elements are equal (looked for before anything
// else), MANIFEST_INVALID when an element fails is_bounded_text; an empty list passes.
RegistryResult<void> check_string_list(std::span<const std::string> list);

// True when a name equals, ignoring ASCII case, one of the authorities no module may
// ask for (sign, approve, execute, admit and the identity, commit, submit, signer and
// admission authorities).
bool has_forbidden_permission(std::span<const std::string> permissions);

// The bound permissions must be the declared ones as a set, none bound twice; order
// does not matter. Otherwise PERMISSION_BINDING_REQUIRED.
RegistryResult<void> check_permission_binding(std::span<const std::string> declared,
                                              std::span<const std::string> bound);

// SHA-256 of the bytes as they are, as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

} // namespace selka::skyweave

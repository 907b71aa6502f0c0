#pragma once

// The owner's choice of a file or folder the local profile may read: refusing the places
// where credentials, keys, databases, dependency caches or private run state live, and
// binding the choice to the chosen item's identity so that a later refresh notices when
// something else has taken its place.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "manor_client/selected_source.hpp"
#include "platform/json.hpp"
#include "profile/profile_state.hpp"

namespace selka {

inline constexpr ProfileCode kPathInvalid = "PATH_INVALID";
inline constexpr ProfileCode kPrivateSourceRefused = "PRIVATE_SOURCE_REFUSED";
inline constexpr ProfileCode kProfileSourceNotLocal = "SOURCE_NOT_LOCAL";
inline constexpr ProfileCode kProfileSourceNotFound = "SOURCE_NOT_FOUND";
inline constexpr ProfileCode kProfileSourceAccessDenied = "SOURCE_ACCESS_DENIED";
inline constexpr ProfileCode kUnsafeSource = "UNSAFE_SOURCE";
inline constexpr ProfileCode kProfileSourceTooLarge = "SOURCE_TOO_LARGE";
inline constexpr ProfileCode kFormatUnsupported = "FORMAT_UNSUPPORTED";

inline constexpr std::size_t kMostSourcePathBytes = 4'096;
inline constexpr std::uint64_t kMostSourceFileBytes = 2'097'152; // 2 MiB, for one file
inline constexpr std::size_t kMostSourceLabelChars = 160;

// Whether one path component or entry name leads somewhere the profile never reads: a
// name beginning with a dot, one of the refused names ("credentials", "token",
// "node_modules", ...) alone or followed by a dot and more ("token.json", "vault.kdbx"),
// or a name ending like a key or a database (".pem", ".key", ".p12", ".pfx", ".sqlite",
// ".sqlite3", ".db"). Compared after full Unicode lowercasing. The empty name passes.
bool is_private_name(std::string_view name);

// Checks an owner-given path and opens the item it names in the selected-source mode:
// PATH_INVALID for a path that is not absolute, longer than 4,096 bytes, holds a ".."
// component or a component that is not UTF-8; PRIVATE_SOURCE_REFUSED for a private or
// token-like component (the first offending component decides); the opening's failure
// mapped by `source_error_code`.
ProfileResult<SelectedSource> refuse_private_path(std::string_view path);

// The code of a failed selected-source operation: SOURCE_NOT_LOCAL (a network or FUSE
// file system), SOURCE_NOT_FOUND, SOURCE_ACCESS_DENIED (the system answered EACCES or
// EPERM), otherwise UNSAFE_SOURCE.
ProfileCode source_error_code(const CustodyError& error);

// The path's last component (trailing separators ignored): the file or folder it names.
std::string_view source_file_name(std::string_view path);

// The lowercased extension of the path's file name (the text after its last dot; a
// leading dot alone does not start one) when it is one the parsers read: "md", "csv",
// "txt", "ics" or "json".
std::optional<std::string> source_file_format(std::string_view path);

// A new ProfileSource record {id, path, label, kind, enabled, binding, observations}
// for the item at `path`, or the code that refuses it. Keeps nothing open.
ProfileResult<Json> select_profile_source(std::string_view path);

// The binding of a snapshot in this platform's form: {"dev", "ino", "uid"}, the uid
// being this user's, the only owner a selected source may have.
Json source_binding_identity(const SelectedSourceSnapshot& snapshot);

} // namespace selka

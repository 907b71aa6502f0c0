#include "profile/source_selection.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "manor_client/digests.hpp"
#include "platform/json_full.hpp"
#include "platform/secret_text.hpp"
#include "platform/try.hpp"
#include "platform/utf8.hpp"

namespace selka {
namespace {

constexpr std::string_view kSourceIdPurpose = "ormin.selka.local-profile.v1";

// Where credentials, keys, dependency caches and private run state are kept.
constexpr std::array<std::string_view, 14> kRefusedNames = {
    "credentials", "credential", "secrets", "secret",      "token",        "tokens", "auth",
    "password",    "passwords",  "vault",   "orminsvault", "node_modules", "target", "private-run-state",
};

// Keys, certificates and databases.
constexpr std::array<std::string_view, 7> kRefusedEndings = {
    ".pem", ".key", ".p12", ".pfx", ".sqlite", ".sqlite3", ".db",
};

constexpr std::array<std::string_view, 5> kReadableFormats = {"md", "csv", "txt", "ics", "json"};

tl::unexpected<ProfileCode> refuse(ProfileCode code) {
    return tl::make_unexpected(code);
}

// The text's first `most` scalar values; the text is valid UTF-8.
std::string_view first_scalars(std::string_view text, std::size_t most) {
    std::size_t at = 0;
    for (std::size_t taken = 0; taken < most && utf8_decode_at(text, at); ++taken) {
    }
    return text.substr(0, at);
}

} // namespace

std::string_view source_file_name(std::string_view path) {
    while (path.ends_with('/'))
        path.remove_suffix(1);
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool is_private_name(std::string_view name) {
    const std::string lower = unicode_full_lower(name);
    if (lower.starts_with('.')) return true;
    for (std::string_view refused : kRefusedNames) {
        if (lower == refused) return true;
        if (lower.size() > refused.size() && lower.starts_with(refused) && lower[refused.size()] == '.')
            return true;
    }
    return std::any_of(kRefusedEndings.begin(), kRefusedEndings.end(),
                       [&](std::string_view ending) { return lower.ends_with(ending); });
}

ProfileResult<SelectedSource> refuse_private_path(std::string_view path) {
    if (!path.starts_with('/') || path.size() > kMostSourcePathBytes) return refuse(kPathInvalid);
    // Repeated separators name no component of their own, as everywhere on this platform.
    std::size_t at = 0;
    while (at < path.size()) {
        std::size_t end = std::min(path.find('/', at), path.size());
        const std::string_view part = path.substr(at, end - at);
        at = end + 1;
        if (part.empty()) continue;
        if (part == ".." || !is_valid_utf8(part)) return refuse(kPathInvalid);
        if (is_private_name(part) || refuse_token_like_text(part)) return refuse(kPrivateSourceRefused);
    }
    auto opened = open_selected_source(path);
    if (!opened) return refuse(source_error_code(opened.error()));
    return std::move(*opened);
}

ProfileCode source_error_code(const CustodyError& error) {
    if (error.is(kSourceNotLocal)) return kProfileSourceNotLocal;
    if (error.category() == ErrorCategory::not_found) return kProfileSourceNotFound;
    if (const auto code = error.os_code(); code && (*code == EACCES || *code == EPERM))
        return kProfileSourceAccessDenied;
    return kUnsafeSource;
}

std::optional<std::string> source_file_format(std::string_view path) {
    const std::string_view name = source_file_name(path);
    const auto dot = name.rfind('.');
    if (name == ".." || dot == std::string_view::npos || dot == 0) return std::nullopt;
    const std::string_view extension = name.substr(dot + 1);
    if (!is_valid_utf8(extension)) return std::nullopt;
    std::string lower = unicode_full_lower(extension);
    if (std::find(kReadableFormats.begin(), kReadableFormats.end(), lower) == kReadableFormats.end())
        return std::nullopt;
    return lower;
}

Json source_binding_identity(const SelectedSourceSnapshot& snapshot) {
    // The snapshot's owner digest is this user's by construction (a selected source of any
    // other owner is refused), so the uid that stands for it is this process's.
    return Json{{"dev", snapshot.volume_serial},
                {"ino", snapshot.file_index},
                {"uid", static_cast<std::uint64_t>(::geteuid())}};
}

ProfileResult<Json> select_profile_source(std::string_view path) {
    const SelectedSource source = TRY(refuse_private_path(path));
    const auto snapshot = snapshot_selected_source(source);
    if (!snapshot) return refuse(source_error_code(snapshot.error()));
    if (!snapshot->is_directory) {
        if (snapshot->size > kMostSourceFileBytes) return refuse(kProfileSourceTooLarge);
        if (!source_file_format(path)) return refuse(kFormatUnsupported);
    }
    const std::string_view name = source_file_name(path);
    if (name.empty() || !is_valid_utf8(name) || has_control_char(name)) return refuse(kPathInvalid);

    Json binding = source_binding_identity(*snapshot);
    const std::string id = json_sha256_hex(Json::array({kSourceIdPurpose, path, binding}));
    return Json{{"id", id},
                {"path", path},
                {"label", first_scalars(name, kMostSourceLabelChars)},
                {"kind", snapshot->is_directory ? "directory" : "file"},
                {"enabled", true},
                {"binding", std::move(binding)},
                {"observations", Json::array()}};
}

} // namespace selka

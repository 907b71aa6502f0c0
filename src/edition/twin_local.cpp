/*
 * Checks paths, opens directories in owner-only custody, and keeps the pin that ties the shared
 * directory to one Manor. The pin is written on first use and compared on later uses, with a file
 * lock taken before the first read. Failures of the custody and JSON calls are turned into this
 * module's own text codes.
 */
#include "edition/twin_local.hpp"

#include <chrono>

#include "manor_client/custody.hpp"
#include "platform/bytes.hpp"
#include "platform/json_full.hpp"

namespace selka {
namespace {

using namespace std::chrono_literals;

constexpr auto kAuthorityLockWait = 2s;
constexpr std::string_view kAuthorityLockName = ".authority.lock";
constexpr std::uint64_t kAuthorityPinBound = 4096;

tl::unexpected<std::string> code(std::string_view text) {
    return tl::make_unexpected(std::string(text));
}

} // namespace

tl::expected<void, std::string> require_absolute_path(std::string_view path) {
    if (!path.starts_with('/')) return code("TWIN_ABSOLUTE_PATH_REQUIRED");
    // Walks the components between slashes and compares each one whole: "/a/../b" is refused,
    // while "/a..b" passes. Stepping to end + 1 takes the position past the size after the last
    // component, which ends the loop.
    for (std::size_t at = 0; at <= path.size();) {
        std::size_t end = path.find('/', at);
        if (end == std::string_view::npos) end = path.size();
        if (path.substr(at, end - at) == "..") return code("TWIN_ABSOLUTE_PATH_REQUIRED");
        at = end + 1;
    }
    return {};
}

tl::expected<void, std::string> open_twin_private_dir(std::string_view path) {
    if (auto absolute = require_absolute_path(path); !absolute) return absolute;
    auto dir = open_custody_dir(path, true, CustodyMode::Private);
    if (!dir) return code("TWIN_MIGRATION_UNSAFE");
    // Opening is not enough: the directory must also pass the privacy check, which has a code of
    // its own.
    if (!require_private_directory(*dir)) return code("TWIN_PRIVATE_DIRECTORY_REQUIRED");
    return {};
}

tl::expected<void, std::string> pin_twin_manor_authority(std::string_view shared_dir, std::string_view url,
                                                         std::string_view manor_id,
                                                         std::string_view fingerprint) {
    auto dir = open_custody_dir(shared_dir, true, CustodyMode::Private);
    if (!dir) return code("TWIN_MIGRATION_UNSAFE");
    // Taken before the pin is read, so that two processes starting together cannot both find it
    // missing and record different bindings. The lock object stays in scope until the function
    // returns.
    auto lock = lock_custody_file(*dir, kAuthorityLockName, kAuthorityLockWait);
    if (!lock) return code("TWIN_AUTHORITY_LOCK_FAILED");

    // Both the record to write and the value to compare with, so a change to its members makes
    // pins already stored mismatch.
    Json expected = {{"fingerprint", std::string(fingerprint)},
                     {"manor_id", std::string(manor_id)},
                     {"schema", std::string(kAuthorityPinSchema)},
                     {"url", std::string(url)}};
    auto existing = read_custody_file(*dir, kAuthorityPinFile, kAuthorityPinBound);
    if (!existing) return code("TWIN_AUTHORITY_PIN_UNSAFE");
    // The outer result tells whether the read worked, the inner one whether there is a pin. Only a
    // missing pin is created; a failed read never leads to a write.
    if (!*existing) {
        std::string text = write_sorted_compact(expected);
        if (!create_custody_file(*dir, kAuthorityPinFile, as_bytes(text)))
            return code("TWIN_AUTHORITY_PIN_SAVE_FAILED");
    } else {
        auto recorded = read_json(as_text(**existing), {.duplicates = DuplicateKeys::LaterWins});
        if (!recorded) return code("TWIN_AUTHORITY_PIN_INVALID");
        // Compared as parsed JSON rather than as bytes, so spacing in the stored file does not
        // matter.
        if (!json_equal(*recorded, expected)) return code("TWIN_SHARED_AUTHORITY_MISMATCH");
    }
    // Checked on both branches, after the pin was written or matched, so success also requires
    // that the directory still verifies.
    if (!verify_custody_dir(*dir)) return code("TWIN_AUTHORITY_PIN_UNSAFE");
    return {};
}

} // namespace selka

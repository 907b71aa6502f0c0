/*
 * Works out where this edition keeps its files, opens those directories, describes the channel,
 * and gates the local Manor binding. Paths are first formed as text by resolve_twin_home, and the
 * resulting TwinLocal is then handed to open_twin_directories, which does the file work. Pinning
 * is separate: the binding is checked here, then passed to pin_twin_manor_authority, which keeps
 * the record in the shared directory.
 */
#include "edition/twin_home.hpp"
#include "platform/json_full.hpp"

#include "edition/twin_local.hpp"
#include "manor_client/custody.hpp"
#include "manor_client/digests.hpp"
#include "platform/hex.hpp"

namespace selka {
namespace {

constexpr std::size_t kMaxManorIdBytes = 256;
constexpr std::size_t kFingerprintDigits = 64;

// An empty text passes, so the caller has to check the length as well.
bool is_hex_text(std::string_view text) {
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

// Adds a slash only when the base lacks one: "/data" and "/data/" both give "/data/state" for the
// name "state".
std::string join(std::string_view base, std::string_view name) {
    std::string path(base);
    if (!path.ends_with('/')) path += '/';
    path += name;
    return path;
}

} // namespace

tl::expected<TwinLocal, std::string> resolve_twin_home(std::string app_data_dir) {
    auto local = local_app_data_dir();
    if (!local) return tl::make_unexpected(std::string("TWIN_HOME_REQUIRED"));
    std::string state_root = join(*local, "state");
    std::string cache_root = join(*local, "cache");
    // The two roots are checked along with their base, before any directory is derived from them;
    // the first path refused ends the call with its code.
    for (const std::string* path : {&app_data_dir, &*local, &state_root, &cache_root})
        if (auto absolute = require_absolute_path(*path); !absolute)
            return tl::make_unexpected(absolute.error());

    TwinLocal home;
    // With "/data" as the local folder this gives "/data/state/ormin-selka/sprig".
    home.state_dir = join(join(state_root, kProductFolderWord), kChannelWord);
    home.cache_dir = join(join(cache_root, kProductFolderWord), kChannelWord);
    home.logs_dir = join(home.state_dir, "logs");
    home.route_receipts_dir = join(home.state_dir, "route-receipts");
    home.experiments_dir = join(home.state_dir, "experiments");
    // Leaves out the channel word, unlike the state and cache directories, because the pin kept
    // here has to be found by both editions.
    home.shared_dir = join(*local, "ormin-selka/shared");
    home.records_dir = join(*local, std::string(kAppIdentifier) + "/local-records-v1");
    // Moved last, since the check above reads the parameter through a pointer.
    home.app_data_dir = std::move(app_data_dir);
    return home;
}

tl::expected<void, std::string> open_twin_directories(const TwinLocal& home) {
    // The application data and records directories are not opened here. Directories opened before
    // a failure stay as they are.
    for (const std::string* dir : {&home.state_dir, &home.cache_dir, &home.logs_dir, &home.route_receipts_dir,
                                   &home.experiments_dir, &home.shared_dir})
        if (auto opened = open_twin_private_dir(*dir); !opened) return opened;
    return {};
}

Json describe_channel_profile() {
    return Json{{"app_id", std::string(kAppIdentifier)}, {"authority_writer", "EXISTING_LOCAL_MANOR"},
                {"channel", std::string(kChannelWord)},  {"product_tier", std::string(kChannelWord)},
                {"starts_authority_service", false},     {"xel_cloud_enabled", false},
                {"xel_default_mode", "SHADOW"}};
}

std::string pinned_key_fingerprint(std::string_view key_text) {
    return wire_sha256_hex(key_text);
}

tl::expected<void, std::string> pin_local_manor_authority(std::string_view shared_dir,
                                                          std::string_view address, std::string_view manor_id,
                                                          std::string_view fingerprint) {
    // The comparison is exact, so the same address with a trailing slash is refused.
    if (address != kLocalManorAddress) return tl::make_unexpected(std::string("TWIN_LOCAL_MANOR_REQUIRED"));
    // Both letter cases pass as hex, and the fingerprint goes to the pin as given, without case
    // folding.
    if (manor_id.empty() || manor_id.size() > kMaxManorIdBytes || fingerprint.size() != kFingerprintDigits ||
        !is_hex_text(fingerprint))
        return tl::make_unexpected(std::string("TWIN_MANOR_IDENTITY_REQUIRED"));
    return pin_twin_manor_authority(shared_dir, address, manor_id, fingerprint);
}

std::string ubuntu_desktop_text() {
    return "ubuntu-desktop";
}

} // namespace selka

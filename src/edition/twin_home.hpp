#pragma once

// This edition's local footprint: its directories, its channel profile, and the rule
// for the local Manor binding that start-up and pairing share.

#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "platform/json.hpp"

namespace selka {

inline constexpr std::string_view kChannelWord = "sprig";
inline constexpr std::string_view kProductFolderWord = "ormin-selka";
inline constexpr std::string_view kAppIdentifier = "org.ormin.selka.sprig";
inline constexpr std::string_view kLocalManorAddress = "http://127.0.0.1:7433";

// The edition directories, in their fixed order.
struct TwinLocal {
    static constexpr std::string_view kManagedName = "ormin_selka::TwinLocal";
    std::string app_data_dir;
    std::string state_dir;
    std::string cache_dir;
    std::string logs_dir;
    std::string route_receipts_dir;
    std::string experiments_dir;
    std::string shared_dir;
    std::string records_dir;
};

// Forms the eight paths from the application data directory and the local data folder;
// touches no file. "TWIN_HOME_REQUIRED", "TWIN_ABSOLUTE_PATH_REQUIRED".
tl::expected<TwinLocal, std::string> resolve_twin_home(std::string app_data_dir);

// Opens the six working directories owner-only, in order, stopping at the first error.
tl::expected<void, std::string> open_twin_directories(const TwinLocal& home);

Json describe_channel_profile();

// SHA-256 of the text exactly as stored, in 64 lower-case hex digits.
std::string pinned_key_fingerprint(std::string_view key_text);

// Accepts only the local Manor address, an id of 1..256 bytes and a 64-hex fingerprint,
// then pins it: "TWIN_LOCAL_MANOR_REQUIRED", "TWIN_MANOR_IDENTITY_REQUIRED", or the pin's code.
tl::expected<void, std::string> pin_local_manor_authority(std::string_view shared_dir,
                                                          std::string_view address, std::string_view manor_id,
                                                          std::string_view fingerprint);

// The device label of last resort.
std::string ubuntu_desktop_text();

} // namespace selka

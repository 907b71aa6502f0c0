#pragma once

// A whole profile state around a profile that a refresh built from one file: the
// permission given and one source that observed the file, so that validation can match
// every fact's provenance to what was read.

#include <cstdint>
#include <string_view>

#include "platform/json_full.hpp"
#include "profile/profile_state.hpp"

namespace selka::test {

inline Json observed_profile_state(const Json& profile, std::string_view source_id,
                                   std::string_view file_sha256, std::string_view file_ref,
                                   std::string_view parser, std::uint64_t observed_at) {
    const Json observation = {
        {"sha256", file_sha256}, {"record_ref", file_ref}, {"parser", parser}, {"observed_at", observed_at}};
    Json state = initial_profile_state();
    state["permission"] = "ALLOW";
    state["profile"] = profile;
    state["sources"] = Json::array({Json{{"id", source_id},
                                         {"path", "/home/owner/notes"},
                                         {"label", "Notes"},
                                         {"kind", "directory"},
                                         {"enabled", true},
                                         {"binding", {{"dev", 1}, {"ino", 2}, {"uid", 3}}},
                                         {"observations", Json::array({observation})}}});
    return state;
}

} // namespace selka::test

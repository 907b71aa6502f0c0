/*
 * Checks an object's member names against a list in up to two passes, returning at the first
 * fault.
 */
#include "platform/json_members.hpp"

#include <algorithm>

#include "platform/json_full.hpp"

namespace selka {

std::optional<MemberSetFault> check_member_set(const Json& value, std::span<const std::string_view> names,
                                               bool all_required) {
    if (!value.is_object()) return MemberSetFault::NotAnObject;
    for (const auto& member : value.items()) {
        if (std::find(names.begin(), names.end(), member.key()) == names.end()) {
            return MemberSetFault::UnknownOrMissing;
        }
    }
    if (!all_required) return std::nullopt;
    // Names {a, b} with value {"a":1} pass the loop above and fail here on b.
    for (const std::string_view name : names) {
        if (value.find(name) == value.end()) return MemberSetFault::UnknownOrMissing;
    }
    return std::nullopt;
}

} // namespace selka

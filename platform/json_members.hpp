#pragma once

// The exact-member-set test that tagged requests and stored records share: the value
// must be an object, every member must be a known name and, where all are required,
// every name must be present.

#include <optional>
#include <span>
#include <string_view>

#include "platform/json.hpp"

namespace selka {

enum class MemberSetFault {
    NotAnObject,
    UnknownOrMissing, // a member not among the names, or a required name missing
};

// Nothing when the value keeps the rule. Members are tested in the object's (byte)
// order, then the names in the order given.
std::optional<MemberSetFault> check_member_set(const Json& value, std::span<const std::string_view> names,
                                               bool all_required);

} // namespace selka

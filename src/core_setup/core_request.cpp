/*
 * Turns the JSON argument of a setup request into one typed alternative of CoreRequest, or into a
 * refusal. The action word is read first and separated from the rest; its position in the word
 * table then selects the field list against which the remaining members are matched. The matched
 * values come back as pointers in field-list order, so the final switch picks them by index. Word
 * table, enum, field lists and switch therefore have to change together.
 */
#include "core_setup/core_request.hpp"

#include <array>
#include <span>
#include <string_view>

#include "core_setup/record_fields.hpp"
#include "platform/json_full.hpp"
#include "platform/try.hpp"

namespace selka {
namespace {

using core_fields::FieldSpec;
using core_fields::Read;
using core_fields::refuse;
using core_fields::WordForms;

// The index of a word is the action's number in everything below, so a new word needs its
// enumerator at the same position.
constexpr std::array<std::string_view, 9> kActionWords{
    "status",   "check_machine",   "refresh_machine",   "configure_array", "accept_disclosures",
    "complete", "prepare_bundled", "preview_additions", "review_additions"};

// Positions of the action words, which are also the alternatives of CoreRequest.
enum Action : std::size_t {
    kStatus,
    kCheckMachine,
    kRefreshMachine,
    kConfigureArray,
    kAcceptDisclosures,
    kComplete,
    kPrepareBundled,
    kPreviewAdditions,
    kReviewAdditions,
};

// With no fields listed, record_fields refuses any extra member or element, so these actions
// accept nothing besides their word.
constexpr std::array<FieldSpec, 0> kNoFields{};
// The order fixes both the array form and the indexes used in read_core_request: mode is f[0],
// devices is f[1].
constexpr std::array<FieldSpec, 2> kConfigureArrayFields{{{"mode"}, {"devices"}}};
constexpr std::array<FieldSpec, 1> kAcceptDisclosuresFields{{{"acknowledged"}}};
constexpr std::array<FieldSpec, 2> kReviewAdditionsFields{{{"acknowledged"}, {"reviewed"}}};

std::span<const FieldSpec> fields_of(std::size_t action) {
    switch (action) {
    case kConfigureArray:
        return kConfigureArrayFields;
    case kAcceptDisclosures:
        return kAcceptDisclosuresFields;
    case kReviewAdditions:
        return kReviewAdditionsFields;
    default:
        return kNoFields;
    }
}

Read<std::size_t> read_action(const Json& word) {
    if (!word.is_string()) return refuse("the action must be a word");
    for (std::size_t i = 0; i < kActionWords.size(); ++i) {
        if (kActionWords[i] == word.get_ref<const std::string&>()) return i;
    }
    return refuse("unknown action");
}

// The action and the members that are not the action, in the same form as given
// (object members by name, array elements by position).
struct SplitRequest {
    std::size_t action = 0;
    Json fields;
};

Read<SplitRequest> split_request(const Json& value) {
    if (value.is_object()) {
        auto action = value.find("action");
        if (action == value.end()) return refuse("no action");
        // The value is copied so that the action can be erased from the copy; left in, it would be
        // refused later as an unknown member.
        SplitRequest split{TRY(read_action(*action)), value};
        split.fields.erase("action");
        return split;
    }
    if (value.is_array()) {
        if (value.empty()) return refuse("empty request");
        SplitRequest split{TRY(read_action(value.front())), Json::array()};
        // Element 0 is the word itself: ["accept_disclosures", true] leaves [true], and ["status"]
        // leaves an empty array, which suits an action without fields.
        for (std::size_t i = 1; i < value.size(); ++i)
            split.fields.push_back(value[i]);
        return split;
    }
    return refuse("a request must be an object or an array");
}

Read<std::vector<Device>> read_devices(const Json* value) {
    // A null pointer means the member was left out of the object form. An empty array passes and
    // gives no devices.
    if (value == nullptr || !value->is_array()) return refuse("devices must be an array");
    std::vector<Device> devices;
    for (const Json& element : *value)
        devices.push_back(TRY(read_device(element, true)));
    return devices;
}

Read<std::vector<JsonBox>> read_reviewed(const Json* value) {
    if (value == nullptr || !value->is_array()) return refuse("reviewed must be an array");
    std::vector<JsonBox> reviewed;
    for (const Json& element : *value)
        reviewed.emplace_back(element);
    return reviewed;
}

} // namespace

tl::expected<CoreRequest, RecordRefusal> read_core_request(const Json& value) {
    SplitRequest split = TRY(split_request(value));
    // The pointers in f lead into split.fields, so split has to stay alive and unchanged until the
    // switch has used them.
    auto f = TRY(core_fields::record_fields(split.fields, fields_of(split.action)));
    switch (split.action) {
    case kStatus:
        return core_request::Status{};
    case kCheckMachine:
        return core_request::CheckMachine{};
    case kRefreshMachine:
        return core_request::RefreshMachine{};
    case kConfigureArray: {
        core_request::ConfigureArray configure;
        configure.mode = TRY(core_fields::read_enum<ArrayMode>(f[0], kArrayModeWords, WordForms::Request));
        configure.devices = TRY(read_devices(f[1]));
        return configure;
    }
    case kAcceptDisclosures:
        return core_request::AcceptDisclosures{TRY(core_fields::required_bool(f[0]))};
    case kComplete:
        return core_request::Complete{};
    case kPrepareBundled:
        return core_request::PrepareBundled{};
    case kPreviewAdditions:
        return core_request::PreviewAdditions{};
    // Only kReviewAdditions arrives here: read_action yields 0 to 8, and the other eight have
    // their own case.
    default: {
        core_request::ReviewAdditions review;
        review.acknowledged = TRY(core_fields::required_bool(f[0]));
        review.reviewed = TRY(read_reviewed(f[1]));
        return review;
    }
    }
}

} // namespace selka

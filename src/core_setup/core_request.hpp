#pragma once

// The request of `selka_core_request`: one of nine actions with exactly its fields,
// read strictly from the parsed `request` argument. It judges shape and kinds only;
// whether the phase allows the step is the dispatcher's question.

#include <cstddef>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "core_setup/core_records.hpp"
#include "platform/json.hpp"

namespace selka {

// The longest request, as compact JSON text, that is read at all.
inline constexpr std::size_t kCoreRequestBound = 32'768;

namespace core_request {
struct Status {};
struct CheckMachine {};
struct RefreshMachine {};
struct ConfigureArray {
    ArrayMode mode = ArrayMode::LocalOnly;
    std::vector<Device> devices;
};
struct AcceptDisclosures {
    bool acknowledged = false;
};
struct Complete {};
struct PrepareBundled {};
struct PreviewAdditions {};
struct ReviewAdditions {
    bool acknowledged = false;
    std::vector<JsonBox> reviewed; // any JSON values, in the order given
};
} // namespace core_request

// The alternatives in the order of the action words.
using CoreRequest =
    std::variant<core_request::Status, core_request::CheckMachine, core_request::RefreshMachine,
                 core_request::ConfigureArray, core_request::AcceptDisclosures, core_request::Complete,
                 core_request::PrepareBundled, core_request::PreviewAdditions, core_request::ReviewAdditions>;

// An object {"action": word, fields...} or an array [word, fields...]; words of `mode`
// and `kind` also as {"WORD": null} or {"WORD": {}}; devices as objects or arrays.
tl::expected<CoreRequest, RecordRefusal> read_core_request(const Json& value);

} // namespace selka

#pragma once
// What the outgoing mail tests share: the service's outgoing-owner binding and a request
// authority whose owner-window guard the test scripts.

#include "outgoing/delivery_request.hpp"
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace selka::test {

inline constexpr std::string_view kOutgoingOwnerBinding =
    "ORMIN.SELKA/LOCAL_GMAIL/outgoing-owner/v1|sprig|dev-0123456789abcdef";

// A request authority whose guard passes until `refusal` is set, then answers it.
struct ScriptedOwner {
    std::shared_ptr<std::optional<std::string>> refusal = std::make_shared<std::optional<std::string>>();
    std::shared_ptr<const outgoing::RequestAuthority> authority(std::string label = "main-w0-s0") const {
        return std::make_shared<const outgoing::RequestAuthority>(outgoing::RequestAuthority{
            std::move(label), [refusal = refusal]() -> tl::expected<void, std::string> {
                if (*refusal) return tl::make_unexpected(**refusal);
                return {};
            }});
    }
};

} // namespace selka::test

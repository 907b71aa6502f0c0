#pragma once

// The transport every request to the mail provider goes through, kept as managed state:
// the setup step registers the production libcurl transport; tests register a routed
// one before it, and the first registered stays.

#include <memory>
#include <string_view>

#include "platform/http_client.hpp"

namespace selka {

struct MailProviderTransport {
    static constexpr std::string_view kManagedName = "ormin_selka::MailProviderTransport";
    std::shared_ptr<HttpTransport> transport;
};

} // namespace selka

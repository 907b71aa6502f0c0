#pragma once

// The routing that sends every host of the mail provider to a stand-in on
// 127.0.0.1:<port>, trusting the stand-in's CA; any other host is refused before a
// socket opens. Shared by the mail tests' peer and the browser harness's bridge.

#include <cstdint>
#include <string>
#include <vector>

#include "mail/google_provider.hpp"
#include "platform/http_test_routing.hpp"

namespace selka::test {

inline HttpTestRouting provider_routing(std::uint16_t port, std::string ca_file) {
    std::vector<std::string> more(google::kProviderHosts.begin() + 1, google::kProviderHosts.end());
    return {.ca_file = std::move(ca_file),
            .host = std::string(google::kProviderHosts[0]),
            .port = port,
            .more_hosts = std::move(more),
            .only_routed_hosts = true};
}

} // namespace selka::test

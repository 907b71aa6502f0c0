#pragma once

// A libcurl transport for tests and test builds only: it trusts the certificates of one
// CA file instead of the system store and connects to 127.0.0.1:<port> whenever a
// request names `host` (on port 443), while the request keeps its host name for the
// Host header, SNI and the certificate's name check. Everything else is the production
// transport: verification stays on, no redirect is followed. The shipped programs do
// not link the library that holds it.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/http_client.hpp"

namespace selka {

struct HttpTestRouting {
    std::string ca_file; // PEM certificates to trust, replacing the system store
    std::string host;    // the host name whose connections go to loopback
    std::uint16_t port = 0;
    std::vector<std::string> more_hosts{}; // further names sent to the same port
    // Refuses, before any socket, a request for a host that is not routed: a peer the
    // test did not stand in for is never reached.
    bool only_routed_hosts = false;
};

std::shared_ptr<HttpTransport> make_routed_curl_transport(HttpTestRouting routing);

} // namespace selka

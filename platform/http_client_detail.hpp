#pragma once

// The libcurl exchange behind the transports of platform/http_client. Only the
// transports themselves call it: the production one with no tuning, the test routing
// (platform/http_test_routing, linked by tests alone) with its trust file and address
// mapping.

#include <functional>

#include <tl/expected.hpp>

#include "platform/http_client.hpp"

namespace selka::detail {

// Called with the prepared CURL handle just before the transfer; false refuses it.
using CurlTuning = std::function<bool(void* easy)>;

tl::expected<HttpResponse, HttpFailure> curl_exchange(const HttpRequest& request, const CurlTuning* tuning);

} // namespace selka::detail

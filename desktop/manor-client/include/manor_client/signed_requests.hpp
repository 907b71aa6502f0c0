#pragma once

// Every exchange with the Manor's desktop API: the hello challenge that proves the
// Manor holds the key it names (and, once pinned, the pinned one), and the
// device-signed request that runs a fresh hello first, every time.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "manor_client/errors.hpp"
#include "manor_client/identity.hpp"
#include "platform/http_client.hpp"
#include "platform/json.hpp"

namespace selka {

inline constexpr std::string_view kDesktopApiPrefix = "/desktop/v1";
inline constexpr std::uint64_t kManorReplyBound = 16 * 1024 * 1024;
inline constexpr std::uint64_t kErrorBodyTextBound = 10 * 1024 * 1024;

struct ManorHello {
    std::string manor_id;
    std::string key_text; // exactly as presented
    std::string fingerprint;
};

struct SignedHeaders {
    std::string device_id;
    std::string ts;
    std::string sig;
};

// https to any host; http only to 127.0.0.1; no credentials, query, fragment or path
// but "/". REFUSED "ROUTE_CLOSED_INVALID_MANOR_URL" or
// "ROUTE_CLOSED_INSECURE_TRANSPORT: remote Manor requires HTTPS".
tl::expected<void, ManorError> check_manor_url(std::string_view url);

// The base every request URL starts from: the accepted address as the URL parser
// serialises it ("scheme://host[:port]", no trailing "/"), never the text as typed,
// which the transport could read differently.
tl::expected<std::string, ManorError> manor_base_url(std::string_view url);

// The stored base without trailing "/", then "/desktop/v1", then the path.
tl::expected<std::string, ManorError> manor_request_url(const ManorClient& client, std::string_view path);

tl::expected<ManorHello, ManorError> verify_manor_hello(const ManorClient& client, std::string_view url);

SignedHeaders sign_request(const ManorClient& client, std::string_view method, std::string_view path,
                           std::string_view body);

// A caller's own condition for going on with a request; its error ends the request.
using RequestCheckpoint = std::function<tl::expected<void, ManorError>()>;

// Reply JSON, or the error. A 401 "REVOKED" marks the record revoked, drops the
// credential and saves; every later call answers REVOKED without traffic. A
// `checkpoint` is consulted after the hello, before the body is signed, and again
// once the request is built, just before it is sent: its error leaves it unsent.
tl::expected<Json, ManorError> send_signed_request(ManorClient& client, std::string_view method,
                                                   std::string_view path, const std::optional<Json>& body,
                                                   const RequestCheckpoint& checkpoint = {});

ManorError classify_auth_error(std::string_view code);

// MANOR_OFFLINE with the transport's description, or REFUSED "<status> <body text>": the
// status in three digits, the body as bound_manor_text gives it, and no body text at all
// when the body passed kErrorBodyTextBound.
ManorError map_transport_error(const tl::expected<HttpResponse, HttpFailure>& outcome);

std::int64_t unix_now_secs();

// Sends one request through the client's transport; a transport failure or a status of
// 400 or more comes back as the mapped error, anything else as the reply.
tl::expected<HttpResponse, ManorError> manor_exchange(const ManorClient& client, HttpRequest request);

// The reply body of a successful exchange as JSON, or PROTOCOL with the reader's text.
tl::expected<Json, ManorError> read_reply_json(const HttpResponse& response);

// The URL without every trailing "/".
std::string_view trim_trailing_slashes(std::string_view url) noexcept;

// Ids the Manor or the page supply go into request paths only from this set: letters,
// digits, ".", "_", ":", "-", 1 to 256 bytes, and never "." or "..".
bool is_safe_path_id(std::string_view id) noexcept;

} // namespace selka

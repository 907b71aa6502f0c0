#pragma once

// The provider's token endpoint and profile call: one HTTPS request each, through the
// transport the client was given, with a short time budget, no redirect and a byte
// bound, and a strict reading of the answer. Every failure is one of a few fixed
// sentences; tokens and answer bodies are wiped when they are dropped.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "platform/http_client.hpp"
#include "platform/json.hpp"

namespace selka {

struct GoogleClientRegistration;

inline constexpr std::string_view kGoogleAccessCheckConnection =
    "Google account access could not be completed. Check your connection, or reconnect the account.";
inline constexpr std::string_view kGoogleAccessReconnect =
    "Google account access could not be completed. Reconnect the account.";
inline constexpr std::string_view kGoogleDataUnreadable = "Google account data could not be read.";
inline constexpr std::string_view kGoogleDataTooLarge = "Google returned too much account data.";
inline constexpr std::string_view kGoogleResponseUnsupported =
    "Google returned an unsupported account response.";
inline constexpr std::string_view kGoogleTokenUnusable =
    "Google did not return a usable Gmail read and send connection. Try reconnecting.";
inline constexpr std::string_view kGoogleAccountUnidentified =
    "Google did not identify the selected Gmail account.";

inline constexpr std::size_t kTokenAnswerBound = 32'768;
inline constexpr std::size_t kProfileAnswerBound = 16'384;

// The time budget of every request to the provider. The read and write limits are
// the transport's low-speed limit: a transfer that moves nothing for that long ends.
struct GoogleRequestLimits {
    std::chrono::milliseconds connect{5'000};
    std::chrono::seconds read_write{8};
    std::chrono::milliseconds whole{15'000};
};

// The result of a code exchange or a refresh. Both tokens are wiped when dropped.
struct TokenResponse {
    std::string access_token;
    std::optional<std::string> refresh_token;

    TokenResponse() = default;
    TokenResponse(TokenResponse&&) noexcept = default;
    TokenResponse& operator=(TokenResponse&& other) noexcept;
    TokenResponse(const TokenResponse&) = delete;
    TokenResponse& operator=(const TokenResponse&) = delete;
    ~TokenResponse();

private:
    void wipe() noexcept;
};

// Why a refresh failed: the sentence for the page, and whether the token endpoint
// answered with a refusal (400 or 401: a grant revoked, expired or not this client's, or
// a client it does not know) rather than failing on the way. A refused grant does not
// come back by trying again; the account needs reconnecting.
struct RefreshFailure {
    std::string text;
    bool grant_refused = false;
};

// A request to the provider with the limits, https only, no redirect, the reply read up
// to `bound` bytes into a buffer reserved up front.
HttpRequest google_request(std::string method, std::string url, std::size_t bound,
                           const GoogleRequestLimits& limits);

// Sends `request` with "Authorization: Bearer <token>" added last; the header's copy of
// the token is wiped once the exchange is over.
tl::expected<HttpResponse, HttpFailure> send_with_bearer(HttpTransport& transport, HttpRequest& request,
                                                         std::string_view access_token);

// The answer of one request as JSON, or the sentence of the first failing step: no
// reply or a status of 400 and above; another status than 200; a body that broke off;
// a body over `bound`; a body that is not JSON. The body is wiped on every path.
tl::expected<Json, std::string> read_google_json_response(tl::expected<HttpResponse, HttpFailure> outcome,
                                                          std::size_t bound);

// Exactly two space-separated pieces (empty pieces ignored): the read scope and the send
// scope, in either order.
bool has_both_gmail_scopes(std::string_view scope);

// The tokens of a token endpoint answer, checked strictly; kGoogleTokenUnusable for
// anything else. The value's own copies of the tokens are wiped.
tl::expected<TokenResponse, std::string> parse_token_response(Json value, bool refresh_token_required);

// The provider's calls, each a fresh request through `transport`.
class GoogleClient {
public:
    explicit GoogleClient(std::shared_ptr<HttpTransport> transport, GoogleRequestLimits limits = {})
        : transport_(std::move(transport)), limits_(limits) {}

    tl::expected<TokenResponse, std::string> exchange_code(const GoogleClientRegistration& registration,
                                                           std::string_view code, std::string_view verifier,
                                                           std::string_view redirect_uri) const;
    tl::expected<TokenResponse, RefreshFailure>
    refresh_access_token(const GoogleClientRegistration& registration, std::string_view refresh_token) const;
    // The address the token opens, through normalize_gmail_address.
    tl::expected<std::string, std::string> fetch_profile(std::string_view access_token) const;

private:
    tl::expected<TokenResponse, RefreshFailure> post_token_form(std::string body,
                                                                bool refresh_token_required) const;

    std::shared_ptr<HttpTransport> transport_;
    GoogleRequestLimits limits_;
};

} // namespace selka

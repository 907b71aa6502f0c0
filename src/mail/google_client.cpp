/*
 * Sends token and profile requests to the provider and turns each answer into a checked value or a
 * fixed failure text. A call builds its request with the shared limits, sends it through the
 * transport and hands the outcome to one reader, which judges status, size and JSON before the
 * token or profile code looks at a member. Tokens are wiped from the request, the response body
 * and the parsed JSON once they have been used, and a TokenResponse wipes its own when it ends.
 */
#include "mail/google_client.hpp"

#include <utility>
#include <vector>

#include "mail/gmail_address.hpp"
#include "mail/google_provider.hpp"
#include "mail/google_registration.hpp"
#include "platform/crypto.hpp"
#include "platform/json_full.hpp"
#include "platform/url.hpp"
#include "platform/utf8.hpp"

namespace selka {
namespace {

constexpr long kHttpOk = 200;
constexpr long kHttpFirstError = 400;
// Equal to kHttpFirstError in value but used for another question: that one picks the failure
// text, while this and 401 mark a token request as refused.
constexpr long kHttpBadRequest = 400;
constexpr long kHttpUnauthorized = 401;
constexpr std::size_t kTokenMaxBytes = 8192;
constexpr std::uint64_t kExpiresInMax = 86'400;
constexpr std::string_view kBearer = "bearer";

// Bytes 33 to 126 leave out the space, control characters and everything beyond ASCII. A token
// goes into a header line as it stands, where a line break would end the header early.
bool is_printable_ascii_token(std::string_view token) {
    if (token.empty() || token.size() > kTokenMaxBytes) return false;
    for (char c : token) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 33 || byte > 126) return false;
    }
    return true;
}

// Letter case is ignored, so "Bearer" and "BEARER" both pass.
bool is_bearer(std::string_view type) {
    return type.size() == kBearer.size() && ascii_lower(type) == kBearer;
}

// Wipes the value's copies of the tokens: the value is consumed.
void wipe_token_members(Json& value) {
    if (!value.is_object()) return;
    for (const char* name : {"access_token", "refresh_token"}) {
        auto member = value.find(name);
        if (member != value.end() && member->is_string()) wipe_text_storage(member->get_ref<std::string&>());
    }
}

// With `refresh_token_required` set, as for a code exchange, the answer must hold a refresh token
// and a scope. Without it both may be missing, but if present they are checked just as strictly.
tl::expected<TokenResponse, std::string> read_token_response(const Json& value, bool refresh_token_required) {
    // The tokens live in the result from the moment they are taken, so a refusal below
    // wipes them on the way out.
    TokenResponse taken;
    // One text serves all refusals, so the caller cannot tell which member was at fault.
    const auto refuse = tl::make_unexpected(std::string(kGoogleTokenUnusable));
    if (!value.is_object()) return refuse;
    const Json* access = find_member(value, "access_token");
    if (access == nullptr || !access->is_string()) return refuse;
    // Copied straight into the result: no temporary holds a token unwiped.
    taken.access_token.assign(access->get_ref<const std::string&>());
    if (const Json* refresh = find_member(value, "refresh_token"); refresh != nullptr) {
        if (!refresh->is_string()) return refuse;
        taken.refresh_token.emplace(refresh->get_ref<const std::string&>());
    }
    if (!is_printable_ascii_token(taken.access_token)) return refuse;
    if (taken.refresh_token && !is_printable_ascii_token(*taken.refresh_token)) return refuse;
    if (refresh_token_required && !taken.refresh_token) return refuse;
    const std::string* type = string_member(value, "token_type");
    if (type == nullptr || !is_bearer(*type)) return refuse;
    const Json* expires = find_member(value, "expires_in");
    // Only an unsigned JSON integer passes: 3600 is accepted, while "3600", 3600.0 and -1 are
    // refused.
    if (expires == nullptr || !expires->is_number_unsigned()) return refuse;
    // The lifetime must lie between 1 and 86,400 seconds. It is only checked here and not copied
    // into the result.
    if (const auto seconds = expires->get<std::uint64_t>(); seconds < 1 || seconds > kExpiresInMax)
        return refuse;
    const Json* scope = find_member(value, "scope");
    if (refresh_token_required && scope == nullptr) return refuse;
    if (scope != nullptr &&
        (!scope->is_string() || !has_both_gmail_scopes(scope->get_ref<const std::string&>())))
        return refuse;
    return taken;
}

} // namespace

// The old tokens are wiped before the move, since a string assignment may release or reuse its
// buffer without clearing it. The self-assignment test is needed because that wipe would otherwise
// destroy the very tokens being assigned.
TokenResponse& TokenResponse::operator=(TokenResponse&& other) noexcept {
    if (this != &other) {
        wipe();
        access_token = std::move(other.access_token);
        refresh_token = std::move(other.refresh_token);
    }
    return *this;
}

TokenResponse::~TokenResponse() {
    wipe();
}

void TokenResponse::wipe() noexcept {
    wipe_text_storage(access_token);
    if (refresh_token) wipe_text_storage(*refresh_token);
    // Reset after the wipe, so the object then reads as having no refresh token, not an
    // overwritten one.
    refresh_token.reset();
}

// `bound` limits what the transport collects. Callers give the same constant to
// read_google_json_response, and the two have to be changed together.
HttpRequest google_request(std::string method, std::string url, std::size_t bound,
                           const GoogleRequestLimits& limits) {
    HttpRequest request;
    request.method = std::move(method);
    request.url = std::move(url);
    request.connect_timeout = limits.connect;
    request.total_timeout = limits.whole;
    request.low_speed_time = limits.read_write;
    request.max_body_bytes = bound;
    request.reserve_body = true;
    request.report_broken_body = true;
    // These requests carry tokens in the body or a header, so plain HTTP is ruled out here for all
    // callers.
    request.https_only = true;
    return request;
}

// Adds a header to the caller's request and leaves the entry there with its value wiped, so each
// send needs a newly built request.
tl::expected<HttpResponse, HttpFailure> send_with_bearer(HttpTransport& transport, HttpRequest& request,
                                                         std::string_view access_token) {
    constexpr std::string_view kBearerPrefix = "Bearer ";
    auto& header = request.headers.emplace_back("Authorization", std::string());
    // Reserving the full length keeps the appends from reallocating, which would leave part of the
    // token in a freed buffer.
    header.second.reserve(kBearerPrefix.size() + access_token.size());
    header.second.append(kBearerPrefix).append(access_token);
    auto outcome = transport.send(request);
    wipe_text_storage(request.headers.back().second);
    return outcome;
}

tl::expected<Json, std::string> read_google_json_response(tl::expected<HttpResponse, HttpFailure> outcome,
                                                          std::size_t bound) {
    if (!outcome) return tl::make_unexpected(std::string(kGoogleAccessCheckConnection));
    HttpResponse& response = *outcome;
    // The destructor wipes the body on each way out, refusals included. It refers to the body
    // inside `outcome`, a by-value parameter that outlives this local.
    struct WipeBody {
        std::string& body;
        ~WipeBody() { wipe_text_storage(body); }
    } wipe_body{response.body};
    // The order of the two status tests decides the text: 503 asks to check the connection, while
    // a status below 400 other than 200, such as 204 or 302, asks to reconnect.
    if (response.status >= kHttpFirstError)
        return tl::make_unexpected(std::string(kGoogleAccessCheckConnection));
    if (response.status != kHttpOk) return tl::make_unexpected(std::string(kGoogleAccessReconnect));
    if (response.body_broken) return tl::make_unexpected(std::string(kGoogleDataUnreadable));
    // The body is measured here as well, so the bound holds even if the transport did not flag the
    // excess.
    if (response.body_over_bound || response.body.size() > bound)
        return tl::make_unexpected(std::string(kGoogleDataTooLarge));
    auto value = read_json(response.body);
    if (!value) return tl::make_unexpected(std::string(kGoogleResponseUnsupported));
    return std::move(*value);
}

bool has_both_gmail_scopes(std::string_view scope) {
    std::vector<std::string_view> pieces;
    // Empty pieces are dropped, so doubled, leading or trailing spaces do no harm: "a  b" yields
    // "a", "" and "b", of which two are kept.
    while (!scope.empty()) {
        const std::size_t space = scope.find(' ');
        const std::string_view piece = scope.substr(0, space);
        scope = space == std::string_view::npos ? std::string_view() : scope.substr(space + 1);
        if (!piece.empty()) pieces.push_back(piece);
    }
    // Exactly the two scopes must be granted, in either order. One alone, one given twice or a
    // third beside them is refused.
    if (pieces.size() != 2) return false;
    return (pieces[0] == google::kGmailReadScope && pieces[1] == google::kGmailSendScope) ||
           (pieces[0] == google::kGmailSendScope && pieces[1] == google::kGmailReadScope);
}

// Takes the value over so that its token texts are wiped whether the answer is accepted or not.
// Callers should move their value in, because a copy left with them would keep the tokens.
tl::expected<TokenResponse, std::string> parse_token_response(Json value, bool refresh_token_required) {
    auto tokens = read_token_response(value, refresh_token_required);
    wipe_token_members(value);
    return tokens;
}

tl::expected<TokenResponse, std::string>
GoogleClient::exchange_code(const GoogleClientRegistration& registration, std::string_view code,
                            std::string_view verifier, std::string_view redirect_uri) const {
    // The pairs hold views, so the registration and the arguments must stay alive until the form
    // is encoded below.
    std::vector<std::pair<std::string_view, std::string_view>> pairs{{"grant_type", "authorization_code"},
                                                                     {"client_id", registration.client_id},
                                                                     {"code", code},
                                                                     {"code_verifier", verifier},
                                                                     {"redirect_uri", redirect_uri}};
    if (registration.client_secret) pairs.emplace_back("client_secret", *registration.client_secret);
    auto tokens = post_token_form(form_urlencode_pairs(pairs), true);
    // Only the text goes on; the mark that the provider refused matters to refreshes alone.
    if (!tokens) return tl::make_unexpected(std::move(tokens.error().text));
    return std::move(*tokens);
}

tl::expected<TokenResponse, RefreshFailure>
GoogleClient::refresh_access_token(const GoogleClientRegistration& registration,
                                   std::string_view refresh_token) const {
    std::vector<std::pair<std::string_view, std::string_view>> pairs{{"grant_type", "refresh_token"},
                                                                     {"client_id", registration.client_id},
                                                                     {"refresh_token", refresh_token}};
    if (registration.client_secret) pairs.emplace_back("client_secret", *registration.client_secret);
    // The answer may leave out a refresh token; the result then has none, and the token passed in
    // remains the one to use.
    return post_token_form(form_urlencode_pairs(pairs), false);
}

tl::expected<TokenResponse, RefreshFailure> GoogleClient::post_token_form(std::string body,
                                                                          bool refresh_token_required) const {
    HttpRequest request =
        google_request("POST", std::string(google::kTokenEndpoint), kTokenAnswerBound, limits_);
    request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    request.body = std::move(body);
    request.has_body = true;
    auto outcome = transport_->send(request);
    // The form holds the code or the refresh token, and perhaps the client secret, so it is wiped
    // before the outcome is judged.
    wipe_text_storage(request.body);
    // Worked out before `outcome` is moved from below. Only a received 400 or 401 counts as
    // refused; a 500 or a lost connection does not, so callers can tell a rejected token from
    // passing trouble.
    const bool refused =
        outcome && (outcome->status == kHttpBadRequest || outcome->status == kHttpUnauthorized);
    auto value = read_google_json_response(std::move(outcome), kTokenAnswerBound);
    if (!value) return tl::make_unexpected(RefreshFailure{std::move(value.error()), refused});
    auto tokens = parse_token_response(std::move(*value), refresh_token_required);
    // An answer with status 200 but unusable members is a failure without being a refusal.
    if (!tokens) return tl::make_unexpected(RefreshFailure{std::move(tokens.error()), false});
    return std::move(*tokens);
}

tl::expected<std::string, std::string> GoogleClient::fetch_profile(std::string_view access_token) const {
    HttpRequest request =
        google_request("GET", std::string(google::kGmailApiBase) + std::string(google::kProfilePath),
                       kProfileAnswerBound, limits_);
    auto outcome = send_with_bearer(*transport_, request, access_token);
    auto value = read_google_json_response(std::move(outcome), kProfileAnswerBound);
    if (!value) return tl::make_unexpected(value.error());
    const std::string* address = string_member(*value, "emailAddress");
    if (address == nullptr) return tl::make_unexpected(std::string(kGoogleAccountUnidentified));
    // check_saved_accounts accepts only normalised addresses, so the address is brought into that
    // form here. A failure of the normaliser goes to the caller unchanged.
    return normalize_gmail_address(*address);
}

} // namespace selka

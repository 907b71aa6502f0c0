/*
 * Makes random tokens and the PKCE challenge, builds the consent address, and hands an address to
 * the browser's opener once it has been parsed again and each query pair tested. Building and
 * checking share the constants below, so a changed fixed value moves on both sides. A new query
 * key has to be added to the pair list, kAuthorizationKeys and is_sound_pair together, or built
 * addresses are refused. The verifier itself stays out of the address; only its challenge goes in.
 */
#include "mail/authorization_request.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <array>
#include <exception>
#include <set>
#include <utility>
#include <vector>

#include "mail/gmail_address.hpp"
#include "mail/google_provider.hpp"
#include "platform/base64.hpp"
#include "platform/crypto.hpp"
#include "platform/thread.hpp"
#include "platform/url.hpp"
#include "platform/utf8.hpp"

namespace selka {
namespace {

// 32 bytes are 256 bits; at 6 bits a character that takes 42 full characters and one for the last
// 4 bits. A token of 43 characters just meets kVerifierMinChars and fits kStateMaxBytes.
constexpr std::size_t kRandomTokenBytes = 32;
constexpr std::size_t kVerifierMinChars = 43;
constexpr std::size_t kVerifierMaxChars = 128;
constexpr std::size_t kStateMaxBytes = 128;
// A SHA-256 digest is 32 bytes as well, so its unpadded base64url text has one possible length.
constexpr std::size_t kChallengeChars = 43;
constexpr std::size_t kClientIdMinBytes = 27;
constexpr std::size_t kClientIdMaxBytes = 256;
constexpr std::string_view kResponseType = "code";
constexpr std::string_view kChallengeMethod = "S256";
// Offline access asks Google for a refresh token too; with the consent prompt, one is issued even
// to an account that agreed before.
constexpr std::string_view kAccessType = "offline";
constexpr std::string_view kPrompt = "consent select_account";
constexpr std::string_view kLoopbackHost = "127.0.0.1";

// The keys of a consent address, in the order it is built.
constexpr std::array<std::string_view, 10> kAuthorizationKeys{
    "client_id", "redirect_uri", "response_type", "scope",     "code_challenge", "code_challenge_method",
    "state",     "access_type",  "prompt",        "login_hint"};

// True for an empty text, so callers test the length themselves.
bool all_of_text(std::string_view text, bool (*accept)(char)) {
    return std::all_of(text.begin(), text.end(), accept);
}

bool is_verifier_char(char c) {
    return is_ascii_letter_or_digit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool is_base64url_char(char c) {
    return is_ascii_letter_or_digit(c) || c == '-' || c == '_';
}
bool is_client_id_char(char c) {
    return is_ascii_letter_or_digit(c) || c == '.' || c == '-' || c == '_';
}

bool is_loopback_redirect(std::string_view text) {
    auto parsed = parse_url(text);
    return parsed && parsed->scheme == "http" && parsed->host == kLoopbackHost && parsed->port &&
           *parsed->port != 0 && parsed->path == "/" && parsed->username.empty() &&
           parsed->password.empty() && !parsed->query && !parsed->fragment;
}

// The value each key must hold, given the pairs as read.
bool is_sound_pair(std::string_view key, std::string_view value) {
    if (key == "client_id")
        return value.size() >= kClientIdMinBytes && value.size() <= kClientIdMaxBytes &&
               value.ends_with(google::kClientIdSuffix) && all_of_text(value, is_client_id_char);
    if (key == "redirect_uri") return is_loopback_redirect(value);
    if (key == "response_type") return value == kResponseType;
    // Compared as one text: a missing, added or reordered scope fails.
    if (key == "scope") return value == google::kGmailScopes;
    if (key == "code_challenge")
        return value.size() == kChallengeChars && all_of_text(value, is_base64url_char);
    if (key == "code_challenge_method") return value == kChallengeMethod;
    if (key == "state")
        return !value.empty() && value.size() <= kStateMaxBytes && all_of_text(value, is_base64url_char);
    if (key == "access_type") return value == kAccessType;
    if (key == "prompt") return value == kPrompt;
    if (key == "login_hint") return normalize_gmail_address(value).has_value();
    // An unknown key refuses the whole address; the count in is_openable_authorization_url relies
    // on this.
    return false;
}

// Controls as the application counts them: below 32, and 127 to 159 (as bytes of a
// character or alone, so an invalid sequence cannot hide one).
bool has_url_control(std::string_view text) {
    if (std::any_of(text.begin(), text.end(), [](char c) {
            // Where char is signed, a byte from 0x80 up is negative and would pass for one below
            // 0x20 without this cast.
            const auto byte = static_cast<unsigned char>(c);
            return byte < 0x20 || byte == 0x7f;
        }))
        return true;
    return has_control_char(text);
}

} // namespace

tl::expected<std::string, std::string> new_random_token() {
    std::array<std::uint8_t, kRandomTokenBytes> bytes{};
    try {
        fill_random(bytes);
    } catch (const std::exception&) {
        // A throw can leave the buffer partly filled, so this path wipes it too.
        secure_zero(bytes);
        return tl::make_unexpected(std::string(kPrivateConnectionUnavailable));
    }
    std::string token = base64url_encode(std::span<const std::uint8_t>(bytes));
    secure_zero(bytes);
    return token;
}

std::string pkce_challenge(std::string_view verifier) {
    Sha256Digest digest = sha256(verifier);
    std::string challenge = base64url_encode(std::span<const std::uint8_t>(digest));
    secure_zero(digest);
    return challenge;
}

std::string loopback_redirect_uri(std::uint16_t port) {
    return "http://127.0.0.1:" + std::to_string(port) + "/";
}

tl::expected<std::string, std::string> build_authorization_url(std::string_view client_id, std::uint16_t port,
                                                               std::string_view state,
                                                               std::string_view verifier,
                                                               std::string_view login_hint) {
    const auto refuse = tl::make_unexpected(std::string(kSetupCouldNotBePrepared));
    if (verifier.size() < kVerifierMinChars || verifier.size() > kVerifierMaxChars ||
        !all_of_text(verifier, is_verifier_char))
        return refuse;
    // Only the length of state is tested here; its characters, client_id and login_hint are tested
    // by is_openable_authorization_url. Port 0 would be refused there as well.
    if (state.empty() || state.size() > kStateMaxBytes || port == 0) return refuse;
    auto endpoint = parse_url(google::kAuthorizationEndpoint);
    // The query is assigned whole below, which would silently drop one the endpoint already had.
    if (!endpoint || endpoint->query) return refuse;
    const std::string redirect_uri = loopback_redirect_uri(port);
    const std::string challenge = pkce_challenge(verifier);
    // The pairs are views, so redirect_uri and challenge must stay named locals until the query is
    // encoded; temporaries in their place would dangle.
    const std::vector<std::pair<std::string_view, std::string_view>> pairs{
        {"client_id", client_id},
        {"redirect_uri", redirect_uri},
        {"response_type", kResponseType},
        {"scope", google::kGmailScopes},
        {"code_challenge", challenge},
        {"code_challenge_method", kChallengeMethod},
        {"state", state},
        {"access_type", kAccessType},
        {"prompt", kPrompt},
        {"login_hint", login_hint},
    };
    endpoint->query = form_urlencode_pairs(pairs);
    return serialize_url(*endpoint);
}

bool is_openable_authorization_url(std::string_view url) {
    // Tested on the raw text before parsing, so the verdict does not depend on what the parser
    // does with control bytes.
    if (url.size() > kAuthorizationUrlMaxBytes || has_url_control(url)) return false;
    auto parsed = parse_url(url);
    if (!parsed) return false;
    if (parsed->scheme != "https" || parsed->host != google::kAuthorizationHost || parsed->port ||
        parsed->path != google::kAuthorizationPath || !parsed->username.empty() ||
        !parsed->password.empty() || parsed->fragment)
        return false;
    const auto pairs = parse_form_pairs(parsed->query.value_or(""));
    // Ten pairs, no repeated key and no unknown key together mean that each expected key occurs
    // exactly once, in whatever order. With state given twice and prompt left out the count is
    // still ten, but the second state fails.
    if (pairs.size() != kAuthorizationKeys.size()) return false;
    std::set<std::string_view> seen;
    for (const auto& [key, value] : pairs) {
        if (!seen.insert(key).second) return false;
        if (!is_sound_pair(key, value)) return false;
    }
    return true;
}

tl::expected<void, std::string> open_browser_url(const std::string& url) {
    GError* error = nullptr;
    // The URL goes to the handler as one argument of its own: no shell reads it.
    const gboolean launched = g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error);
    // GLib leaves the error to its caller to free; its message is dropped for the fixed text.
    if (error != nullptr) g_error_free(error);
    if (!launched) return tl::make_unexpected(std::string(kSetupCouldNotBeOpened));
    return {};
}

tl::expected<void, std::string> open_authorization_in_browser(const std::string& url,
                                                              const BrowserOpener& opener) {
    // Runs before the thread starts, so a refused address never reaches the opener, whichever one
    // was passed.
    if (!is_openable_authorization_url(url)) return tl::make_unexpected(std::string(kSetupCouldNotBeOpened));
    // The desktop's launch runs on a short thread of its own, joined here, so whatever
    // it sets up per thread never lingers on a pool worker.
    auto opening = started_or_throw(start_thread({}, [url, &opener] { return opener(url); }));
    // The thread holds opener by reference, so it must end before this function returns.
    auto opened = std::move(opening).join();
    // The outer result is the join's own and the inner one the opener's; either failure gives the
    // same text.
    if (!opened) return tl::make_unexpected(std::string(kSetupCouldNotBeOpened));
    if (!*opened) return tl::make_unexpected(std::string(kSetupCouldNotBeOpened));
    return {};
}

} // namespace selka

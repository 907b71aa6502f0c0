#pragma once

// The start of an account connection on the browser's side: the private random tokens
// of a connect, the consent page's address with its PKCE (S256) challenge, the check
// every such address passes before it leaves the application, and the hand-over to the
// owner's default browser.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace selka {

inline constexpr std::string_view kPrivateConnectionUnavailable =
    "Your computer could not prepare a private account connection.";
inline constexpr std::string_view kSetupCouldNotBePrepared = "Google account setup could not be prepared.";
inline constexpr std::string_view kSetupCouldNotBeOpened = "Google account setup could not be opened.";
inline constexpr std::size_t kAuthorizationUrlMaxBytes = 8192;

// 43 characters of unpadded base64url over 32 bytes of the system's secure random
// source; the raw bytes are wiped once encoded.
tl::expected<std::string, std::string> new_random_token();

// The unpadded base64url SHA-256 of the verifier's text (RFC 7636's S256).
std::string pkce_challenge(std::string_view verifier);

// "http://127.0.0.1:<port>/".
std::string loopback_redirect_uri(std::uint16_t port);

// The consent page's full address with its ten query pairs in their fixed order;
// kSetupCouldNotBePrepared for a verifier, state or port out of bounds.
tl::expected<std::string, std::string> build_authorization_url(std::string_view client_id, std::uint16_t port,
                                                               std::string_view state,
                                                               std::string_view verifier,
                                                               std::string_view login_hint);

// Whether `url` is a consent address this application would have built: the provider's
// page, exactly the ten pairs with their fixed values, a loopback redirect.
bool is_openable_authorization_url(std::string_view url);

// Hands a URL to the desktop's default handler for its scheme (GIO; no shell, the URL
// one argument). kSetupCouldNotBeOpened when no handler takes it.
tl::expected<void, std::string> open_browser_url(const std::string& url);

// What opens a checked URL: open_browser_url in the application; tests may count.
using BrowserOpener = std::function<tl::expected<void, std::string>(const std::string& url)>;

// Checks the URL, then runs the opener on a short thread of its own and waits for it.
// Every refusal and failure is kSetupCouldNotBeOpened; a thread that cannot be started
// is a failed task (an exception).
tl::expected<void, std::string> open_authorization_in_browser(const std::string& url,
                                                              const BrowserOpener& opener = open_browser_url);

} // namespace selka

#pragma once

// The provider's fixed values: where the consent page, the token endpoint and the mail
// API live, the two mail scopes the application asks for, and the ending every desktop
// client id the provider issues carries. Everything that compares against or sends to
// the provider takes its values from here.

#include <array>
#include <string_view>

namespace selka::google {

inline constexpr std::string_view kAuthorizationHost = "accounts.google.com";
inline constexpr std::string_view kTokenHost = "oauth2.googleapis.com";
inline constexpr std::string_view kGmailApiHost = "gmail.googleapis.com";
inline constexpr std::string_view kCertificateHost = "www.googleapis.com";

// The consent page in the form this client opens (44 characters) and the older form a
// registration file may still name (41 characters).
inline constexpr std::string_view kAuthorizationEndpoint = "https://accounts.google.com/o/oauth2/v2/auth";
inline constexpr std::string_view kAuthorizationEndpointV1 = "https://accounts.google.com/o/oauth2/auth";
inline constexpr std::string_view kAuthorizationPath = "/o/oauth2/v2/auth";
inline constexpr std::string_view kTokenEndpoint = "https://oauth2.googleapis.com/token";              // 35
inline constexpr std::string_view kCertificateEndpoint = "https://www.googleapis.com/oauth2/v1/certs"; // 42
inline constexpr std::string_view kGmailApiBase = "https://gmail.googleapis.com";
inline constexpr std::string_view kProfilePath = "/gmail/v1/users/me/profile";
// The issuer named in a consent answer's `iss`.
inline constexpr std::string_view kIssuer = "https://accounts.google.com";

inline constexpr std::string_view kClientIdSuffix = ".apps.googleusercontent.com"; // 27

inline constexpr std::string_view kGmailReadScope = "https://www.googleapis.com/auth/gmail.readonly";
inline constexpr std::string_view kGmailSendScope = "https://www.googleapis.com/auth/gmail.send";
// Both scopes, read first, one space between (89 characters).
inline constexpr std::string_view kGmailScopes =
    "https://www.googleapis.com/auth/gmail.readonly https://www.googleapis.com/auth/gmail.send";

// Every host the application speaks to: tests route them all to one stand-in.
inline constexpr std::array<std::string_view, 3> kProviderHosts{kAuthorizationHost, kTokenHost,
                                                                kGmailApiHost};

static_assert(kAuthorizationEndpoint.size() == 44 && kAuthorizationEndpointV1.size() == 41);
static_assert(kTokenEndpoint.size() == 35 && kCertificateEndpoint.size() == 42);
static_assert(kClientIdSuffix.size() == 27 && kGmailScopes.size() == 89);

} // namespace selka::google

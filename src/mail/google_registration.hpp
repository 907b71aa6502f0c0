#pragma once

// The desktop client registration the provider issued to the application, as every
// mail operation reads it from the installed file and drops it when done, and the
// client fingerprint that ties saved accounts and vault records to it.

#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "platform/json.hpp"

namespace selka {

inline constexpr std::string_view kRegistrationNeedsDesktopApp =
    "The Google account setup file needs a valid desktop app registration.";

// The client id and, when the registration holds one, the client secret. The secret's
// whole buffer is overwritten before any copy of the registration is released.
struct GoogleClientRegistration {
    std::string client_id;
    std::optional<std::string> client_secret;

    GoogleClientRegistration() = default;
    GoogleClientRegistration(std::string id, std::optional<std::string> secret)
        : client_id(std::move(id)), client_secret(std::move(secret)) {}
    GoogleClientRegistration(const GoogleClientRegistration&) = default;
    GoogleClientRegistration(GoogleClientRegistration&&) noexcept = default;
    GoogleClientRegistration& operator=(const GoogleClientRegistration& other);
    GoogleClientRegistration& operator=(GoogleClientRegistration&& other) noexcept;
    ~GoogleClientRegistration();

private:
    void wipe_secret() noexcept;
};

// Accepts an installed desktop registration (never a web one); consumes the value, and
// wipes a secret already taken before it refuses with kRegistrationNeedsDesktopApp.
tl::expected<GoogleClientRegistration, std::string> parse_google_client_registration(Json value);

// The lower-case hex SHA-256 of the client id's bytes (64 characters).
std::string client_fingerprint(const GoogleClientRegistration& registration);

} // namespace selka

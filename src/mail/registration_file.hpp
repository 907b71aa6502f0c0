#pragma once

// The client registration on disk: the copy shipped among the resources, installed once
// into the mail folder at start-up as compact JSON, and loaded afresh from there by every
// operation that needs it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "mail/google_registration.hpp"

namespace selka {

inline constexpr std::string_view kGoogleClientFileName = "google-desktop-client.json";
inline constexpr std::uint64_t kRegistrationFileLimit = 32'768;

inline constexpr std::string_view kRegistrationNotChecked = "Gmail app registration could not be checked.";
inline constexpr std::string_view kRegistrationNotConfigured =
    "Gmail app registration is not configured yet.";
inline constexpr std::string_view kRegistrationFileNeedsReview =
    "The Gmail app registration file needs review.";

enum class RegistrationInstall { NotShipped, AlreadyPresent, Installed };

// Installs the shipped registration (`shipped_path`, absolute, named
// "google-desktop-client.json") into the mail folder unless a copy is there already;
// "GMAIL_BUNDLE_REFUSED:<stage>" otherwise, stage one of path, folder, bundle_open,
// bundle_read, bundle_shape, publish.
tl::expected<RegistrationInstall, std::string>
install_google_client_registration(std::string_view gmail_folder, std::string_view shipped_path);

// The bytes to install: the strict shipped shape (an object or the array of its values),
// written back compact with members in byte order, 1..32,768 bytes; nothing when refused.
std::optional<std::string> check_client_registration_shape(std::string_view bytes);

// The installed registration, read under custody and checked.
tl::expected<GoogleClientRegistration, std::string> load_gmail_registration(std::string_view gmail_folder);

} // namespace selka

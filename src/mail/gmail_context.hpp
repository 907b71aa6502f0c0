#pragma once

// The mail service as start-up prepares it: the owner-only mail folder ("gmail" under
// the application data directory), the client registration shipped among the resources
// installed into it, and the owner binding that ties outgoing mail to this device
// (`mail_owner_binding`, postwell/owner_window.hpp).

#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include <tl/expected.hpp>

namespace selka {

inline constexpr std::string_view kGmailDirName = "gmail";
inline constexpr std::string_view kGoogleClientFileName = "google-desktop-client.json";
inline constexpr std::string_view kGmailStorageNeedsReview =
    "Windows Gmail storage needs review. Existing connections are preserved.";

// The shared mail service. It keeps the folder and the binding; the mail commands do
// their work through it.
struct GmailService {
    std::string mail_dir;
    std::string owner_binding;
};

// Either the mail service or, when the folder failed its check at start-up, the
// sentence the mail commands answer with for the rest of the process.
struct GmailContext {
    static constexpr std::string_view kManagedName = "ormin_selka::GmailContext";
    std::variant<std::shared_ptr<GmailService>, std::string> service;
};

// Opens the mail folder owner-only (creating it) and re-verifies it; the sentence
// kGmailStorageNeedsReview when either fails.
tl::expected<void, std::string> check_gmail_storage(std::string_view mail_dir);

enum class RegistrationInstall { NotShipped, AlreadyPresent, Installed };

// Installs the shipped client registration into the mail folder once; a refusal text
// otherwise, which start-up reports on one line and goes on.
tl::expected<RegistrationInstall, std::string>
install_google_client_registration(std::string_view mail_dir, std::string_view shipped_path);

std::shared_ptr<GmailService> new_gmail_service(std::string mail_dir, std::string owner_binding);

} // namespace selka

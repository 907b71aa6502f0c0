/*
 * Prepares the mail area: checks the mail folder, tells whether a Google client registration was
 * shipped, and builds the shared service object from the folder path and the owner binding. The
 * functions neither call one another nor keep state between calls. Each failure comes back as a
 * fixed sentence or code, and looking for a registration writes nothing to disk.
 */
#include "mail/gmail_context.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "manor_client/custody.hpp"

namespace selka {
namespace {

constexpr std::string_view kBundleRefusedPath = "GMAIL_BUNDLE_REFUSED:path";
constexpr std::string_view kBundleRefusedOpen = "GMAIL_BUNDLE_REFUSED:bundle_open";
// Reading and checking a shipped registration belongs to mail accounts, which this
// build does not have yet: a shipped file is reported, never half-installed.
constexpr std::string_view kRegistrationInstallUnavailable =
    "Gmail client registration cannot be installed in this build yet; nothing was installed.";

} // namespace

tl::expected<void, std::string> check_gmail_storage(std::string_view mail_dir) {
    auto folder = open_custody_dir(mail_dir, true, CustodyMode::Private);
    if (!folder || !verify_custody_dir(*folder))
        return tl::make_unexpected(std::string(kGmailStorageNeedsReview));
    return {};
}

tl::expected<RegistrationInstall, std::string>
install_google_client_registration(std::string_view mail_dir, std::string_view shipped_path) {
    if (!mail_dir.starts_with('/') || !shipped_path.starts_with('/'))
        return tl::make_unexpected(std::string(kBundleRefusedPath));
    struct stat info {};
    // lstat does not follow a symbolic link, so a link whose target is gone still counts as
    // shipped and reaches the last return.
    if (::lstat(std::string(shipped_path).c_str(), &info) != 0) {
        // Only a missing path means nothing was shipped; another failure, such as EACCES, is an
        // error.
        if (errno == ENOENT || errno == ENOTDIR) return RegistrationInstall::NotShipped;
        return tl::make_unexpected(std::string(kBundleRefusedOpen));
    }
    return tl::make_unexpected(std::string(kRegistrationInstallUnavailable));
}

std::shared_ptr<GmailService> new_gmail_service(std::string mail_dir, std::string owner_binding) {
    return std::make_shared<GmailService>(GmailService{std::move(mail_dir), std::move(owner_binding)});
}

} // namespace selka

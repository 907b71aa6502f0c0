/*
 * Copies the shipped client registration into the mail folder once, and reads it back from there
 * on demand. Installation stops early when a file already stands at the target name; otherwise the
 * shipped bytes are read from a checked folder, reduced to a strict shape, and published. The
 * shape check rebuilds the document from accepted members only and runs it through the same parser
 * that loading uses, so a shape that parser refuses is not installed. Because the document can
 * hold a client secret, the installing path wipes its intermediate copies on success and on
 * refusal alike.
 */
#include "mail/registration_file.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>

#include "mail/gmail_storage.hpp"
#include "mail/google_provider.hpp"
#include "manor_client/custody.hpp"
#include "platform/crypto.hpp"
#include "platform/json_full.hpp"
#include "platform/utf8.hpp"

namespace selka {
namespace {

constexpr std::string_view kRefusedPrefix = "GMAIL_BUNDLE_REFUSED:";
constexpr std::array<std::string_view, 1> kBundleFields{"installed"};
constexpr std::array<std::string_view, 7> kInstalledFields{
    "client_id",     "project_id",   "auth_uri", "token_uri", "auth_provider_x509_cert_url",
    "client_secret", "redirect_uris"};
// Positions in `kInstalledFields`, in the same order: the members found are indexed by these
// names, so `members[ClientSecret]` is entry 5. Reordering one list without the other would apply
// a rule to the wrong member.
enum InstalledField : std::size_t {
    ClientId,
    ProjectId,
    AuthUri,
    TokenUri,
    CertUrl,
    ClientSecret,
    RedirectUris
};

constexpr std::size_t kShippedClientIdMax = 256;
constexpr std::size_t kProjectIdMax = 64;
constexpr std::size_t kShippedSecretMax = 128;
constexpr std::size_t kRedirectUrisMax = 2;
constexpr std::array<std::string_view, 2> kRedirectUris{"http://localhost", "urn:ietf:wg:oauth:2.0:oob"};

tl::unexpected<std::string> refused(std::string_view stage) {
    return tl::make_unexpected(std::string(kRefusedPrefix) + std::string(stage));
}

// Empty text fails as well as text over `max`, so an optional member that is present must still
// hold at least one character.
template <typename Allowed>
bool bytes_within(std::string_view text, std::size_t max, Allowed allowed) {
    return !text.empty() && text.size() <= max && std::all_of(text.begin(), text.end(), allowed);
}

// A JSON null counts as absent. Optional members given as null therefore pass and are left out of
// the rebuilt object.
bool is_present(const Json* member) {
    return member != nullptr && !member->is_null();
}

// An optional text member: absent (missing or null), or a text passing `accept`.
template <typename Accept>
bool optional_text_passes(const Json* member, Accept accept) {
    if (!is_present(member)) return true;
    return member->is_string() && accept(member->get_ref<const std::string&>());
}

// Overwrites every text of a value (the registration's secret among them) before the
// value is released.
void wipe_json_texts(Json& value) noexcept {
    // Walks arrays and objects down to their texts; member names, numbers and booleans are left as
    // they are.
    if (value.is_string()) {
        wipe_text_storage(value.get_ref<std::string&>());
    } else if (value.is_array() || value.is_object()) {
        for (Json& member : value)
            wipe_json_texts(member);
    }
}

// Holds a reference, so it has to be declared after the value it wipes: it is then destroyed
// first, on each return path, while the value still exists.
struct WipeTextsOnExit {
    Json& value;
    ~WipeTextsOnExit() { wipe_json_texts(value); }
};

// Returns a new object holding the accepted members of "installed", or nothing at the first rule
// broken. Only the client id is required; the other six may be absent, but a present one must pass
// its own rule: a character set and length, or an exact match with a known address.
std::optional<Json> shipped_installed(const Json& bundle) {
    auto top = fixed_record_members(bundle, kBundleFields);
    if (!top || !is_present((*top)[0])) return std::nullopt;
    auto fields = fixed_record_members(*(*top)[0], kInstalledFields);
    if (!fields) return std::nullopt;
    const auto& members = *fields;
    const Json* id = members[ClientId];
    if (!is_present(id) || !id->is_string()) return std::nullopt;
    const auto id_char = [](char c) { return is_ascii_letter_or_digit(c) || c == '-' || c == '.'; };
    if (!bytes_within(id->get_ref<const std::string&>(), kShippedClientIdMax, id_char)) return std::nullopt;
    if (!optional_text_passes(members[ProjectId], [](std::string_view text) {
            return bytes_within(text, kProjectIdMax,
                                [](char c) { return is_ascii_letter_or_digit(c) || c == '-'; });
        }))
        return std::nullopt;
    if (!optional_text_passes(members[ClientSecret], [](std::string_view text) {
            return bytes_within(text, kShippedSecretMax,
                                [](char c) { return is_ascii_letter_or_digit(c) || c == '-' || c == '_'; });
        }))
        return std::nullopt;
    if (!optional_text_passes(members[AuthUri], [](std::string_view text) {
            return text == google::kAuthorizationEndpoint || text == google::kAuthorizationEndpointV1;
        }))
        return std::nullopt;
    if (!optional_text_passes(members[TokenUri],
                              [](std::string_view text) { return text == google::kTokenEndpoint; }))
        return std::nullopt;
    if (!optional_text_passes(members[CertUrl],
                              [](std::string_view text) { return text == google::kCertificateEndpoint; }))
        return std::nullopt;
    // When given, the list needs one or two entries, each equal to one of the two known URIs; an
    // empty list is refused, while an absent one passes.
    if (const Json* uris = members[RedirectUris]; is_present(uris)) {
        if (!uris->is_array() || uris->empty() || uris->size() > kRedirectUrisMax) return std::nullopt;
        for (const Json& uri : *uris)
            if (!uri.is_string() || std::find(kRedirectUris.begin(), kRedirectUris.end(),
                                              uri.get_ref<const std::string&>()) == kRedirectUris.end())
                return std::nullopt;
    }
    // Built from the checked members alone, under their fixed names, so the result is an object
    // with named members even when the source was an array of values.
    Json installed = Json::object();
    for (std::size_t i = 0; i < kInstalledFields.size(); ++i)
        if (is_present(members[i])) installed[std::string(kInstalledFields[i])] = *members[i];
    return installed;
}

} // namespace

std::optional<std::string> check_client_registration_shape(std::string_view bytes) {
    const std::optional<std::string> refuse;
    auto parsed = read_json(bytes);
    if (!parsed) return refuse;
    // In place before the first check that can refuse, so the parsed texts are wiped on those
    // returns too.
    WipeTextsOnExit wipe_parsed{*parsed};
    auto installed = shipped_installed(*parsed);
    if (!installed) return refuse;
    Json value = Json::object();
    WipeTextsOnExit wipe_value{value};
    value["installed"] = std::move(*installed);
    if (!parse_google_client_registration(value)) return refuse;
    // The limit is the one loading reads with, so what is installed can be read back: 32,768 bytes
    // pass, 32,769 are wiped and refused.
    std::string text = write_sorted_compact(value);
    if (text.empty() || text.size() > kRegistrationFileLimit) {
        wipe_text_storage(text);
        return refuse;
    }
    return text;
}

tl::expected<RegistrationInstall, std::string>
install_google_client_registration(std::string_view gmail_folder, std::string_view shipped_path) {
    if (!gmail_folder.starts_with('/') || !shipped_path.starts_with('/')) return refused("path");
    auto folder = open_custody_dir(gmail_folder, false, CustodyMode::Private);
    if (!folder) return refused("folder");
    const std::string installed_path = std::string(gmail_folder) + "/" + std::string(kGoogleClientFileName);
    // `lstat` does not follow links, so even a link that leads nowhere counts as present and is
    // left alone. Only ENOENT lets the installation go on; another error says nothing about
    // whether a copy exists and is refused.
    struct stat info {};
    if (::lstat(installed_path.c_str(), &info) == 0) return RegistrationInstall::AlreadyPresent;
    if (errno != ENOENT) return refused("folder");

    // The leading slash checked above guarantees a match. "/opt/app/google-desktop-client.json"
    // has its last slash at 8, giving the parent "/opt/app"; a file directly under the root has it
    // at 0, where the parent must be "/" rather than empty text.
    const std::size_t slash = shipped_path.rfind('/');
    const std::string_view shipped_name = shipped_path.substr(slash + 1);
    if (!is_valid_utf8(shipped_name) || shipped_name != kGoogleClientFileName) return refused("path");
    const std::string_view shipped_parent =
        slash == 0 ? std::string_view("/") : shipped_path.substr(0, slash);
    auto shipped_folder = open_custody_dir(shipped_parent, false, CustodyMode::TrustedRead);
    if (!shipped_folder) {
        // A missing resource folder is an ordinary outcome, like a missing file in it below; other
        // failures to open it are refusals.
        if (shipped_folder.error().is(kCustodyMissing)) return RegistrationInstall::NotShipped;
        return refused("bundle_open");
    }
    auto read = read_custody_file(*shipped_folder, kGoogleClientFileName, kRegistrationFileLimit);
    if (!read) return refused("bundle_read");
    if (!*read) return RegistrationInstall::NotShipped;
    SecureBytes shipped(std::move(**read));
    auto shaped =
        check_client_registration_shape({reinterpret_cast<const char*>(shipped.data()), shipped.size()});
    if (!shaped) return refused("bundle_shape");
    // The checked text moves into a secure buffer and the plain string is wiped at once, before
    // the steps that can still fail.
    SecureBytes publish(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(shaped->data()), shaped->size()));
    wipe_text_storage(*shaped);
    // The folder is verified again after the read and before anything is written, so bytes from a
    // folder that no longer passes are not published.
    if (!verify_custody_dir(*shipped_folder)) return refused("bundle_read");
    auto published = publish_custody_file(*folder, kGoogleClientFileName, publish.view());
    if (!published) return refused("publish");
    // A false result means that publishing wrote nothing because a copy had appeared since the
    // `lstat` above; that copy stays.
    return *published ? RegistrationInstall::Installed : RegistrationInstall::AlreadyPresent;
}

// Reads the file afresh on each call and caches nothing. A missing file gets its own message,
// apart from one whose state could not be determined, so callers can tell "not configured" from a
// failed check.
tl::expected<GoogleClientRegistration, std::string> load_gmail_registration(std::string_view gmail_folder) {
    const std::string path = std::string(gmail_folder) + "/" + std::string(kGoogleClientFileName);
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        if (errno == ENOENT) return tl::make_unexpected(std::string(kRegistrationNotConfigured));
        return tl::make_unexpected(std::string(kRegistrationNotChecked));
    }
    SecureBytes bytes;
    {
        // The inner scope releases the snapshot once its bytes are moved out, before parsing
        // starts.
        auto snapshot = read_gmail_file_snapshot(path, kRegistrationFileLimit);
        if (!snapshot) return tl::make_unexpected(snapshot.error());
        bytes = std::move(snapshot->bytes);
    }
    auto parsed = read_json({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
    if (!parsed) return tl::make_unexpected(std::string(kRegistrationFileNeedsReview));
    return parse_google_client_registration(std::move(*parsed));
}

} // namespace selka

/*
 * Reads a desktop client registration out of JSON and looks after its secret for as long as a
 * registration holds it. The public parser hands the value to read_registration, which checks it
 * against the provider's fixed values and copies out the id and the optional secret. The parser
 * then overwrites the secret inside the JSON itself, whether the reading succeeded or not. Both
 * assignment operators and the destructor go through wipe_secret, so a secret being replaced or
 * dropped is overwritten first.
 */
#include "mail/google_registration.hpp"
#include "platform/json_full.hpp"

#include "mail/gmail_address.hpp"
#include "mail/google_provider.hpp"
#include "platform/crypto.hpp"
#include "platform/utf8.hpp"

namespace selka {
namespace {

constexpr std::size_t kClientIdMinBytes = 32;
constexpr std::size_t kClientIdMaxBytes = 256;
constexpr std::size_t kClientSecretMaxBytes = 256;

// The suffix takes 27 bytes, so the 32-byte minimum leaves at least 5 characters in front of it
// and the 256-byte maximum at most 229.
bool is_desktop_client_id(std::string_view id) {
    if (id.size() < kClientIdMinBytes || id.size() > kClientIdMaxBytes) return false;
    if (!id.ends_with(google::kClientIdSuffix)) return false;
    std::string_view before = id.substr(0, id.size() - google::kClientIdSuffix.size());
    // A dot is refused here, so nothing that looks like a further host label can stand before the
    // suffix.
    for (char c : before)
        if (!is_ascii_letter_or_digit(c) && c != '-') return false;
    return true;
}

bool is_authorization_endpoint(std::string_view text) {
    return text == google::kAuthorizationEndpoint || text == google::kAuthorizationEndpointV1;
}

// Whether a member that may be absent is absent, or a string passing `accept`.
template <typename Accept>
bool optional_text_member(const Json& object, std::string_view name, Accept accept) {
    const Json* member = find_member(object, name);
    if (member == nullptr) return true;
    // A member that is present with another kind of value fails; it is not treated as absent.
    return member->is_string() && accept(member->get_ref<const std::string&>());
}

tl::expected<GoogleClientRegistration, std::string> read_registration(const Json& value) {
    // The secret lives in the registration from the moment it is taken, so a refusal
    // below wipes it on the way out.
    GoogleClientRegistration taken;
    const auto refuse = tl::make_unexpected(std::string(kRegistrationNeedsDesktopApp));
    // A "web" member refuses the whole value, even when a well-formed "installed" member stands
    // beside it.
    if (!value.is_object() || find_member(value, "web") != nullptr) return refuse;
    const Json* installed = find_member(value, "installed");
    if (installed == nullptr || !installed->is_object()) return refuse;
    if (const Json* secret = find_member(*installed, "client_secret"); secret != nullptr) {
        if (!secret->is_string()) return refuse;
        taken.client_secret.emplace(secret->get_ref<const std::string&>());
    }
    const std::string* id = string_member(*installed, "client_id");
    if (id == nullptr || !is_desktop_client_id(*id)) return refuse;
    // No secret at all is accepted, but an empty one is not. A secret of 256 bytes passes and one
    // of 257 is refused.
    if (const auto& secret = taken.client_secret;
        secret && (secret->empty() || secret->size() > kClientSecretMaxBytes || has_control_char(*secret)))
        return refuse;
    if (!optional_text_member(*installed, "auth_uri", is_authorization_endpoint)) return refuse;
    if (!optional_text_member(*installed, "token_uri",
                              [](std::string_view text) { return text == google::kTokenEndpoint; }))
        return refuse;
    taken.client_id = *id;
    return taken;
}

} // namespace

GoogleClientRegistration& GoogleClientRegistration::operator=(const GoogleClientRegistration& other) {
    if (this != &other) {
        // The old secret has to be overwritten before the assignment, which may free or reuse its
        // buffer. The self-assignment test keeps this wipe from destroying the very secret about
        // to be copied.
        wipe_secret();
        client_id = other.client_id;
        client_secret = other.client_secret;
    }
    return *this;
}

GoogleClientRegistration& GoogleClientRegistration::operator=(GoogleClientRegistration&& other) noexcept {
    if (this != &other) {
        wipe_secret();
        client_id = std::move(other.client_id);
        // A moved-from optional still holds a string, so the source's destructor also wipes
        // whatever that string kept in its own storage.
        client_secret = std::move(other.client_secret);
    }
    return *this;
}

GoogleClientRegistration::~GoogleClientRegistration() {
    wipe_secret();
}

void GoogleClientRegistration::wipe_secret() noexcept {
    if (client_secret) wipe_text_storage(*client_secret);
    client_secret.reset();
}

tl::expected<GoogleClientRegistration, std::string> parse_google_client_registration(Json value) {
    // The registration takes its own copy of the secret here, so this must come before the wipe of
    // the JSON below.
    auto registration = read_registration(value);
    // The value is consumed: its own copy of the secret goes with it, on every path.
    if (Json* installed = value.is_object() && value.contains("installed") ? &value["installed"] : nullptr;
        installed != nullptr && installed->is_object() && installed->contains("client_secret") &&
        (*installed)["client_secret"].is_string())
        wipe_text_storage((*installed)["client_secret"].get_ref<std::string&>());
    return registration;
}

std::string client_fingerprint(const GoogleClientRegistration& registration) {
    // Only the id is hashed, so a registration with a new secret for the same client keeps its
    // fingerprint.
    return sha256_hex(registration.client_id);
}

} // namespace selka

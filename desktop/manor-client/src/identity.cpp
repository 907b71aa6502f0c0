/*
 * Creates, loads, saves and checks the device record, which holds the device id, the Ed25519 seed
 * and what is known of the manor. ensure_device_identity is the way in: under the device lock it
 * loads the record or makes a new one, derives the signing key, and then has older drafts
 * converted. The record travels as JSON text through serialize_store and deserialize_store and is
 * kept in a private store file. Text and buffers that carry the seed are zeroed or held in
 * SecureBytes along the way.
 */
#include "manor_client/identity.hpp"

#include <chrono>

#include <fmt/format.h>

#include "manor_client/custody.hpp"
#include "manor_client/drafts.hpp"
#include "manor_client/sealed_store.hpp"
#include "platform/base64.hpp"
#include "platform/bytes.hpp"
#include "platform/hex.hpp"
#include "platform/json_full.hpp"
#include "platform/try.hpp"

namespace selka {
namespace {

using namespace std::chrono_literals;

constexpr auto kDeviceLockWait = 2s;
// Eight random bytes give 16 hex digits, so a new id such as "dev-0123456789abcdef" has 20
// characters.
constexpr std::size_t kDeviceIdBytes = 8;

std::string device_path(std::string_view data_dir) {
    return std::string(data_dir) + "/" + std::string(kDeviceFileName);
}

std::string string_or_null(const std::optional<std::string>& value) {
    // The string goes through the JSON writer for its quotes and escapes; pasting it in raw would
    // break the record on a quote or a backslash.
    return value ? write_sorted_compact(Json(*value)) : "null";
}

tl::expected<std::optional<std::string>, std::string> optional_string(const Json& object, const char* key) {
    auto it = object.find(key);
    // An absent member and an explicit null mean the same, which lets the nulls written by
    // serialize_store read back as unset.
    if (it == object.end() || it->is_null()) return std::nullopt;
    if (!it->is_string())
        return tl::make_unexpected(fmt::format("invalid type for `{}`: expected a string", key));
    return it->get<std::string>();
}

tl::expected<std::string, std::string> required_string(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end()) return tl::make_unexpected(fmt::format("missing field `{}`", key));
    if (!it->is_string())
        return tl::make_unexpected(fmt::format("invalid type for `{}`: expected a string", key));
    return it->get<std::string>();
}

// Decodes the stored seed and makes the signing key from it.
tl::expected<Ed25519KeyPair, ManorError> signing_key_of(const Store& store) {
    auto seed = base64_decode(store.device_secret_b64);
    if (!seed) return tl::make_unexpected(ManorError::local(seed.error().message));
    // The decoded seed is moved, not copied, into the SecureBytes, so no second plain buffer of it
    // is made here.
    SecureBytes wiped(std::move(*seed));
    auto key = Ed25519KeyPair::from_seed(wiped.view());
    if (!key) return tl::make_unexpected(ManorError::local("bad device key"));
    return std::move(*key);
}

// Sets only the id and the secret; the other members keep the defaults of Store, since a new
// device has no pairing yet.
Store new_device_store() {
    SecureBytes seed{std::vector<std::uint8_t>(kEd25519SeedBytes)};
    fill_random(seed.mutable_view());
    std::array<std::uint8_t, kDeviceIdBytes> id{};
    fill_random(id);
    Store store;
    store.device_id = "dev-" + hex_lower(id);
    store.device_secret_b64 = base64_encode(seed.view());
    return store;
}

tl::expected<ManorClient, ManorError> load_or_create(std::string_view data_dir, const DirCustody& dir) {
    // Only a missing file leads to a new identity. A record that exists but cannot be loaded or
    // parsed is an error, because writing a fresh one over it would lose the device's key.
    bool exists = TRY(local_step(custody_file_exists(dir, kDeviceFileName)));
    Store store;
    if (exists) {
        SecureBytes payload = TRY(load_private_store(dir, kDeviceFileName));
        auto parsed = deserialize_store(as_text(payload.view()));
        if (!parsed) return tl::make_unexpected(ManorError::local(parsed.error()));
        store = std::move(*parsed);
    } else {
        store = new_device_store();
        std::string text = serialize_store(store);
        auto written = write_private_store(dir, kDeviceFileName, as_bytes(text));
        // Zeroed before the result is looked at, so the plain text of the secret is cleared on
        // failure too.
        secure_zero(text);
        if (!written) return tl::make_unexpected(written.error());
    }
    // Derived while the store is still whole, since the next statement moves the store into the
    // client.
    Ed25519KeyPair key = TRY(signing_key_of(store));
    return ManorClient(std::string(data_dir), std::move(store), std::move(key), make_curl_transport());
}

} // namespace

ManorClient::~ManorClient() {
    secure_zero(store_.device_secret_b64);
}

// Builds the record by hand to fix the order and layout of its members. The returned text contains
// the device secret, so callers zero it after use.
std::string serialize_store(const Store& store) {
    // The credential's own layout nests two spaces deeper than the record's members.
    std::string credential = write_pretty(store.credential.get());
    // Raw line breaks in the text are layout only, as JSON escapes those inside strings. Each
    // becomes a break plus two spaces, and the search resumes three characters on: a break at 1 is
    // replaced and the next search starts at 4, past the inserted spaces.
    for (std::size_t at = credential.find('\n'); at != std::string::npos; at = credential.find('\n', at + 3))
        credential.replace(at, 1, "\n  ");
    std::string out = "{\n";
    out += "  \"device_id\": " + write_sorted_compact(Json(store.device_id)) + ",\n";
    out += "  \"device_secret_b64\": " + write_sorted_compact(Json(store.device_secret_b64)) + ",\n";
    out += "  \"manor_url\": " + string_or_null(store.manor_url) + ",\n";
    out += "  \"manor_id\": " + string_or_null(store.manor_id) + ",\n";
    out += "  \"manor_pubkey_b64\": " + string_or_null(store.manor_pubkey_b64) + ",\n";
    out += "  \"credential\": " + credential + ",\n";
    out += "  \"pairing_id\": " + string_or_null(store.pairing_id) + ",\n";
    out += "  \"approval_code\": " + string_or_null(store.approval_code) + ",\n";
    out += "  \"revoked\": " + std::string(store.revoked ? "true" : "false") + "\n}";
    return out;
}

tl::expected<Store, std::string> deserialize_store(std::string_view text) {
    auto parsed = read_json(text);
    if (!parsed) return tl::make_unexpected(parsed.error().message);
    const Json& object = *parsed;
    if (!object.is_object()) return tl::make_unexpected("invalid type: expected the device record object");
    Store store;
    // The id, the secret and "revoked" must be present; the remaining members may be absent. The
    // order of the checks decides which error a record with several faults reports.
    store.device_id = TRY(required_string(object, "device_id"));
    store.device_secret_b64 = TRY(required_string(object, "device_secret_b64"));
    auto revoked = object.find("revoked");
    if (revoked == object.end()) return tl::make_unexpected("missing field `revoked`");
    if (!revoked->is_boolean()) return tl::make_unexpected("invalid type for `revoked`: expected a boolean");
    store.revoked = revoked->get<bool>();
    store.manor_url = TRY(optional_string(object, "manor_url"));
    store.manor_id = TRY(optional_string(object, "manor_id"));
    store.manor_pubkey_b64 = TRY(optional_string(object, "manor_pubkey_b64"));
    store.pairing_id = TRY(optional_string(object, "pairing_id"));
    store.approval_code = TRY(optional_string(object, "approval_code"));
    if (auto credential = object.find("credential"); credential != object.end())
        store.credential = *credential;
    return store;
}

tl::expected<ManorClient, ManorError> ensure_device_identity(std::string_view data_dir) {
    DirCustody dir = TRY(local_step(open_custody_dir(data_dir, true, CustodyMode::Private)));
    // Held until return, so two processes starting together cannot both find no record and each
    // create one. The drafts lock is taken inside this one; code that needs both must keep that
    // order or risk a deadlock.
    CustodyLock lock = TRY(local_step(lock_custody_file(dir, kDeviceLockName, kDeviceLockWait)));
    ManorClient client = TRY(load_or_create(data_dir, dir));
    // Every start converts drafts saved without an id, while the identity lock keeps a
    // second process out.
    TRY(migrate_legacy_drafts(dir));
    return client;
}

// Confirms that the record on disk still belongs to the running client, and returns its device id
// only if both the id and the seed agree.
tl::expected<std::string, ManorError> load_saved_identity(const ManorClient& client) {
    DirCustody dir = TRY(local_step(open_custody_dir(client.data_dir(), false, CustodyMode::Private)));
    auto bytes = TRY(local_step(read_custody_file(dir, kDeviceFileName, kSealedFileBound)));
    // TRY has already passed on read errors; an empty optional here means there is no file.
    if (!bytes) return tl::make_unexpected(ManorError::local("saved native identity missing"));
    auto invalid = [] { return tl::make_unexpected(ManorError::local("saved native identity invalid")); };
    auto payload = dpapi_unseal(*bytes);
    if (!payload) return invalid();
    auto saved = deserialize_store(as_text(payload->view()));
    if (!saved) return invalid();
    auto seed = base64_decode(saved->device_secret_b64);
    if (!seed) return invalid();
    SecureBytes saved_seed(std::move(*seed));
    auto running_seed = base64_decode(client.store().device_secret_b64);
    // A running secret that does not decode becomes an empty buffer, which cannot equal a saved
    // seed of the required length, so the check below fails.
    SecureBytes held_seed(running_seed ? std::move(*running_seed) : std::vector<std::uint8_t>{});
    // Done before the comparison so that both outcomes leave the saved secret's text zeroed.
    secure_zero(saved->device_secret_b64);
    if (saved->device_id.empty() || saved->device_id != client.store().device_id ||
        saved_seed.size() != kEd25519SeedBytes ||
        !std::equal(saved_seed.view().begin(), saved_seed.view().end(), held_seed.view().begin(),
                    held_seed.view().end()))
        return tl::make_unexpected(ManorError::local("saved native identity changed"));
    // The directory is verified after the record was read from it, and a failure withholds the id
    // even though the contents matched.
    TRY(local_step(verify_custody_dir(dir)));
    return saved->device_id;
}

tl::expected<void, ManorError> save_device_store(const ManorClient& client) {
    std::string text = serialize_store(client.store());
    auto written = write_private_store(device_path(client.data_dir()), as_bytes(text));
    secure_zero(text);
    return written;
}

// Shows the first 8 bytes of the SHA-256 digest as four groups: a digest starting 0123456789abcdef
// gives "0123-4567-89ab-cdef".
std::string key_fingerprint(std::string_view bytes) {
    std::string digits = hex_lower(sha256(bytes)).substr(0, 16);
    return fmt::format("{}-{}-{}-{}", digits.substr(0, 4), digits.substr(4, 4), digits.substr(8, 4),
                       digits.substr(12, 4));
}

} // namespace selka

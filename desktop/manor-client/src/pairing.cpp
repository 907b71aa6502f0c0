/*
 * Pairs this device with a Manor and fetches a short status of its brain. start_pairing holds the
 * Manor to the fingerprint the owner confirmed, posts the device's key and pins the Manor's key in
 * the client's store. Each call of fetch_pairing_status then polls once with the stored pairing
 * id, and takes a credential only after verify_pairing_credential has checked it against that pin.
 * The store is what links these steps. get_brain_status stands apart: it sends one signed request
 * and trims the reply to a fixed set of members.
 */
#include "manor_client/pairing.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "manor_client/signed_requests.hpp"
#include "platform/base64.hpp"
#include "platform/bytes.hpp"
#include "platform/crypto.hpp"
#include "platform/json_full.hpp"
#include "platform/try.hpp"

namespace selka {
namespace {

constexpr std::size_t kApprovalCodeDigits = 6;

// Exactly six ASCII digits in a string pass: "042917" does, the number 42917 does not.
bool is_approval_code(const Json& value) {
    if (!value.is_string()) return false;
    const auto& code = value.get_ref<const std::string&>();
    return code.size() == kApprovalCodeDigits &&
           std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A summary member: a non-negative integer copied unchanged, else null.
Json non_negative_integer_or_null(const Json& value) {
    auto kind = json_number_kind(value);
    return kind == JsonNumberKind::NonNegativeInteger ? value : Json();
}

Json string_or_null(const Json& value) {
    return value.is_string() ? value : Json();
}

} // namespace

tl::expected<Json, ManorError> start_pairing(ManorClient& client, std::string_view address,
                                             std::string_view device_name,
                                             std::string_view confirmed_fingerprint) {
    ManorHello hello = TRY(verify_manor_hello(client, address));
    // This comes before the POST, so a Manor with another fingerprint is not sent the pairing
    // request, and this function has not yet touched the store.
    if (hello.fingerprint != confirmed_fingerprint)
        return tl::make_unexpected(ManorError::fake_manor(
            fmt::format("fingerprint {} is not the one the owner confirmed", hello.fingerprint)));

    Json body = {{"device_id", client.store().device_id},
                 {"device_name", std::string(device_name)},
                 {"device_pubkey", base64_encode(client.signing_key().public_key())}};
    HttpRequest request;
    request.method = "POST";
    request.url = fmt::format("{}{}/session/pair", TRY(manor_base_url(address)), kDesktopApiPrefix);
    request.headers = {{"Content-Type", "application/json"}};
    request.body = write_sorted_compact(body);
    request.has_body = true;
    HttpResponse response = TRY(manor_exchange(client, std::move(request)));
    Json reply = TRY(read_reply_json(response));
    const Json& code = member_or_null(reply, "approval_code");
    // The code is checked before the store is written, so a malformed reply leaves the saved
    // pairing state as it was.
    if (!is_approval_code(code)) return tl::make_unexpected(ManorError::protocol("missing approval code"));

    Store& store = client.store();
    store.manor_url = std::string(trim_trailing_slashes(address));
    store.manor_id = hello.manor_id;
    // The pin is the key from the hello whose fingerprint was just compared, not one taken from
    // the pairing reply.
    store.manor_pubkey_b64 = hello.key_text;
    const Json& pairing_id = member_or_null(reply, "pairing_id");
    store.pairing_id = pairing_id.is_string() ? std::optional(pairing_id.get<std::string>()) : std::nullopt;
    store.approval_code = code.get<std::string>();
    store.revoked = false;
    TRY(save_device_store(client));
    return reply;
}

// Makes one poll and moves the store on if the owner has decided. Either decision clears the
// pairing id, so a further call fails with "not pairing" until start_pairing has stored a new one.
tl::expected<ManorConnState, ManorError> fetch_pairing_status(ManorClient& client) {
    Store& store = client.store();
    if (!store.pairing_id) return tl::make_unexpected(ManorError::local("not pairing"));
    // The id came from the Manor; it goes into a request path only from a safe set.
    if (!is_safe_path_id(*store.pairing_id))
        return tl::make_unexpected(ManorError::protocol("unsafe pairing id"));
    HttpRequest request;
    request.method = "GET";
    request.url = TRY(manor_request_url(client, fmt::format("/session/pair/{}", *store.pairing_id)));
    HttpResponse response = TRY(manor_exchange(client, std::move(request)));
    Json reply = TRY(read_reply_json(response));
    const Json& status = member_or_null(reply, "status");
    if (status == "REFUSED") {
        store.pairing_id.reset();
        store.approval_code.reset();
        TRY(save_device_store(client));
        return tl::make_unexpected(ManorError::refused("The owner refused this device"));
    }
    // Past the refusal, anything but an approval, a missing or unknown status included, counts as
    // still waiting and leaves the store unchanged.
    if (status != "APPROVED") return ManorConnState::Pairing;
    const Json& credential = member_or_null(reply, "credential");
    // This must pass before the credential is stored. On failure the pairing id and approval code
    // stay, so the next poll can ask again.
    TRY(verify_pairing_credential(client, credential));
    store.credential = credential;
    store.pairing_id.reset();
    store.approval_code.reset();
    TRY(save_device_store(client));
    return ManorConnState::Connected;
}

tl::expected<void, ManorError> verify_pairing_credential(const ManorClient& client, const Json& credential) {
    const Store& store = client.store();
    std::optional<std::vector<std::uint8_t>> pinned;
    // An absent key, undecodable base64 and a wrong length all leave the pin empty, which is
    // reported below as a local error, not as the Manor's.
    if (store.manor_pubkey_b64)
        if (auto decoded = base64_decode(*store.manor_pubkey_b64);
            decoded && decoded->size() == kEd25519PublicKeyBytes)
            pinned = std::move(*decoded);
    if (!pinned) return tl::make_unexpected(ManorError::local("no pinned Manor"));
    const Json& sig_text = member_or_null(credential, "manor_sig");
    std::optional<std::vector<std::uint8_t>> sig;
    if (sig_text.is_string())
        if (auto decoded = base64_decode(sig_text.get_ref<const std::string&>());
            decoded && decoded->size() == kEd25519SignatureBytes)
            sig = std::move(*decoded);
    if (!sig) return tl::make_unexpected(ManorError::protocol("unsigned credential"));
    const Json& body = member_or_null(credential, "body");
    // The signature is checked over the body in sorted, compact form, not over the bytes as
    // received, so another way of writing it would make good credentials fail.
    std::string signed_text = write_sorted_compact(body);
    if (!ed25519_public_key_is_valid(*pinned)) return tl::make_unexpected(ManorError::local("bad pin"));
    if (!ed25519_verify(*pinned, as_bytes(signed_text), *sig))
        return tl::make_unexpected(ManorError::fake_manor("credential not signed by the pinned Manor"));
    const Json& device_id = member_or_null(body, "device_id");
    const Json& device_pubkey = member_or_null(body, "device_pubkey");
    std::string own_key = base64_encode(client.signing_key().public_key());
    // A genuine signature is not enough: the credential could name another device, so both id and
    // key must be this one's. The is_string tests come first because get_ref needs a string.
    if (!device_id.is_string() || device_id.get_ref<const std::string&>() != store.device_id ||
        !device_pubkey.is_string() || device_pubkey.get_ref<const std::string&>() != own_key)
        return tl::make_unexpected(ManorError::protocol("credential is for another device"));
    return {};
}

Json summarize_brain_status(const Json& status) {
    const Json& brain = member_or_null(status, "brain");
    const Json& lease = member_or_null(brain, "lease");
    Json lease_summary;
    if (lease.is_object()) {
        const Json& age_days = member_or_null(lease, "age_days");
        auto age_kind = json_number_kind(age_days);
        // An age may be fractional: 3 and 2.5 are kept, while -1, -0.5 and text become null.
        bool age_ok = age_kind == JsonNumberKind::NonNegativeInteger ||
                      (age_kind == JsonNumberKind::NonInteger && age_days.get<double>() >= 0);
        lease_summary = {{"active", string_or_null(member_or_null(lease, "active"))},
                         {"age_days", age_ok ? age_days : Json()},
                         {"expires_at", non_negative_integer_or_null(member_or_null(lease, "expires_at"))},
                         {"flips", non_negative_integer_or_null(member_or_null(lease, "flips"))},
                         {"since", non_negative_integer_or_null(member_or_null(lease, "since"))}};
    }
    // The same five members are present whatever the reply held, with null for those missing or of
    // the wrong type; lease is null unless the reply had a lease object.
    return Json{{"active", string_or_null(member_or_null(brain, "active"))},
                {"effort", string_or_null(member_or_null(brain, "effort"))},
                {"fallback", string_or_null(member_or_null(brain, "fallback"))},
                {"lease", std::move(lease_summary)},
                {"model", string_or_null(member_or_null(brain, "model"))}};
}

tl::expected<Json, ManorError> get_brain_status(ManorClient& client) {
    Json status = TRY(send_signed_request(client, "GET", "/manor/status", std::nullopt));
    return summarize_brain_status(status);
}

} // namespace selka

/*
 * Builds, signs and sends requests to a Manor, and turns its replies and failures into JSON or a
 * ManorError. Before a signed request leaves, the address is checked and the peer must sign a
 * fresh random challenge with the key pinned in the store, if one is pinned. The request then
 * carries a device id, a time and a signature over method, path, time and body digest. The
 * client's store is shared state: it supplies the address, credential and pins, and a reply saying
 * the device is revoked changes it.
 */
#include "manor_client/signed_requests.hpp"

#include <array>
#include <chrono>

#include <fmt/format.h>

#include "manor_client/conn_state.hpp"
#include "platform/base64.hpp"
#include "platform/bytes.hpp"
#include "platform/crypto.hpp"
#include "platform/hex.hpp"
#include "platform/json_full.hpp"
#include "platform/try.hpp"
#include "platform/url.hpp"

namespace selka {
namespace {

constexpr std::size_t kChallengeBytes = 24;
constexpr std::size_t kMaxPathIdBytes = 256;

} // namespace

// The switch has no default, so a compiler that warns about unhandled enumerators can point out a
// new state. The return after it covers values outside the enumeration.
std::string_view conn_state_text(ManorConnState state) noexcept {
    switch (state) {
    case ManorConnState::Unpaired:
        return "Unpaired";
    case ManorConnState::Pairing:
        return "Pairing";
    case ManorConnState::Connected:
        return "Connected";
    case ManorConnState::Degraded:
        return "Degraded";
    case ManorConnState::Offline:
        return "Offline";
    case ManorConnState::Revoked:
        return "Revoked";
    case ManorConnState::RepairRequired:
        return "RepairRequired";
    case ManorConnState::FakeManor:
        return "FakeManor";
    }
    return "Degraded";
}

// The order decides when several marks are set: revocation outranks a credential, and a credential
// outranks a pairing id left in the store.
ManorConnState conn_state_of(const Store& store) noexcept {
    if (store.revoked) return ManorConnState::Revoked;
    if (!store.credential.is_null()) return ManorConnState::Connected;
    if (store.pairing_id) return ManorConnState::Pairing;
    return ManorConnState::Unpaired;
}

ManorConnState conn_state_of(const ManorError& error) noexcept {
    switch (error.kind()) {
    case ManorError::Kind::ManorOffline:
        return ManorConnState::Offline;
    case ManorError::Kind::FakeManor:
        return ManorConnState::FakeManor;
    case ManorError::Kind::Revoked:
        return ManorConnState::Revoked;
    case ManorError::Kind::RepairRequired:
        return ManorConnState::RepairRequired;
    // Refusals, protocol faults and local errors all land here, as does any kind added later
    // without its own case.
    default:
        return ManorConnState::Degraded;
    }
}

std::string_view trim_trailing_slashes(std::string_view url) noexcept {
    while (url.ends_with('/'))
        url.remove_suffix(1);
    return url;
}

bool is_safe_path_id(std::string_view id) noexcept {
    // "." and ".." are made of allowed characters but would be resolved away as path
    // segments, aiming the request at another endpoint.
    if (id.empty() || id.size() > kMaxPathIdBytes || id == "." || id == "..") return false;
    for (char c : id) {
        // Slash, percent, question mark and hash are outside the set, so an accepted id stays
        // within one path segment and needs no escaping. The ranges are spelled out to keep the
        // answer independent of the locale.
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                  c == '_' || c == ':' || c == '-';
        if (!ok) return false;
    }
    return true;
}

std::int64_t unix_now_secs() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

namespace {

tl::expected<ParsedUrl, ManorError> parse_manor_url(std::string_view url) {
    auto invalid = [] { return tl::make_unexpected(ManorError::refused("ROUTE_CLOSED_INVALID_MANOR_URL")); };
    auto parsed = parse_url(url);
    if (!parsed) return invalid();
    // Only scheme, host and port may be given. API paths are appended to this address as text, so
    // a query, fragment or deeper path would end up in the middle of the request URL.
    if (!parsed->username.empty() || !parsed->password.empty() || parsed->query || parsed->fragment ||
        parsed->path != "/")
        return invalid();
    if (parsed->scheme == "https") return std::move(*parsed);
    // Plain HTTP is allowed for this one host text only. The comparison is literal, so "localhost"
    // does not match.
    if (parsed->scheme == "http" && parsed->host == "127.0.0.1") return std::move(*parsed);
    return tl::make_unexpected(
        ManorError::refused("ROUTE_CLOSED_INSECURE_TRANSPORT: remote Manor requires HTTPS"));
}

} // namespace

tl::expected<void, ManorError> check_manor_url(std::string_view url) {
    TRY(parse_manor_url(url));
    return {};
}

tl::expected<std::string, ManorError> manor_base_url(std::string_view url) {
    ParsedUrl parsed = TRY(parse_manor_url(url));
    // Serializing the parsed form gives one spelling, and dropping the final slash lets the API
    // prefix be appended directly.
    return std::string(trim_trailing_slashes(serialize_url(parsed)));
}

// The path is appended as it stands, without escaping, so callers must pass it already fit for a
// URL. The stored address is checked again on each call.
tl::expected<std::string, ManorError> manor_request_url(const ManorClient& client, std::string_view path) {
    const auto& url = client.store().manor_url;
    if (!url) return tl::make_unexpected(ManorError::local("no Manor address"));
    return fmt::format("{}{}{}", TRY(manor_base_url(*url)), kDesktopApiPrefix, path);
}

ManorError classify_auth_error(std::string_view code) {
    if (code == "REVOKED") return ManorError::revoked();
    // These codes keep their text in the error, so the caller can still see which one led to the
    // repair state.
    if (code == "BAD_SCOPE" || code == "UNKNOWN_DEVICE" || code == "REPAIR_REQUIRED" ||
        code == "CREDENTIAL_EXPIRED" || code == "CREDENTIAL_INVALID")
        return ManorError::repair_required(std::string(code));
    // Any other code is the Manor's own text, and may be as long as its reply.
    return ManorError::refused(bound_manor_text(code));
}

// Call this only for an outcome already judged a failure, since a successful response would come
// back as a refusal too. If the body is too long, the text stays empty and the message holds just
// the status, such as "502 ".
ManorError map_transport_error(const tl::expected<HttpResponse, HttpFailure>& outcome) {
    if (!outcome) return ManorError::manor_offline(outcome.error().message);
    const HttpResponse& response = *outcome;
    std::string text;
    if (!response.body_over_bound && response.body.size() <= kErrorBodyTextBound)
        text = bound_manor_text(response.body);
    return ManorError::refused(fmt::format("{:03} {}", response.status, text));
}

tl::expected<HttpResponse, ManorError> manor_exchange(const ManorClient& client, HttpRequest request) {
    // The request was taken by value, so this replaces whatever limit the caller had set without
    // touching the caller's own copy.
    request.max_body_bytes = kManorReplyBound;
    auto outcome = client.transport().send(request);
    // Statuses below 400 count as success, redirects included, so the caller's JSON checks must
    // cope with such a body.
    if (!outcome || outcome->status >= 400) return tl::make_unexpected(map_transport_error(outcome));
    return std::move(*outcome);
}

tl::expected<Json, ManorError> read_reply_json(const HttpResponse& response) {
    // An unbounded reply from a peer is never read whole.
    if (response.body_over_bound)
        return tl::make_unexpected(ManorError::protocol("reply body exceeds 16 MiB"));
    auto parsed = read_json(response.body, {.duplicates = DuplicateKeys::LaterWins});
    // The reader's complaint quotes the token it stopped at, which may be most of the reply.
    if (!parsed) return tl::make_unexpected(ManorError::protocol(bound_manor_text(parsed.error().message)));
    return std::move(*parsed);
}

tl::expected<ManorHello, ManorError> verify_manor_hello(const ManorClient& client, std::string_view url) {
    std::string base = TRY(manor_base_url(url));
    std::array<std::uint8_t, kChallengeBytes> challenge_bytes{};
    // A new challenge for each call keeps an earlier signed hello from being replayed. The 24
    // bytes become 48 hex digits, which need no escaping in the query.
    fill_random(challenge_bytes);
    std::string challenge = hex_lower(challenge_bytes);
    HttpRequest request;
    request.method = "GET";
    request.url = fmt::format("{}{}/hello?challenge={}", base, kDesktopApiPrefix, challenge);
    HttpResponse response = TRY(manor_exchange(client, std::move(request)));
    Json reply = TRY(read_reply_json(response));

    const std::string* manor_id = string_member(reply, "manor_id");
    if (manor_id == nullptr) return tl::make_unexpected(ManorError::protocol("no manor_id"));
    const std::string* key_text = string_member(reply, "manor_pubkey");
    if (key_text == nullptr) return tl::make_unexpected(ManorError::protocol("no manor_pubkey"));
    const std::string* sig_text = string_member(reply, "sig");
    if (sig_text == nullptr) return tl::make_unexpected(ManorError::protocol("no sig"));
    auto key = base64_decode(*key_text);
    // Lengths are settled before the key and signature reach the Ed25519 functions.
    if (!key || key->size() != kEd25519PublicKeyBytes)
        return tl::make_unexpected(ManorError::protocol("bad manor key"));
    auto sig = base64_decode(*sig_text);
    if (!sig || sig->size() != kEd25519SignatureBytes)
        return tl::make_unexpected(ManorError::protocol("bad sig"));
    if (!ed25519_public_key_is_valid(*key)) return tl::make_unexpected(ManorError::protocol("bad manor key"));
    // The text must match byte for byte what the Manor signs. It uses the challenge sent from
    // here, not one taken from the reply.
    std::string hello_text = fmt::format("ormin-manor-hello|{}|{}", *manor_id, challenge);
    if (!ed25519_verify(*key, as_bytes(hello_text), *sig))
        return tl::make_unexpected(ManorError::fake_manor("Manor did not sign the challenge"));

    const Store& store = client.store();
    // The signature shows only that the peer holds the key it presented; this comparison ties that
    // key to the paired Manor. It runs when both id and key are stored, so a first contact passes
    // and gets the presented values back. Comparing base64 text is enough, as the decoder accepts
    // one spelling per key.
    if (store.manor_id && store.manor_pubkey_b64 &&
        (*store.manor_id != *manor_id || *store.manor_pubkey_b64 != *key_text))
        return tl::make_unexpected(ManorError::fake_manor(
            fmt::format("pinned {} but this Manor presents {}", key_fingerprint(*store.manor_pubkey_b64),
                        key_fingerprint(*key_text))));
    return ManorHello{*manor_id, *key_text, key_fingerprint(*key_text)};
}

SignedHeaders sign_request(const ManorClient& client, std::string_view method, std::string_view path,
                           std::string_view body) {
    std::string ts = std::to_string(unix_now_secs());
    std::string digest = hex_lower(sha256(body));
    // The digest is 64 hex digits, and a request without a body signs the digest of empty text.
    // The time goes out in a header as the same string, so signature and header cannot differ.
    std::string message = fmt::format("{}|{}{}|{}|{}", method, kDesktopApiPrefix, path, ts, digest);
    auto signature = client.signing_key().sign(as_bytes(message));
    return SignedHeaders{client.store().device_id, std::move(ts), base64_encode(signature)};
}

tl::expected<Json, ManorError> send_signed_request(ManorClient& client, std::string_view method,
                                                   std::string_view path, const std::optional<Json>& body,
                                                   const RequestCheckpoint& checkpoint) {
    Store& store = client.store();
    // These checks come before any network traffic, so a revoked or unpaired device contacts
    // nobody.
    if (store.revoked) return tl::make_unexpected(ManorError::revoked());
    if (store.credential.is_null()) return tl::make_unexpected(ManorError::local("device not paired"));
    if (!store.manor_url) return tl::make_unexpected(ManorError::local("no Manor address"));
    // The returned hello is dropped; what matters is that a failure ends the call before a signed
    // request is sent.
    TRY(verify_manor_hello(client, *store.manor_url));
    if (checkpoint) TRY(checkpoint());

    // The body is serialized once, and the same text is signed and sent. Serializing again after
    // signing could break the digest if the two results differed.
    std::string body_text = body ? write_sorted_compact(*body) : std::string();
    SignedHeaders signed_headers = sign_request(client, method, path, body_text);
    HttpRequest request;
    request.method = std::string(method);
    request.url = TRY(manor_request_url(client, path));
    request.headers = {{"X-Ormin-Device", signed_headers.device_id},
                       {"X-Ormin-Ts", signed_headers.ts},
                       {"X-Ormin-Sig", signed_headers.sig}};
    if (body) {
        request.headers.emplace_back("Content-Type", "application/json");
        request.body = std::move(body_text);
        request.has_body = true;
    }
    request.max_body_bytes = kManorReplyBound;
    // The checkpoint runs a second time because the hello and the signing took time; this is the
    // last point at which the caller can stop the request.
    if (checkpoint) TRY(checkpoint());
    // Sent directly and not through manor_exchange, which would turn a 401 into a general refusal
    // before its error code could be read.
    auto outcome = client.transport().send(request);
    if (outcome && outcome->status < 400) return read_reply_json(*outcome);
    if (!outcome || outcome->status != 401) return tl::make_unexpected(map_transport_error(outcome));

    auto reply = read_json(outcome->body, {.duplicates = DuplicateKeys::LaterWins});
    const std::string* error_code = reply ? string_member(*reply, "error") : nullptr;
    // A body that is not JSON, or has no "error" string, gets this code, which classify_auth_error
    // reports as a plain refusal and not as a repair case.
    std::string code = error_code != nullptr ? *error_code : "UNKNOWN_AUTH_ERROR";
    if (code == "REVOKED") {
        // The store is a reference into the client, so later calls stop at the revoked check above
        // without asking the Manor again.
        store.revoked = true;
        store.credential = Json();
        (void)save_device_store(client); // the in-memory mark stands even if the save fails
    }
    return tl::make_unexpected(classify_auth_error(code));
}

} // namespace selka

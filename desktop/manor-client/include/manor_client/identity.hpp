#pragma once

// The device's identity toward the Manor and the pairing state beside it, kept sealed
// as "device.json" in the application data directory.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "manor_client/errors.hpp"
#include "platform/crypto.hpp"
#include "platform/http_client.hpp"
#include "platform/json.hpp"

namespace selka {

inline constexpr std::string_view kDeviceFileName = "device.json";
inline constexpr std::string_view kDeviceLockName = ".device.lock";

// The device identity and pairing record, members in their written order.
struct Store {
    std::string device_id;         // "dev-" + 16 lower-case hex digits
    std::string device_secret_b64; // standard base64 of the 32-byte Ed25519 seed
    std::optional<std::string> manor_url;
    std::optional<std::string> manor_id;
    std::optional<std::string> manor_pubkey_b64; // exactly as the Manor presented it
    JsonBox credential;                          // null when absent
    std::optional<std::string> pairing_id;
    std::optional<std::string> approval_code;
    bool revoked = false;
};

// The hub client: the record, its directory, the device signing key and the HTTP
// transport every Manor exchange goes through (3 s to connect, 10 s per request, no
// redirects). The seed's text is wiped when the client goes.
class ManorClient {
public:
    ManorClient(std::string data_dir, Store store, Ed25519KeyPair key,
                std::shared_ptr<HttpTransport> transport)
        : data_dir_(std::move(data_dir)), store_(std::move(store)), key_(std::move(key)),
          transport_(std::move(transport)) {}
    ManorClient(ManorClient&&) noexcept = default;
    ManorClient& operator=(ManorClient&&) noexcept = default;
    ~ManorClient();

    const std::string& data_dir() const noexcept { return data_dir_; }
    const Store& store() const noexcept { return store_; }
    Store& store() noexcept { return store_; }
    const Ed25519KeyPair& signing_key() const noexcept { return key_; }
    HttpTransport& transport() const noexcept { return *transport_; }
    // The seam through which tests count or fault requests.
    void set_transport(std::shared_ptr<HttpTransport> transport) { transport_ = std::move(transport); }
    // The open proposal records of the last approval queue read, as the Manor sent them.
    // A decision digests the payload kept here: the page's copy has been through a
    // JSON round trip that may have changed its numbers.
    const Json& proposal_records() const noexcept { return proposal_records_.get(); }
    void set_proposal_records(const Json& records) { proposal_records_ = JsonBox(records); }

private:
    std::string data_dir_;
    Store store_;
    Ed25519KeyPair key_;
    std::shared_ptr<HttpTransport> transport_;
    JsonBox proposal_records_;
};

// Two-space indented JSON, the nine members in declared order, absent values as null,
// no final newline. Cannot fail.
std::string serialize_store(const Store& store);

// Strict: one JSON object; device_id, device_secret_b64 and revoked required (a missing
// one is named); a repeated member is named; other members ignored; wrong types refused.
tl::expected<Store, std::string> deserialize_store(std::string_view text);

// Loads or, on first start, creates the identity under ".device.lock", then converts
// legacy drafts. Every failure of its own is LOCAL.
tl::expected<ManorClient, ManorError> ensure_device_identity(std::string_view data_dir);

// Reads "device.json" again and proves it still holds the running client's identity;
// the saved device id. LOCAL "saved native identity missing" / "invalid" / "changed".
tl::expected<std::string, ManorError> load_saved_identity(const ManorClient& client);

// Writes the client's record sealed to "device.json". Takes no file lock: the Manor
// mutex orders writers within the process.
tl::expected<void, ManorError> save_device_store(const ManorClient& client);

// The first 16 hex digits of SHA-256 of the bytes, as "xxxx-xxxx-xxxx-xxxx".
std::string key_fingerprint(std::string_view bytes);

} // namespace selka

#pragma once

// The desktop's Secret Service (the freedesktop secrets API) through libsecret: small
// text secrets kept by the user's keyring, found again by a schema name and a set of
// attributes. Every call is synchronous and may wait on D-Bus.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

namespace selka {

struct SecretServiceError {
    enum class Kind {
        Unavailable, // no Secret Service answered (no session bus, no keyring running)
        Failed,      // it answered, and refused or failed
    };
    Kind kind;
    std::string message;
};

struct SecretKey {
    std::string schema; // e.g. "org.ormin.selka.DataProtectionKey"
    std::vector<std::pair<std::string, std::string>> attributes;
};

// The secret stored under exactly these attributes, or nullopt when there is none.
tl::expected<std::optional<std::string>, SecretServiceError> secret_lookup(const SecretKey& key);

// Stores (or replaces) the secret under these attributes in the default collection.
tl::expected<void, SecretServiceError> secret_store(const SecretKey& key, std::string_view label,
                                                    std::string_view secret);

// Removes the secret; true when one was there.
tl::expected<bool, SecretServiceError> secret_clear(const SecretKey& key);

} // namespace selka

#include <cstdint>
#include <span>

#include "platform/secure_bytes.hpp"

namespace selka {

// The object path that names the keyring's default collection, whatever it is called.
inline constexpr std::string_view kSecretDefaultCollection = "/org/freedesktop/secrets/aliases/default";

// An unlocked item carrying at least the key's attributes, with everything a caller
// needs to judge it: all of its attributes (the schema name "xdg:schema" left out),
// whether it lies in the default collection, and its secret bytes.
struct SecretItemFound {
    std::vector<std::pair<std::string, std::string>> attributes;
    bool in_default_collection = false;
    SecureBytes secret;
};

// Every item that matches the key (extra attributes allowed), in any collection. An
// item that is locked is never unlocked: a locked match is reported as Unavailable, so
// the caller goes elsewhere instead of the keyring asking the owner anything.
tl::expected<std::vector<SecretItemFound>, SecretServiceError> secret_find_items(const SecretKey& key);

// Stores (or replaces) binary secret bytes under exactly the key's attributes in the
// collection at `collection_path`, only when that collection exists and is open
// (otherwise Unavailable: nothing is created or unlocked).
tl::expected<void, SecretServiceError>
secret_store_bytes(const SecretKey& key, std::string_view label, std::span<const std::uint8_t> secret,
                   std::string_view collection_path = kSecretDefaultCollection);

// Deletes the unlocked items of the default collection that match the key; the count
// deleted. A locked match is Unavailable.
tl::expected<std::size_t, SecretServiceError> secret_remove_default_items(const SecretKey& key);

// Whether a secret stored now would be kept: the keyring answers and its default
// collection exists and is open (otherwise Unavailable; nothing is created or unlocked).
tl::expected<void, SecretServiceError> secret_default_collection_open();

} // namespace selka

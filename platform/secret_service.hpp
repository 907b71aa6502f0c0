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

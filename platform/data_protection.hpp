#pragma once

// Sealing bytes for this user: AES-256-GCM under a per-user 256-bit key. A blob is a
// version byte (1), a fresh 12-byte nonce, the ciphertext and its 16-byte tag. The
// caller's `aad` (a file header, say) is authenticated with it, so a blob moved behind
// another header does not open.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "platform/secure_bytes.hpp"

namespace selka {

inline constexpr std::uint8_t kProtectBlobVersion = 1;
inline constexpr std::size_t kProtectBlobOverhead = 1 + 12 + 16;

enum class UnprotectFailure {
    Malformed,   // too short, or an unknown version byte
    NotAuthentic // the key, the data or the authenticated header do not match
};

std::vector<std::uint8_t> protect_with_key(std::span<const std::uint8_t> key,
                                           std::span<const std::uint8_t> payload,
                                           std::span<const std::uint8_t> aad);

tl::expected<SecureBytes, UnprotectFailure> unprotect_with_key(std::span<const std::uint8_t> key,
                                                               std::span<const std::uint8_t> blob,
                                                               std::span<const std::uint8_t> aad);

// Sealing keys read once and kept for the rest of the process, each under the place it
// was read from (a key file's folder). A place not seen before (another HOME, another
// data folder) is read afresh, and only keys are kept, never their absence: a key that
// appears later is found then. The bytes are SecureBytes, wiped when the last holder of a
// key lets it go (for the process's own cache, at exit).
class SealingKeyCache {
public:
    using Key = std::shared_ptr<const SecureBytes>;

    // The key kept for `place`, or null.
    Key find(std::string_view place) const;
    // Keeps `key` for `place` unless one is kept there already; the key kept now. Two
    // threads reading one key file for the first time thus settle on one copy.
    Key keep(std::string_view place, Key key);
    // Lets every kept key go (each is wiped once its last holder lets go), so the next use
    // reads the keys afresh: for a process whose keys were changed under it on purpose,
    // as the keyring tests do between cases.
    void forget_all();

private:
    // A plain mutex: a failed insertion leaves the map as it was, so there is nothing a
    // poisoned state would have to guard against.
    mutable std::mutex mutex_;
    std::map<std::string, Key, std::less<>> keys_;
};

// The cache every sealing and unsealing of this process shares.
SealingKeyCache& process_sealing_keys();

} // namespace selka

#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/perfect_hash.hpp"

namespace selka {

// The whole UI, compiled into the program as one read-only table of brotli-compressed
// entries built from ui/ when the program is built (tools/asset_table). The compressed
// bytes stay in the program image; every request decompresses its own copy, so the UI
// is never held in memory as a whole. Read-only: shared by all threads without a lock.

enum class CspHashKind { Script, Style };

// A content-security-policy hash source: "'sha256-<base64 of the digest>'".
struct CspHash {
    CspHashKind kind;
    std::string_view source;
};

// One file of ui/: key "/" + its path below ui/ ("/locales/selka-locale-en.js").
struct AssetEntry {
    std::string_view key;
    std::size_t offset;          // of its compressed stream in the table's data
    std::size_t compressed_size; // the stream ends exactly here
    std::size_t size;            // of the file
    std::string_view media_type; // a Content-Type value
};

// The inline scripts' hash sources of one HTML page.
struct PageHashes {
    std::string_view page_key;
    std::span<const CspHash> hashes;
};

struct Asset {
    std::string bytes;
    std::string_view media_type;
};

class AssetSet {
public:
    constexpr AssetSet(std::string_view data, std::span<const AssetEntry> entries, PerfectHashIndex index,
                       std::span<const CspHash> script_hashes, std::span<const PageHashes> pages)
        : data_(data), entries_(entries), index_(index), script_hashes_(script_hashes), pages_(pages) {}

    // The entry's file bytes and media type, or nothing for an absent key. A stream that
    // does not decompress to exactly the recorded bytes (a broken build) is absent too.
    std::optional<Asset> get(std::string_view key) const;

    // Every entry, in the order the table holds them.
    std::span<const AssetEntry> entries() const { return entries_; }

    // One record per ".js" or ".mjs" entry, in byte order of the keys.
    std::span<const CspHash> script_hashes() const { return script_hashes_; }

    // The script hash list followed by the page's own inline-script hashes.
    std::vector<CspHash> page_hashes(std::string_view page_key) const;

private:
    const AssetEntry* find(std::string_view key) const;

    std::string_view data_;
    std::span<const AssetEntry> entries_;
    PerfectHashIndex index_;
    std::span<const CspHash> script_hashes_;
    std::span<const PageHashes> pages_;
};

// The table generated from ui/ (defined in the generated source of the build).
AssetSet embedded_asset_set();

} // namespace selka

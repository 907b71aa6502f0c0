#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "platform/perfect_hash.hpp"

namespace selka::assets {

// Brotli settings of every entry. The window is part of each stream's header; the
// quality is not recorded anywhere and only trades build time for size.
inline constexpr int kBrotliQuality = 11;
inline constexpr int kBrotliWindowBits = 22;

struct SourceFile {
    std::string key; // "/" + the path below the UI folder, "/" separated
    std::string bytes;
};

// Every regular file below `ui_dir`, sorted by key bytes. A symbolic link or any other
// kind of file is refused rather than skipped or followed: the table must hold exactly
// the folder's files and nothing from outside it. Names must be valid UTF-8.
tl::expected<std::vector<SourceFile>, std::string> collect_ui_files(const std::filesystem::path& ui_dir);

// "'sha256-" + standard base64 (padded) of SHA-256(bytes) + "'": 53 characters.
std::string csp_sha256_source(std::string_view bytes);

// The hash sources of an HTML page's inline scripts (script elements without a src
// attribute), in document order. Comments are skipped.
std::vector<std::string> inline_script_hash_sources(std::string_view html);

struct BuiltEntry {
    std::string key;
    std::string media_type;
    std::string compressed;
    std::size_t size = 0;
};

struct BuiltScriptHash {
    std::string key;
    std::string source;
};

struct BuiltPage {
    std::string key;
    std::vector<std::string> inline_hashes;
};

struct BuiltAssetSet {
    std::vector<BuiltEntry> entries; // in key order; the index positions refer to it
    PerfectHashLayout index;
    std::vector<BuiltScriptHash> script_hashes; // in key order
    std::vector<BuiltPage> pages;               // in key order
};

// Compresses every file (in parallel), hashes the scripts and the pages' inline
// scripts, and lays out the exact-match index. `files` must be sorted by key.
BuiltAssetSet build_asset_set(const std::vector<SourceFile>& files);

// The C++ source that defines embedded_asset_set() over static data. Depends only on
// `assets`: the same UI folder always gives the same bytes.
std::string emit_asset_source(const BuiltAssetSet& assets);

} // namespace selka::assets

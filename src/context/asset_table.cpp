/*
 * Looks up a file in a read-only table and unpacks it on request. get() asks find() for the entry,
 * checks its range against data_, and decompresses that slice into a string the caller owns.
 * page_hashes() works apart from this, joining two hash lists.
 */
#include "context/asset_table.hpp"

#include <brotli/decode.h>

#include <memory>

namespace selka {
namespace {

struct DecoderDeleter {
    void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};

// Decompresses one stream into exactly `size` bytes. The stream must end exactly at
// the end of `compressed` and yield exactly `size` bytes; anything else means the
// table was built wrong, and the entry is treated as absent.
std::optional<std::string> decompress_exactly(std::string_view compressed, std::size_t size) {
    std::unique_ptr<BrotliDecoderState, DecoderDeleter> decoder(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
    if (!decoder) return std::nullopt;
    std::string bytes(size, '\0');
    std::size_t available_in = compressed.size();
    const auto* next_in = reinterpret_cast<const std::uint8_t*>(compressed.data());
    std::size_t available_out = bytes.size();
    auto* next_out = reinterpret_cast<std::uint8_t*>(bytes.data());
    // One call is enough because the whole input and the whole output space are given at once. A
    // longer stream ends with a result other than success, and a shorter one leaves available_out
    // above zero.
    BrotliDecoderResult result = BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in,
                                                               &available_out, &next_out, nullptr);
    if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0 || available_out != 0)
        return std::nullopt;
    return bytes;
}

} // namespace

const AssetEntry* AssetSet::find(std::string_view key) const {
    std::uint32_t candidate = perfect_hash_candidate(index_, key);
    // The index only proposes a slot, so the bound and then the stored key decide whether the
    // entry exists.
    if (candidate >= entries_.size()) return nullptr;
    const AssetEntry& entry = entries_[candidate];
    return entry.key == key ? &entry : nullptr;
}

std::optional<Asset> AssetSet::get(std::string_view key) const {
    const AssetEntry* entry = find(key);
    if (entry == nullptr) return std::nullopt;
    // Subtracting avoids a sum that could wrap. With 100 bytes of data and offset 90, a
    // compressed_size of 20 exceeds the 10 left.
    if (entry->offset > data_.size() || entry->compressed_size > data_.size() - entry->offset)
        return std::nullopt;
    auto bytes = decompress_exactly(data_.substr(entry->offset, entry->compressed_size), entry->size);
    if (!bytes) return std::nullopt;
    return Asset{std::move(*bytes), entry->media_type};
}

std::vector<CspHash> AssetSet::page_hashes(std::string_view page_key) const {
    std::vector<CspHash> hashes(script_hashes_.begin(), script_hashes_.end());
    for (const PageHashes& page : pages_) {
        if (page.page_key != page_key) continue;
        hashes.insert(hashes.end(), page.hashes.begin(), page.hashes.end());
        break;
    }
    return hashes;
}

} // namespace selka

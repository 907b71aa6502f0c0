#include "asset_table/asset_table_builder.hpp"

#include <brotli/encode.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "platform/base64.hpp"
#include "platform/crypto.hpp"
#include "platform/media_type.hpp"
#include "platform/utf8.hpp"

namespace selka::assets {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kLiteralLineBytes = 96;

tl::expected<std::string, std::string> read_whole_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return tl::make_unexpected(fmt::format("cannot open {}", path.string()));
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return tl::make_unexpected(fmt::format("cannot read {}", path.string()));
    return bytes;
}

bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool is_script_key(std::string_view key) {
    return ends_with(key, ".js") || ends_with(key, ".mjs");
}

bool is_page_key(std::string_view key) {
    return media_type_for_path(key).starts_with("text/html");
}

struct EncoderDeleter {
    void operator()(BrotliEncoderState* state) const { BrotliEncoderDestroyInstance(state); }
};

// One complete stream through the streaming encoder. The one-shot call writes a bare
// 16-bit-window marker for an empty file; the stream keeps the 22-bit window for every
// entry alike.
std::string compress(std::string_view bytes) {
    std::unique_ptr<BrotliEncoderState, EncoderDeleter> encoder(
        BrotliEncoderCreateInstance(nullptr, nullptr, nullptr));
    if (!encoder || !BrotliEncoderSetParameter(encoder.get(), BROTLI_PARAM_QUALITY, kBrotliQuality) ||
        !BrotliEncoderSetParameter(encoder.get(), BROTLI_PARAM_LGWIN, kBrotliWindowBits) ||
        !BrotliEncoderSetParameter(encoder.get(), BROTLI_PARAM_MODE, BROTLI_MODE_GENERIC))
        throw std::runtime_error("brotli encoder unavailable");
    std::string out;
    std::size_t available_in = bytes.size();
    const auto* next_in = reinterpret_cast<const std::uint8_t*>(bytes.data());
    std::array<std::uint8_t, 64 * 1024> chunk{};
    while (true) {
        std::size_t available_out = chunk.size();
        std::uint8_t* next_out = chunk.data();
        if (!BrotliEncoderCompressStream(encoder.get(), BROTLI_OPERATION_FINISH, &available_in, &next_in,
                                         &available_out, &next_out, nullptr))
            throw std::runtime_error("brotli compression failed");
        out.append(reinterpret_cast<const char*>(chunk.data()), chunk.size() - available_out);
        if (BrotliEncoderIsFinished(encoder.get())) break;
    }
    return out;
}

// Case-insensitive search for an ASCII `needle` (given in lower case).
std::size_t find_ascii_ci(std::string_view text, std::string_view needle, std::size_t from) {
    if (needle.size() > text.size()) return std::string_view::npos;
    for (std::size_t i = from; i + needle.size() <= text.size(); ++i) {
        bool same = true;
        for (std::size_t j = 0; j < needle.size() && same; ++j)
            same = std::tolower(static_cast<unsigned char>(text[i + j])) == needle[j];
        if (same) return i;
    }
    return std::string_view::npos;
}

bool is_html_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

// Walks the attributes of a start tag from `pos` (just after the tag name) to its '>'.
// Returns the position after '>' (npos when the tag never ends) and whether a src
// attribute was present.
std::pair<std::size_t, bool> scan_start_tag(std::string_view html, std::size_t pos) {
    bool has_src = false;
    while (pos < html.size()) {
        char c = html[pos];
        if (c == '>') return {pos + 1, has_src};
        if (is_html_space(c) || c == '/') {
            ++pos;
            continue;
        }
        std::size_t name_start = pos;
        while (pos < html.size() && !is_html_space(html[pos]) && html[pos] != '=' && html[pos] != '>' &&
               html[pos] != '/')
            ++pos;
        std::string name(html.substr(name_start, pos - name_start));
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
        if (name == "src") has_src = true;
        while (pos < html.size() && is_html_space(html[pos]))
            ++pos;
        if (pos >= html.size() || html[pos] != '=') continue;
        ++pos;
        while (pos < html.size() && is_html_space(html[pos]))
            ++pos;
        if (pos < html.size() && (html[pos] == '"' || html[pos] == '\'')) {
            std::size_t close = html.find(html[pos], pos + 1);
            pos = close == std::string_view::npos ? html.size() : close + 1;
        } else {
            while (pos < html.size() && !is_html_space(html[pos]) && html[pos] != '>')
                ++pos;
        }
    }
    return {std::string_view::npos, has_src};
}

void append_escaped(std::string& out, std::string_view bytes) {
    for (char c : bytes) {
        auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7F && c != '"' && c != '\\' && c != '?') {
            out.push_back(c);
        } else {
            // Always three octal digits, so a following digit cannot extend the escape.
            out.push_back('\\');
            out.push_back(static_cast<char>('0' + ((byte >> 6) & 7)));
            out.push_back(static_cast<char>('0' + ((byte >> 3) & 7)));
            out.push_back(static_cast<char>('0' + (byte & 7)));
        }
    }
}

std::string literal(std::string_view bytes) {
    std::string out = "\"";
    append_escaped(out, bytes);
    out += '"';
    return out;
}

// The compressed streams, one after another, as adjacent string literals.
void emit_data(std::string& out, const std::vector<BuiltEntry>& entries) {
    out += "constexpr char kData[] =\n";
    bool any = false;
    for (const auto& entry : entries) {
        std::string_view rest = entry.compressed;
        while (!rest.empty()) {
            std::string_view piece = rest.substr(0, kLiteralLineBytes);
            rest.remove_prefix(piece.size());
            out += "    \"";
            append_escaped(out, piece);
            out += "\"\n";
            any = true;
        }
    }
    if (!any) out += "    \"\"\n";
    out += "    ;\n\n";
}

template <typename Items, typename Emit>
void emit_array(std::string& out, std::string_view type, std::string_view name, const Items& items,
                Emit emit) {
    out += fmt::format("constexpr std::array<{}, {}> {}{{", type, items.size(), name);
    if (items.empty()) {
        out += "};\n\n";
        return;
    }
    out += "{\n";
    for (const auto& item : items)
        out += "    " + emit(item) + ",\n";
    out += "}};\n\n";
}

std::string csp_hash_literal(std::string_view source) {
    return fmt::format("CspHash{{CspHashKind::Script, {}}}", literal(source));
}

} // namespace

tl::expected<std::vector<SourceFile>, std::string> collect_ui_files(const fs::path& ui_dir) {
    std::error_code error;
    if (!fs::is_directory(fs::symlink_status(ui_dir, error)))
        return tl::make_unexpected(fmt::format("{} is not a directory", ui_dir.string()));
    std::vector<SourceFile> files;
    fs::recursive_directory_iterator walk(ui_dir, error);
    for (; !error && walk != fs::recursive_directory_iterator(); walk.increment(error)) {
        const fs::directory_entry& entry = *walk;
        fs::file_status status = entry.symlink_status(error);
        if (error) break;
        if (fs::is_directory(status)) continue;
        std::string relative = entry.path().lexically_relative(ui_dir).generic_string();
        if (fs::is_symlink(status))
            return tl::make_unexpected(fmt::format(
                "{} is a symbolic link; the UI folder must hold only files", entry.path().string()));
        if (!fs::is_regular_file(status))
            return tl::make_unexpected(fmt::format("{} is not a regular file", entry.path().string()));
        if (!is_valid_utf8(relative))
            return tl::make_unexpected(fmt::format("{} has a name that is not UTF-8", entry.path().string()));
        auto bytes = read_whole_file(entry.path());
        if (!bytes) return tl::make_unexpected(bytes.error());
        files.push_back({"/" + relative, std::move(*bytes)});
    }
    if (error)
        return tl::make_unexpected(fmt::format("cannot walk {}: {}", ui_dir.string(), error.message()));
    std::sort(files.begin(), files.end(),
              [](const SourceFile& a, const SourceFile& b) { return a.key < b.key; });
    return files;
}

std::string csp_sha256_source(std::string_view bytes) {
    return "'sha256-" + base64_encode(sha256(bytes)) + "'";
}

std::vector<std::string> inline_script_hash_sources(std::string_view html) {
    std::vector<std::string> sources;
    std::size_t pos = 0;
    while (pos < html.size()) {
        std::size_t open = html.find('<', pos);
        if (open == std::string_view::npos) break;
        if (html.substr(open, 4) == "<!--") {
            std::size_t close = html.find("-->", open + 4);
            if (close == std::string_view::npos) break;
            pos = close + 3;
            continue;
        }
        std::size_t after_name = open + 7;
        if (find_ascii_ci(html.substr(open, 7), "<script", 0) != 0 || after_name >= html.size() ||
            !(is_html_space(html[after_name]) || html[after_name] == '>' || html[after_name] == '/')) {
            pos = open + 1;
            continue;
        }
        auto [content_start, has_src] = scan_start_tag(html, after_name);
        if (content_start == std::string_view::npos) break;
        std::size_t content_end = find_ascii_ci(html, "</script", content_start);
        if (content_end == std::string_view::npos) content_end = html.size();
        if (!has_src)
            sources.push_back(csp_sha256_source(html.substr(content_start, content_end - content_start)));
        pos = content_end;
    }
    return sources;
}

BuiltAssetSet build_asset_set(const std::vector<SourceFile>& files) {
    BuiltAssetSet built;
    built.entries.resize(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        built.entries[i].key = files[i].key;
        built.entries[i].media_type = std::string(media_type_for_path(files[i].key));
        built.entries[i].size = files[i].bytes.size();
    }

    // The highest quality is slow; each file is compressed on its own, so the files are
    // shared out among the cores. Every result lands in its own slot: the output does
    // not depend on which worker took which file.
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::size_t workers = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 16);
    {
        std::vector<std::jthread> pool;
        for (std::size_t w = 0; w < std::min(workers, files.size()); ++w)
            pool.emplace_back([&] {
                for (std::size_t i = next++; i < files.size(); i = next++) {
                    try {
                        built.entries[i].compressed = compress(files[i].bytes);
                    } catch (const std::exception&) {
                        failed = true;
                    }
                }
            });
    }
    if (failed) throw std::runtime_error("an asset could not be compressed");

    std::vector<std::string> keys;
    keys.reserve(files.size());
    for (const auto& file : files) {
        keys.push_back(file.key);
        if (is_script_key(file.key)) built.script_hashes.push_back({file.key, csp_sha256_source(file.bytes)});
        if (is_page_key(file.key)) built.pages.push_back({file.key, inline_script_hash_sources(file.bytes)});
    }
    built.index = build_perfect_hash(keys);
    return built;
}

std::string emit_asset_source(const BuiltAssetSet& assets) {
    std::size_t data_bytes = 0;
    for (const auto& entry : assets.entries)
        data_bytes += entry.compressed.size();
    std::string out;
    out.reserve(data_bytes * 3 + 4096);
    out += "// Generated from the UI folder by asset-table-gen at build time. Do not edit.\n"
           "#include <array>\n"
           "#include <cstdint>\n\n"
           "#include \"context/asset_table.hpp\"\n\n"
           "namespace selka {\n"
           "namespace {\n\n";
    emit_data(out, assets.entries);

    std::size_t offset = 0;
    std::vector<std::string> entry_lines;
    for (const auto& entry : assets.entries) {
        entry_lines.push_back(fmt::format("AssetEntry{{{}, {}U, {}U, {}U, {}}}", literal(entry.key), offset,
                                          entry.compressed.size(), entry.size, literal(entry.media_type)));
        offset += entry.compressed.size();
    }
    emit_array(out, "AssetEntry", "kEntries", entry_lines, [](const std::string& line) { return line; });
    auto number = [](std::uint32_t value) { return fmt::format("{}U", value); };
    emit_array(out, "std::uint32_t", "kDisplacements", assets.index.displacements, number);
    emit_array(out, "std::uint32_t", "kSlots", assets.index.slots, number);
    emit_array(out, "CspHash", "kScriptHashes", assets.script_hashes,
               [](const BuiltScriptHash& hash) { return csp_hash_literal(hash.source); });
    for (std::size_t p = 0; p < assets.pages.size(); ++p)
        emit_array(out, "CspHash", fmt::format("kPage{}Hashes", p), assets.pages[p].inline_hashes,
                   [](const std::string& source) { return csp_hash_literal(source); });
    std::vector<std::string> page_lines;
    for (std::size_t p = 0; p < assets.pages.size(); ++p)
        page_lines.push_back(fmt::format("PageHashes{{{}, kPage{}Hashes}}", literal(assets.pages[p].key), p));
    emit_array(out, "PageHashes", "kPages", page_lines, [](const std::string& line) { return line; });

    out += "} // namespace\n\n"
           "AssetSet embedded_asset_set() {\n";
    out +=
        fmt::format("    return AssetSet(std::string_view(kData, sizeof(kData) - 1), kEntries,\n"
                    "                    PerfectHashIndex{{{}ULL, kDisplacements, kSlots}}, kScriptHashes, "
                    "kPages);\n",
                    assets.index.seed);
    out += "}\n\n"
           "} // namespace selka\n";
    return out;
}

} // namespace selka::assets

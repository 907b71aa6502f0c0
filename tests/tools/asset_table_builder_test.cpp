/*
 * Takes small folders written to temporary directories through the builder's three stages.
 * collect_ui_files reads a folder into keyed byte strings or an error, build_asset_set turns those
 * into compressed entries, script hashes and pages, and emit_asset_source renders that set as
 * text. Expected values are worked out here instead of being read back from the builder:
 * sha256_source makes the hash strings, while decompress and declared_window_bits open the brotli
 * streams. Tests that read a folder start from a fresh SampleUi, so fixed positions such as
 * (*files)[2] or entries[5] depend on its file names and their byte order.
 */
#include "asset_table/asset_table_builder.hpp"

#include <brotli/decode.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/base64.hpp"
#include "platform/crypto.hpp"
#include "support/temp_dir.hpp"

namespace selka::assets {
namespace {

namespace fs = std::filesystem;

void write_file(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    // Binary mode and an explicit length keep NUL bytes and line ends exactly as given, which the
    // byte and hash comparisons rely on.
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string sha256_source(std::string_view bytes) {
    return "'sha256-" + base64_encode(sha256(bytes)) + "'";
}

// The window size a brotli stream declares in its first bits (RFC 7932, 9.1).
int declared_window_bits(std::string_view stream) {
    // at() throws on an empty stream, so a missing stream fails the test instead of being read
    // past its end.
    auto byte = static_cast<unsigned char>(stream.at(0));
    if ((byte & 1U) == 0) return 16;
    // With the lowest bit set, the next three bits count up from 17. A first byte of 0x0B is
    // binary 1011: the low bit is 1 and n is 5, which gives 22.
    unsigned n = (byte >> 1) & 7U;
    if (n != 0) return static_cast<int>(17 + n);
    // Three zero bits there hand over to the next three, which cover 17 and the windows below 16.
    unsigned m = (byte >> 4) & 7U;
    return m == 0 ? 17 : static_cast<int>(8 + m);
}

std::string decompress(std::string_view stream, std::size_t size) {
    std::string out(size, '\0');
    std::size_t out_size = out.size();
    // out_size goes in as the buffer's capacity and comes back as the decoded length. A stream
    // that holds more than `size` bytes does not succeed, and a shorter one is trimmed below, so
    // both differ from the file's bytes.
    auto result = BrotliDecoderDecompress(stream.size(), reinterpret_cast<const std::uint8_t*>(stream.data()),
                                          &out_size, reinterpret_cast<std::uint8_t*>(out.data()));
    if (result != BROTLI_DECODER_RESULT_SUCCESS) return "<broken stream>";
    out.resize(out_size);
    return out;
}

// A small UI folder with every kind of file the table must take as it is.
struct SampleUi {
    test::TempDir dir{"selka-ui"};
    SampleUi() {
        // The page's only script has a src, so its inline hash list must come out empty.
        write_file(dir.path() / "index.html", "<!doctype html><script src=\"app.js\"></script>");
        write_file(dir.path() / "app.js", "window.App = {};\n");
        write_file(dir.path() / "realm-v1/adapter.mjs", "export const a = 1;\n");
        write_file(dir.path() / "realm.css", "body { color: #fff; }\n");
        write_file(dir.path() / "locales/selka-locale-en.js", std::string(100'000, 'x'));
        // The explicit length of 6 is needed because the first byte is NUL; without it the string
        // would be empty.
        write_file(dir.path() / "assets/blob.bin", std::string("\0\x01\xff\"\\?", 6));
        write_file(dir.path() / "empty.json", "");
        write_file(dir.path() / ".hidden", "kept too");
    }
};

TEST(CollectUiFiles, TakesEveryFileWithSlashKeysInByteOrder) {
    SampleUi ui;
    auto files = collect_ui_files(ui.dir.path());
    ASSERT_TRUE(files) << files.error();
    std::vector<std::string> keys;
    for (const auto& file : *files)
        keys.push_back(file.key);
    // Whole keys are compared byte by byte: '-' (0x2D) sorts before '.' (0x2E), so the file in
    // realm-v1 comes ahead of realm.css.
    EXPECT_EQ(keys, (std::vector<std::string>{"/.hidden", "/app.js", "/assets/blob.bin", "/empty.json",
                                              "/index.html", "/locales/selka-locale-en.js",
                                              "/realm-v1/adapter.mjs", "/realm.css"}));
    EXPECT_EQ((*files)[2].bytes, std::string("\0\x01\xff\"\\?", 6));
}

TEST(CollectUiFiles, RefusesWhatIsNotAPlainFile) {
    struct Case {
        const char* name;
        // Returning void is what allows ASSERT_EQ inside a case; a failure there leaves only the
        // lambda, and the loop goes on.
        void (*make)(const fs::path& ui);
    };
    const Case cases[] = {
        {"a link to a file outside",
         [](const fs::path& ui) { fs::create_symlink("/etc/hostname", ui / "host"); }},
        {"a link to a folder", [](const fs::path& ui) { fs::create_directory_symlink("/etc", ui / "etc"); }},
        {"a named pipe", [](const fs::path& ui) { ASSERT_EQ(::mkfifo((ui / "fifo").c_str(), 0600), 0); }},
    };
    for (const auto& c : cases) {
        // Each case gets its own folder, so the one odd entry is the only possible reason for the
        // refusal.
        SampleUi ui;
        c.make(ui.dir.path());
        EXPECT_FALSE(collect_ui_files(ui.dir.path())) << c.name;
    }
    EXPECT_FALSE(collect_ui_files("/nonexistent/ui"));
}

TEST(BuildAssetSet, EveryEntryIsOneBrotliStreamOfTheFileWithA22BitWindow) {
    SampleUi ui;
    auto files = collect_ui_files(ui.dir.path()).value();
    BuiltAssetSet built = build_asset_set(files);
    // This has to be fatal, because the loop indexes both lists with the same i.
    ASSERT_EQ(built.entries.size(), files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        const BuiltEntry& entry = built.entries[i];
        EXPECT_EQ(entry.key, files[i].key);
        EXPECT_EQ(entry.size, files[i].bytes.size()) << entry.key;
        EXPECT_EQ(decompress(entry.compressed, entry.size), files[i].bytes) << entry.key;
        EXPECT_EQ(declared_window_bits(entry.compressed), 22) << entry.key;
    }
    // Entry 5 is /locales/selka-locale-en.js, 100,000 copies of one letter; a change to SampleUi's
    // files can move it.
    EXPECT_LT(built.entries[5].compressed.size(), 1000u) << "repetitive text compresses";
}

TEST(BuildAssetSet, HashesExactlyTheScriptsInKeyOrder) {
    SampleUi ui;
    BuiltAssetSet built = build_asset_set(collect_ui_files(ui.dir.path()).value());
    std::vector<std::pair<std::string, std::string>> hashes;
    for (const auto& hash : built.script_hashes) {
        hashes.emplace_back(hash.key, hash.source);
        // The 32-byte digest is 44 characters in base64; the opening quote with "sha256-" adds 8
        // and the closing quote 1, making 53.
        EXPECT_EQ(hash.source.size(), 53u) << hash.key;
    }
    EXPECT_EQ(hashes, (std::vector<std::pair<std::string, std::string>>{
                          {"/app.js", sha256_source("window.App = {};\n")},
                          {"/locales/selka-locale-en.js", sha256_source(std::string(100'000, 'x'))},
                          {"/realm-v1/adapter.mjs", sha256_source("export const a = 1;\n")},
                      }));
}

TEST(BuildAssetSet, AChangedScriptByteChangesItsHash) {
    SampleUi ui;
    std::string before = build_asset_set(collect_ui_files(ui.dir.path()).value()).script_hashes.at(0).source;
    // Only the last byte differs and the length stays the same, so the hash must depend on
    // content. Position 0 is /app.js in both builds, as it is the first script in key order.
    write_file(ui.dir.path() / "app.js", "window.App = {};\r");
    std::string after = build_asset_set(collect_ui_files(ui.dir.path()).value()).script_hashes.at(0).source;
    EXPECT_NE(before, after);
}

TEST(BuildAssetSet, EveryPageGetsItsInlineScriptList) {
    SampleUi ui;
    write_file(ui.dir.path() / "approval.html", "<html><script>boot()</script></html>");
    BuiltAssetSet built = build_asset_set(collect_ui_files(ui.dir.path()).value());
    ASSERT_EQ(built.pages.size(), 2u);
    EXPECT_EQ(built.pages[0].key, "/approval.html");
    // The hash covers just the text between the tags, here "boot()".
    EXPECT_EQ(built.pages[0].inline_hashes, std::vector<std::string>{sha256_source("boot()")});
    EXPECT_EQ(built.pages[1].key, "/index.html");
    EXPECT_TRUE(built.pages[1].inline_hashes.empty());
}

TEST(InlineScriptHashSources, HashesOnlyScriptElementsWithoutSource) {
    struct Case {
        const char* name;
        const char* html;
        std::vector<std::string> contents;
    };
    // The near misses matter most: data-src must not count as src, "<scripts>" is not a script
    // element, and a '>' inside quotes must not end the tag.
    const Case cases[] = {
        {"external script", "<script src=\"a.js\"></script>", {}},
        {"external, upper case", "<SCRIPT SRC='a.js'></SCRIPT>", {}},
        {"inline script", "<p>x</p><script>run();</script>", {"run();"}},
        {"inline with attributes", "<script type=\"text/javascript\" data-src=\"x\">a</script>", {"a"}},
        {"upper-case tag", "<SCRIPT>b</SCRIPT>", {"b"}},
        {"two scripts", "<script>one</script><script src=x.js></script><script>two</script>", {"one", "two"}},
        {"inside a comment", "<!-- <script>c</script> -->", {}},
        {"a longer tag name", "<scripts>d</scripts>", {}},
        {"no script", "<!doctype html><main></main>", {}},
        {"a '>' inside a quoted attribute", "<script data-x=\"a>b\">e</script>", {"e"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> expected;
        for (const auto& content : c.contents)
            expected.push_back(sha256_source(content));
        // Comparing whole vectors also checks that hashes come in document order and that no extra
        // ones appear.
        EXPECT_EQ(inline_script_hash_sources(c.html), expected) << c.name;
    }
}

TEST(EmitAssetSource, TheSameFolderGivesTheSameBytes) {
    SampleUi ui;
    std::string first = emit_asset_source(build_asset_set(collect_ui_files(ui.dir.path()).value()));
    // The same files written again, newer and in another order, somewhere else.
    test::TempDir copy{"selka-ui-copy"};
    std::vector<fs::path> sources;
    for (const auto& entry : fs::recursive_directory_iterator(ui.dir.path()))
        if (entry.is_regular_file()) sources.push_back(entry.path());
    // Directory iteration order is unspecified, so reversing it makes the creation order differ
    // from the order just seen. Output that followed either order instead of the keys could then
    // differ.
    std::reverse(sources.begin(), sources.end());
    for (const auto& source : sources) {
        std::ifstream in(source, std::ios::binary);
        // Stream-buffer iterators read raw characters, so whitespace and NUL bytes survive the
        // copy.
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        write_file(copy.path() / source.lexically_relative(ui.dir.path()), bytes);
    }
    std::string second = emit_asset_source(build_asset_set(collect_ui_files(copy.path()).value()));
    EXPECT_EQ(first, second);
    EXPECT_EQ(first.find(ui.dir.path().string()), std::string::npos) << "no build path in the output";
}

} // namespace
} // namespace selka::assets

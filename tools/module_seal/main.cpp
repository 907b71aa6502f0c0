// module-seal <catalogue dir> (--module <template.json> <source dir> [--file <key>=<path>]...)...
//
// Lays out the module catalogue: every module's files (each `files` key of its template
// taken from <source dir>/<key>, or from the path a --file names for that key), its
// sealed module.json and registry.json, modules in the order given. The same inputs give
// the same bytes.
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "module_seal/module_seal.hpp"
#include "platform/json_full.hpp"

namespace {

namespace fs = std::filesystem;
using selka::module_seal::ModuleSource;

constexpr const char* kUsage = "usage: module-seal <catalogue dir> (--module <template.json> <source dir> "
                               "[--file <key>=<path>]...)...\n";

// A file that is missing, unreadable or not JSON gives an error that names its path, so the
// message shows which module's template is at fault.
tl::expected<selka::Json, std::string> read_template(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A failed open sets the fail bit without the end-of-file bit, which is what this test looks
    // for. An empty file opens well and is left to the parser.
    if (!in && !in.eof()) return tl::make_unexpected("cannot read " + path.string());
    auto value = selka::read_json(text);
    if (!value) return tl::make_unexpected(path.string() + " is not JSON: " + value.error().message);
    return std::move(*value);
}

// One module's arguments from `at`, which names its template; `at` is left after them.
tl::expected<ModuleSource, std::string> read_module(const std::vector<std::string_view>& args,
                                                    std::size_t& at) {
    // Two arguments must remain, the template and the source directory. The caller has just
    // stepped past "--module", so `at` may already equal the argument count.
    if (at + 1 >= args.size()) return tl::make_unexpected(std::string(kUsage));
    ModuleSource module;
    auto manifest = read_template(args[at]);
    if (!manifest) return tl::make_unexpected(manifest.error());
    module.manifest = std::move(*manifest);
    const fs::path source_dir(args[at + 1]);
    at += 2;
    std::map<std::string, fs::path> named;
    // Stops at the first argument that is not "--file", or at a "--file" with nothing after it;
    // that one stays at `at`, where run refuses it because it is not "--module".
    for (; at + 1 < args.size() && args[at] == "--file"; at += 2) {
        const std::string_view pair = args[at + 1];
        // Splits at the first equals sign, so a path may hold one but a key may not: "a=b=c" gives
        // key "a" and path "b=c". A key named twice keeps its last path.
        const std::size_t equals = pair.find('=');
        if (equals == std::string_view::npos) return tl::make_unexpected(std::string(kUsage));
        named[std::string(pair.substr(0, equals))] = fs::path(pair.substr(equals + 1));
    }
    const selka::Json* files = selka::find_member(module.manifest, "files");
    if (files == nullptr || !files->is_object()) return tl::make_unexpected("a template without its files");
    for (const auto& [key, digest] : files->items()) {
        const auto found = named.find(key);
        module.files[key] = found != named.end() ? found->second : source_dir / key;
        // Each used name is removed, so whatever is left in `named` afterwards is a key the
        // template does not have.
        if (found != named.end()) named.erase(found);
    }
    if (!named.empty())
        return tl::make_unexpected("--file names a key the template lacks: " + named.begin()->first);
    return module;
}

int run(int argc, char** argv) {
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    // The shortest full command has four arguments: the catalogue directory, "--module", a
    // template and a source directory.
    if (args.size() < 4) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    std::vector<ModuleSource> modules;
    // No step in the loop header, because read_module moves `at` past what it used. With "dir
    // --module t s --file k=p --module ...", `at` goes from 1 to 2, 4 and then 6, the next
    // "--module".
    for (std::size_t at = 1; at < args.size();) {
        if (args[at] != "--module") {
            std::fputs(kUsage, stderr);
            return 2;
        }
        ++at;
        auto module = read_module(args, at);
        if (!module) {
            std::fprintf(stderr, "module-seal: %s\n", module.error().c_str());
            return 1;
        }
        modules.push_back(std::move(*module));
    }
    // Reached only after all modules' arguments were read, so a bad later template stops the run
    // before anything is written.
    auto written = selka::module_seal::write_sealed_catalogue(fs::path(args[0]), modules);
    if (!written) {
        std::fprintf(stderr, "module-seal: %s\n", written.error().c_str());
        return 1;
    }
    return 0;
}

} // namespace

// Expected failures come back from run as exit codes; this catches what is thrown instead, such as
// by filesystem calls made without an error code.
int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "module-seal: %s\n", error.what());
        return 1;
    }
}

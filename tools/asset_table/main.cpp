// asset-table-gen <ui-folder> <output.cpp>
//
// Builds the embedded asset table from the UI folder: every file, brotli-compressed,
// with the script hash list and the per-page inline-script hashes, written as a C++
// source of static data. The output depends only on the folder's file names and
// contents, never on where the folder is, file times or the order the walk found them.
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>

#include "asset_table/asset_table_builder.hpp"

namespace {

namespace fs = std::filesystem;

// Writes beside the target and renames over it, so that an interrupted run never
// leaves a half-written source that the build would take as up to date.
bool write_replacing(const fs::path& target, const std::string& text) {
    fs::path temporary = target;
    temporary += ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        out.close();
        if (!out) return false;
    }
    std::error_code error;
    fs::rename(temporary, target, error);
    return !error;
}

int run(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: asset-table-gen <ui-folder> <output.cpp>\n", stderr);
        return 2;
    }
    auto files = selka::assets::collect_ui_files(argv[1]);
    if (!files) {
        std::fprintf(stderr, "asset-table-gen: %s\n", files.error().c_str());
        return 1;
    }
    std::string source = selka::assets::emit_asset_source(selka::assets::build_asset_set(*files));
    if (!write_replacing(argv[2], source)) {
        std::fprintf(stderr, "asset-table-gen: cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "asset-table-gen: %s\n", error.what());
        return 1;
    }
}

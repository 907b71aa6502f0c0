#pragma once

// Lays out and seals a module catalogue: each module's files copied into
// `<catalogue>/<id>/`, its manifest completed with the digest of every file and its seal
// and written as `module.json`, and `registry.json` naming every module with its version
// and seal. Files are written with group and other write cleared, and the text files
// with two-space indentation, keys in byte order and a final line feed, so the same
// inputs always give the same bytes.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "platform/json_full.hpp"

namespace selka::module_seal {

// One module to lay out: its manifest without digests (`module_sha256` and every value of
// `files` the empty text) and, for each key of `files`, the file to ship under it.
struct ModuleSource {
    Json manifest;
    std::map<std::string, std::filesystem::path> files;
};

// The module's manifest completed for the files now in `module_dir`: each `files` value
// set to the digest of its file, then `module_sha256` to the seal. A failure names what
// is wrong.
tl::expected<Json, std::string> seal_module_directory(Json manifest, const std::filesystem::path& module_dir);

// The text of a manifest or catalogue file: two-space indentation, keys in byte order,
// one final line feed.
std::string shipped_json_text(const Json& value);

// registry.json for the sealed manifests, in the order given.
Json catalogue_value(const std::vector<Json>& sealed_manifests);

// Builds the catalogue in a fresh directory beside `catalogue_dir` and puts it in its
// place; an earlier catalogue there is replaced, anything else at the path is refused.
// Every manifest must pass the registry's own manifest rules once sealed.
tl::expected<void, std::string> write_sealed_catalogue(const std::filesystem::path& catalogue_dir,
                                                       const std::vector<ModuleSource>& modules);

} // namespace selka::module_seal

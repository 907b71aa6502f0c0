/*
 * Copies each module's files into a staging directory, hashes the copies into the module's
 * manifest, seals it, and puts the finished tree where the catalogue belongs.
 * write_sealed_catalogue drives the work: lay_out_module runs once per module and returns the
 * sealed manifest, and those manifests become the catalogue rows. The order matters, since digests
 * must be filled in before the seal is taken, and the seal before the rows are built. The earlier
 * catalogue is touched only in the last step, so a failure before that leaves it as it was.
 */
#include "module_seal/module_seal.hpp"

#include <fstream>
#include <set>

#include "platform/crypto.hpp"
#include "platform/hex.hpp"
#include "platform/json_full.hpp"
#include "platform/try.hpp"
#include "skyweave/manifest.hpp"
#include "skyweave/registry.hpp"
#include "skyweave/value_rules.hpp"

namespace selka::module_seal {
namespace {

namespace fs = std::filesystem;

// Shipped files: everyone may read them, only their owner may change them; the service
// program may be run by everyone too.
constexpr fs::perms kShippedFileMode =
    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;
constexpr fs::perms kShippedProgramMode =
    kShippedFileMode | fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
// Equal to the program mode, 0755, because a directory needs its execute bits to be entered.
constexpr fs::perms kShippedDirectoryMode = kShippedProgramMode;
constexpr std::size_t kReadChunkBytes = 64 * 1024;
constexpr const char* kStagingSuffix = ".sealing";

// The unexpected value converts to any tl::expected with a string error, so one helper serves
// functions returning text, Json or nothing.
tl::unexpected<std::string> failure(std::string text) {
    return tl::make_unexpected(std::move(text));
}

tl::expected<std::string, std::string> file_sha256(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return failure("cannot read " + path.string());
    Sha256Stream digest;
    std::string chunk(kReadChunkBytes, '\0');
    while (in) {
        in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        // Only the bytes just read count, since the rest of the buffer still holds the previous
        // chunk. A file of 100,000 bytes is hashed as 65,536 and then 34,464.
        digest.update(std::string_view(chunk.data(), static_cast<std::size_t>(in.gcount())));
    }
    // The last short read sets the fail bit even when all went well, so only the bad bit is taken
    // as a read error.
    if (in.bad()) return failure("cannot read " + path.string());
    return hex_lower(digest.finish());
}

tl::expected<void, std::string> write_text(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    // Closing flushes the buffer, so a write that fails only then still shows in the stream state
    // tested below.
    out.close();
    std::error_code error;
    if (out) fs::permissions(path, kShippedFileMode, fs::perm_options::replace, error);
    if (!out || error) return failure("cannot write " + path.string());
    return {};
}

// Creates `directory` and the directories up to it below `top`, all with the shipped
// directory mode whatever the process's file mode mask.
tl::expected<void, std::string> make_directories(const fs::path& top, const fs::path& directory) {
    std::error_code error;
    fs::create_directories(directory, error);
    // Walks upward and stops before `top`: for top "c" and directory "c/m/bin" it sets the mode on
    // "c/m/bin" and "c/m". The relative-path test ends the walk at the root or an empty path if
    // `top` is never met.
    for (fs::path at = directory; !error && at != top && at.has_relative_path(); at = at.parent_path())
        fs::permissions(at, kShippedDirectoryMode, fs::perm_options::replace, error);
    if (error) return failure("cannot make " + directory.string() + ": " + error.message());
    return {};
}

// The template gives every member but the digests, and names exactly the files given.
tl::expected<std::string, std::string> check_template(const ModuleSource& module) {
    const Json& manifest = module.manifest;
    const std::string* id = string_member(manifest, "module_id");
    // The id becomes a directory name under the catalogue, so it is checked before any path is
    // built from it.
    if (id == nullptr || !skyweave::is_valid_module_id(*id)) return failure("a template without a module id");
    const Json* files = find_member(manifest, "files");
    const std::string* seal = string_member(manifest, "module_sha256");
    if (files == nullptr || !files->is_object() || seal == nullptr || !seal->empty())
        return failure(*id + ": a template holds no digests, and names its files");
    std::set<std::string> declared;
    for (const auto& [key, digest] : files->items()) {
        if (!digest.is_string() || !digest.get_ref<const std::string&>().empty())
            return failure(*id + ": a template holds no digests");
        declared.insert(key);
    }
    std::set<std::string> given;
    for (const auto& entry : module.files)
        given.insert(entry.first);
    // Comparing whole sets catches both a named file that was not given and a given file that was
    // not named.
    if (declared != given) return failure(*id + ": the files given are not the files the template names");
    return *id;
}

// Checks the template first, then copies, seals, validates and writes module.json, in that order.
// The returned manifest is what the catalogue row is later made from.
tl::expected<Json, std::string> lay_out_module(const fs::path& catalogue, const ModuleSource& module) {
    const std::string id = TRY(check_template(module));
    const fs::path module_dir = catalogue / id;
    const std::string* service = string_member(module.manifest, "service_entrypoint");
    for (const auto& [key, source] : module.files) {
        // A key may hold subdirectories: "bin/x" lands in <id>/bin/x, which is why the parent
        // directories are made for each file.
        const fs::path target = module_dir / key;
        TRY(make_directories(catalogue, target.parent_path()));
        std::error_code error;
        fs::copy_file(source, target, fs::copy_options::overwrite_existing, error);
        const bool program = service != nullptr && *service == key;
        // The copy starts with the source's permissions, so the mode is set explicitly to keep the
        // result independent of the source tree.
        if (!error)
            fs::permissions(target, program ? kShippedProgramMode : kShippedFileMode,
                            fs::perm_options::replace, error);
        if (error) return failure("cannot ship " + source.string() + ": " + error.message());
    }
    // With an empty `files` object the loop above makes no directory, and module.json still needs
    // one.
    TRY(make_directories(catalogue, module_dir));
    // Hashes the copies, not the sources, so the digests describe the bytes that ship.
    Json sealed = TRY(seal_module_directory(module.manifest, module_dir));
    // The rules are applied after sealing because the template's digests are still empty. A
    // manifest that breaks one is never written as module.json.
    auto read = skyweave::read_manifest(sealed);
    auto valid = read ? skyweave::validate_manifest(*read) : tl::make_unexpected(read.error());
    if (!valid) return failure(id + ": the sealed manifest breaks a rule: " + valid.error().code);
    TRY(write_text(module_dir / std::string(skyweave::kManifestFileName), shipped_json_text(sealed)));
    return sealed;
}

// Puts the staged catalogue in place of an earlier one; anything else at the path stays.
tl::expected<void, std::string> replace_catalogue(const fs::path& staging, const fs::path& catalogue_dir) {
    std::error_code error;
    // symlink_status does not follow links: a dangling link counts as present, and a link to a
    // directory is refused as not being a directory.
    if (fs::exists(fs::symlink_status(catalogue_dir))) {
        const bool earlier_catalogue =
            fs::is_directory(fs::symlink_status(catalogue_dir)) &&
            (fs::is_empty(catalogue_dir, error) ||
             fs::exists(catalogue_dir / std::string(skyweave::kCatalogueFileName)));
        if (!earlier_catalogue)
            return failure(catalogue_dir.string() + " is not a module catalogue; left as it is");
        // A rename does not replace a directory that has content, so the earlier catalogue goes
        // first. If removing it fails, the error stays set and the rename is skipped.
        fs::remove_all(catalogue_dir, error);
    }
    if (!error) fs::rename(staging, catalogue_dir, error);
    if (error) return failure("cannot put the catalogue in place: " + error.message());
    return {};
}

} // namespace

// Takes the manifest by value, so the caller's template keeps its empty digests and only the
// returned copy is filled in.
tl::expected<Json, std::string> seal_module_directory(Json manifest, const fs::path& module_dir) {
    // Indexing adds a null "files" when the member is missing, and the object test on the next
    // line then refuses it.
    Json* files = manifest.is_object() ? &manifest["files"] : nullptr;
    if (files == nullptr || !files->is_object()) return failure("a manifest without its files");
    for (auto& [key, digest] : files->items()) {
        digest = TRY(file_sha256(module_dir / key));
    }
    // Taken once all file digests are in place, so the seal is computed over their final values.
    auto seal = skyweave::seal_manifest(manifest);
    if (!seal) return failure("cannot seal: " + seal.error().code);
    manifest["module_sha256"] = *seal;
    return manifest;
}

std::string shipped_json_text(const Json& value) {
    return write_pretty(value) + "\n";
}

// Rows follow the order of the vector and are not sorted, so giving the modules in another order
// changes the bytes. A manifest lacking one of the three members makes at() throw.
Json catalogue_value(const std::vector<Json>& sealed_manifests) {
    Json rows = Json::array();
    for (const Json& manifest : sealed_manifests)
        rows.push_back(Json{{"module_id", manifest.at("module_id")},
                            {"module_sha256", manifest.at("module_sha256")},
                            {"module_version", manifest.at("module_version")}});
    return Json{{"modules", rows}, {"schema", std::string(skyweave::kCatalogueSchema)}};
}

tl::expected<void, std::string> write_sealed_catalogue(const fs::path& catalogue_dir,
                                                       const std::vector<ModuleSource>& modules) {
    // For "out/cat" the staging path is "out/cat.sealing"; sharing a parent lets the final rename
    // stay on one file system.
    fs::path staging = catalogue_dir;
    staging += kStagingSuffix;
    std::error_code error;
    // Clears what an interrupted run left, which would otherwise ship with the new files. A
    // staging path that does not exist is no error here.
    fs::remove_all(staging, error);
    if (error) return failure("cannot clear " + staging.string() + ": " + error.message());
    // The parent is passed as `top` so that the staging directory itself also gets the shipped
    // mode.
    TRY(make_directories(staging.parent_path(), staging));

    std::vector<Json> sealed;
    for (const ModuleSource& module : modules)
        sealed.push_back(TRY(lay_out_module(staging, module)));
    const std::string catalogue = shipped_json_text(catalogue_value(sealed));
    // The text is read by the registry's own reader before it is written, so a refused catalogue
    // never reaches the replacing step.
    if (auto rows = skyweave::read_catalogue(catalogue); !rows)
        return failure("the catalogue breaks a rule: " + rows.error().code);
    TRY(write_text(staging / std::string(skyweave::kCatalogueFileName), catalogue));
    return replace_catalogue(staging, catalogue_dir);
}

} // namespace selka::module_seal

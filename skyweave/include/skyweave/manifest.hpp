#pragma once

// A module's manifest, `module.json`: what the module is, which of its files are entry
// points, what it declares it touches, whom it needs, and the digest of every file it
// ships. `module_sha256` is the module's seal, a digest over the manifest itself that
// the catalogue records too. A module is trusted only when its manifest reads strictly,
// every rule passes, the seal matches the catalogue and the files on disk are exactly
// the declared ones with the declared digests. Nothing is cached: every caller loads the
// manifest again, so a change on disk is seen at the next load.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"
#include "skyweave/errors.hpp"

namespace selka::skyweave {

struct ModuleRegistry;

inline constexpr std::string_view kManifestSchema = "SELKA_MODULE_MANIFEST_V1";
inline constexpr std::string_view kLifecycleSchema = "SELKA_MODULE_LIFECYCLE_V1";
inline constexpr std::string_view kManifestFileName = "module.json";
inline constexpr std::string_view kNoAuthority = "NONE";
// The bytes before the canonical manifest in the seal's digest, and the line feed after them.
inline constexpr std::string_view kSealPrefix = "SELKA_MODULE_SEAL_V1\n";
// A declared module file may be at most this large; larger files are refused unread.
inline constexpr std::uint64_t kMaxModuleFileBytes = 536'870'912;
// Network hosts are names of at most this many bytes.
inline constexpr std::size_t kMaxNetworkHostBytes = 253;
// The one root a module's declared file scope may name: its own data directory.
inline constexpr std::string_view kScopeRoot = "$XDG_DATA_HOME";

inline constexpr std::string_view kModuleHashInvalid = "MODULE_HASH_INVALID";
inline constexpr std::string_view kModuleAuthorityForbidden = "MODULE_AUTHORITY_FORBIDDEN";
inline constexpr std::string_view kModuleCapabilityForbidden = "MODULE_CAPABILITY_FORBIDDEN";
inline constexpr std::string_view kModuleAuthorityPermissionForbidden =
    "MODULE_AUTHORITY_PERMISSION_FORBIDDEN";
inline constexpr std::string_view kModuleEntrypointUndeclared = "MODULE_ENTRYPOINT_UNDECLARED";
inline constexpr std::string_view kModuleDependencyInvalid = "MODULE_DEPENDENCY_INVALID";
inline constexpr std::string_view kModuleNetworkHostInvalid = "MODULE_NETWORK_HOST_INVALID";
inline constexpr std::string_view kModuleFilesystemScopeInvalid = "MODULE_FILESYSTEM_SCOPE_INVALID";
inline constexpr std::string_view kModuleCatalogueMismatch = "MODULE_CATALOGUE_MISMATCH";

// The `entrypoints` member: the service program's module path ("" for none) and the
// module's UI files in load order.
struct EntryPoints {
    std::string service;
    std::vector<std::string> ui;

    friend bool operator==(const EntryPoints&, const EntryPoints&) = default;
};

// The twenty members of `module.json`, in their declared order.
struct Manifest {
    std::string schema;
    std::string module_id;
    std::string module_version;
    std::string module_sha256;
    std::string publisher;
    EntryPoints entrypoints;
    std::vector<std::string> ui_surfaces;
    std::string service_entrypoint;
    std::string authority_effect;
    std::vector<std::string> Manor_reads;
    std::vector<std::string> Manor_writes;
    std::vector<std::string> network_hosts;
    std::vector<std::string> secrets;
    std::vector<std::string> filesystem_scope;
    std::string Quarry_access;
    std::vector<std::string> permissions;
    std::vector<std::string> dependencies;
    std::string state_schema;
    std::string lifecycle_schema;
    std::map<std::string, std::string> files; // module path -> content digest

    friend bool operator==(const Manifest&, const Manifest&) = default;
};

// All twenty members as a JSON object.
Json manifest_to_value(const Manifest& manifest);

// Reads the manifest record: an object of exactly the twenty members with their JSON
// kinds (`entrypoints` exactly `service` and `ui`). MANIFEST_INVALID otherwise.
RegistryResult<Manifest> read_manifest(const Json& value);

// Lower-case DNS labels of a-z, 0-9 and "-" (none empty, none starting or ending with
// "-"), at most 253 bytes in all.
bool is_valid_network_host(std::string_view host);

// "$XDG_DATA_HOME" alone, or "$XDG_DATA_HOME/" and a module path.
bool is_valid_filesystem_scope(std::string_view scope);

// Every rule of a manifest in a fixed order; the first that fails gives its code.
RegistryResult<void> validate_manifest(const Manifest& manifest);

// The seal of a manifest value: SHA-256 of kSealPrefix and the canonical text of the
// object without its `module_sha256` member. MANIFEST_INVALID for a value that is not an
// object; the canonical writer's code for one it cannot write.
RegistryResult<std::string> seal_manifest(const Json& manifest);

// The catalogued module's manifest, after every check has passed: the catalogue still as
// opened, the module directory in custody, the manifest read strictly and valid, equal to
// its catalogue row and sealed by its own `module_sha256`, the files on disk exactly the
// declared ones with their digests, and the service a program this computer runs. The
// first failing step gives its code; nothing stays open and nothing is written.
RegistryResult<Manifest> load_module_manifest(const ModuleRegistry& registry, std::string_view module_id);

} // namespace selka::skyweave

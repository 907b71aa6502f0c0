/*
 * Turns a catalogued module's directory into a checked Manifest or a failure code.
 * load_module_manifest drives the work: it finds the catalogue row, reads and parses the manifest,
 * checks its values, compares it with the row and with its own seal, then holds the directory to
 * the declared files. The first failed check ends the load, so the order of the checks decides
 * which code a manifest with several faults reports.
 */
#include "skyweave/manifest.hpp"

#include <algorithm>
#include <set>

#include "platform/file_info.hpp"
#include "platform/json_full.hpp"
#include "platform/try.hpp"
#include "skyweave/canonical_json.hpp"
#include "skyweave/module_files.hpp"
#include "skyweave/record_reader.hpp"
#include "skyweave/registry.hpp"
#include "skyweave/value_rules.hpp"

namespace selka::skyweave {
namespace {

bool all_of_list(const std::vector<std::string>& list, bool (*rule)(std::string_view)) {
    return std::all_of(list.begin(), list.end(),
                       [rule](const std::string& element) { return rule(element); });
}

// The caller splits at dots, so an empty label means an empty host or a leading, trailing or
// doubled dot.
bool is_host_label(std::string_view label) {
    if (label.empty() || label.front() == '-' || label.back() == '-') return false;
    return std::all_of(label.begin(), label.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

// Steps 1 to 12: the manifest's own texts, digests, authorities and lists.
RegistryResult<void> validate_declarations(const Manifest& m) {
    if (m.schema != kManifestSchema || !is_valid_module_id(m.module_id) ||
        !is_valid_module_version(m.module_version) || !is_bounded_text(m.publisher) ||
        !is_bounded_text(m.state_schema) || m.lifecycle_schema != kLifecycleSchema)
        return registry_failure(kManifestInvalid);
    if (!is_digest_text(m.module_sha256)) return registry_failure(kModuleHashInvalid);
    // Digests are tested before paths, so an entry with both wrong reports the hash code.
    for (const auto& [path, digest] : m.files)
        if (!is_digest_text(digest)) return registry_failure(kModuleHashInvalid);
    if (m.authority_effect != kNoAuthority || m.Quarry_access != kNoAuthority)
        return registry_failure(kModuleAuthorityForbidden);
    if (!m.Manor_reads.empty() || !m.Manor_writes.empty() || !m.secrets.empty())
        return registry_failure(kModuleCapabilityForbidden);
    for (const auto* list : {&m.ui_surfaces, &m.network_hosts, &m.filesystem_scope, &m.permissions,
                             &m.dependencies, &m.entrypoints.ui})
        TRY(check_string_list(*list));
    if (has_forbidden_permission(m.permissions)) return registry_failure(kModuleAuthorityPermissionForbidden);
    return {};
}

// Steps 13 to 16: every named file is a module path, and the entry points are declared
// files.
RegistryResult<void> validate_entry_points(const Manifest& m) {
    if (!m.service_entrypoint.empty() && !is_valid_module_path(m.service_entrypoint))
        return registry_failure(kModulePathInvalid);
    // The manifest cannot list itself, since its digest would have to cover its own text.
    // load_module_manifest adds its name to the declared set instead.
    for (const auto& [path, digest] : m.files)
        if (!is_valid_module_path(path) || path == kManifestFileName)
            return registry_failure(kModulePathInvalid);
    if (!all_of_list(m.entrypoints.ui, is_valid_module_path)) return registry_failure(kModulePathInvalid);

    if (m.service_entrypoint != m.entrypoints.service) return registry_failure(kModuleEntrypointUndeclared);
    // With no service, one UI file is enough; with neither, the module is refused. A named service
    // has to be a key of files.
    const bool service_declared =
        m.service_entrypoint.empty() ? !m.entrypoints.ui.empty() : m.files.contains(m.service_entrypoint);
    if (!service_declared) return registry_failure(kModuleEntrypointUndeclared);
    for (const std::string& ui : m.entrypoints.ui)
        if (!m.files.contains(ui)) return registry_failure(kModuleEntrypointUndeclared);
    return {};
}

// Step 12 of the load: each declared file, in key order, bounded and with its digest.
RegistryResult<void> check_declared_files(std::string_view module_dir, const Manifest& manifest) {
    for (const auto& [path, digest] : manifest.files) {
        // Size and digest are read through the same descriptor, so they describe one open file
        // even if the path is replaced meanwhile. The size goes first, which spares hashing a file
        // over the limit; one exactly at the limit passes.
        const HeldFile held = TRY(open_module_file(join_path(module_dir, path)));
        auto info = read_file_information(held.fd());
        if (!info) return registry_failure(kModulePathUnavailable);
        if (info->size > kMaxModuleFileBytes) return registry_failure(kModuleFileTooLarge);
        if (TRY(hash_open_file(held.fd())) != digest) return registry_failure(kModuleFileHashMismatch);
    }
    return {};
}

} // namespace

// Writes the same twenty member names that read_manifest reads, so a member added to one has to be
// added to the other.
Json manifest_to_value(const Manifest& m) {
    Json value = Json::object();
    value["schema"] = m.schema;
    value["module_id"] = m.module_id;
    value["module_version"] = m.module_version;
    value["module_sha256"] = m.module_sha256;
    value["publisher"] = m.publisher;
    // Each inner list is a name followed by a value, so this builds an object, not an array of
    // arrays.
    value["entrypoints"] = Json{{"service", m.entrypoints.service}, {"ui", m.entrypoints.ui}};
    value["ui_surfaces"] = m.ui_surfaces;
    value["service_entrypoint"] = m.service_entrypoint;
    value["authority_effect"] = m.authority_effect;
    value["Manor_reads"] = m.Manor_reads;
    value["Manor_writes"] = m.Manor_writes;
    value["network_hosts"] = m.network_hosts;
    value["secrets"] = m.secrets;
    value["filesystem_scope"] = m.filesystem_scope;
    value["Quarry_access"] = m.Quarry_access;
    value["permissions"] = m.permissions;
    value["dependencies"] = m.dependencies;
    value["state_schema"] = m.state_schema;
    value["lifecycle_schema"] = m.lifecycle_schema;
    value["files"] = m.files;
    return value;
}

RegistryResult<Manifest> read_manifest(const Json& value) {
    RecordReader reader(value, kManifestInvalid);
    Manifest m;
    m.schema = TRY(reader.text("schema"));
    m.module_id = TRY(reader.text("module_id"));
    m.module_version = TRY(reader.text("module_version"));
    m.module_sha256 = TRY(reader.text("module_sha256"));
    m.publisher = TRY(reader.text("publisher"));
    const Json* entrypoints = TRY(reader.record("entrypoints"));
    m.ui_surfaces = TRY(reader.text_list("ui_surfaces"));
    m.service_entrypoint = TRY(reader.text("service_entrypoint"));
    m.authority_effect = TRY(reader.text("authority_effect"));
    m.Manor_reads = TRY(reader.text_list("Manor_reads"));
    m.Manor_writes = TRY(reader.text_list("Manor_writes"));
    m.network_hosts = TRY(reader.text_list("network_hosts"));
    m.secrets = TRY(reader.text_list("secrets"));
    m.filesystem_scope = TRY(reader.text_list("filesystem_scope"));
    m.Quarry_access = TRY(reader.text("Quarry_access"));
    m.permissions = TRY(reader.text_list("permissions"));
    m.dependencies = TRY(reader.text_list("dependencies"));
    m.state_schema = TRY(reader.text("state_schema"));
    m.lifecycle_schema = TRY(reader.text("lifecycle_schema"));
    m.files = TRY(reader.text_map("files"));
    TRY(reader.finish());

    // The nested record gets its own reader and finish call, with the same failure code.
    RecordReader entries(*entrypoints, kManifestInvalid);
    m.entrypoints.service = TRY(entries.text("service"));
    m.entrypoints.ui = TRY(entries.text_list("ui"));
    TRY(entries.finish());
    return m;
}

// Tests one label per round: "a.b" gives a, then b. "a." leaves an empty rest, which fails as a
// label, as does an empty host. A port or wildcard fails too, since ':' and '*' are not label
// characters.
bool is_valid_network_host(std::string_view host) {
    if (host.size() > kMaxNetworkHostBytes) return false;
    for (;;) {
        const std::size_t dot = host.find('.');
        if (!is_host_label(host.substr(0, dot))) return false;
        if (dot == std::string_view::npos) return true;
        host.remove_prefix(dot + 1);
    }
}

bool is_valid_filesystem_scope(std::string_view scope) {
    if (scope == kScopeRoot) return true;
    // The match ends at a path separator: the root followed by "x" is refused, by "/x" accepted.
    // The root followed by "/" alone leaves an empty path, which is_valid_module_path refuses.
    if (!scope.starts_with(kScopeRoot) || scope.substr(kScopeRoot.size(), 1) != "/") return false;
    return is_valid_module_path(scope.substr(kScopeRoot.size() + 1));
}

RegistryResult<void> validate_manifest(const Manifest& manifest) {
    TRY(validate_declarations(manifest));
    TRY(validate_entry_points(manifest));
    // A module naming itself is caught here; a longer cycle cannot be seen from a single manifest.
    for (const std::string& dependency : manifest.dependencies)
        if (!is_valid_module_id(dependency) || dependency == manifest.module_id)
            return registry_failure(kModuleDependencyInvalid);
    if (!all_of_list(manifest.network_hosts, is_valid_network_host))
        return registry_failure(kModuleNetworkHostInvalid);
    if (!all_of_list(manifest.filesystem_scope, is_valid_filesystem_scope))
        return registry_failure(kModuleFilesystemScopeInvalid);
    return {};
}

// The digest cannot cover itself, so module_sha256 is taken out of a copy and the caller's value
// stays whole. The prefix and the canonical text are hashed together. Spacing and member order in
// the source text do not affect the result.
RegistryResult<std::string> seal_manifest(const Json& manifest) {
    // Erasing by name throws on a value that is not an object, so that is refused first.
    if (!manifest.is_object()) return registry_failure(kManifestInvalid);
    Json unsealed = manifest;
    unsealed.erase("module_sha256");
    std::string bytes(kSealPrefix);
    TRY(write_canonical_json(unsealed, bytes));
    return sha256_hex(bytes);
}

RegistryResult<Manifest> load_module_manifest(const ModuleRegistry& registry, std::string_view module_id) {
    TRY(check_catalogue(registry));
    const auto row = registry.catalogue.find(std::string(module_id));
    if (row == registry.catalogue.end()) return registry_failure(kModuleUnknown);
    const std::string module_dir = join_path(registry.catalogue_dir, module_id);
    TRY(check_module_source_path(module_dir));

    const std::string text = TRY(read_bounded_file(join_path(module_dir, kManifestFileName)));
    const Json value = TRY(parse_json_value(text));
    Manifest manifest = TRY(read_manifest(value));
    TRY(validate_manifest(manifest));
    // A manifest can be sound in itself and still belong to another module or build, so it has to
    // match the requested id and the catalogue row.
    if (manifest.module_id != module_id || manifest.module_version != row->second.module_version ||
        manifest.module_sha256 != row->second.module_sha256)
        return registry_failure(kModuleCatalogueMismatch);
    // Sealed from the parsed value, not from the Manifest struct. With the comparison above, this
    // ties the manifest's content to the catalogue's digest.
    if (TRY(seal_manifest(value)) != manifest.module_sha256)
        return registry_failure(kModuleCatalogueMismatch);

    // The two sets have to be equal: with "a.js" declared, an extra "b.js" on disk fails just as a
    // missing "a.js" does. Contents are hashed once the names agree.
    std::set<std::string> found;
    TRY(collect_module_files(module_dir, "", found, 0));
    std::set<std::string> declared{std::string(kManifestFileName)};
    for (const auto& entry : manifest.files)
        declared.insert(entry.first);
    if (found != declared) return registry_failure(kModuleFileSetMismatch);
    TRY(check_declared_files(module_dir, manifest));

    // A module with UI files alone has no service to test as an executable.
    if (!manifest.service_entrypoint.empty()) {
        const HeldFile service = TRY(open_module_file(join_path(module_dir, manifest.service_entrypoint)));
        TRY(check_module_executable(service.fd()));
    }
    return manifest;
}

} // namespace selka::skyweave

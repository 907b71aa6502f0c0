/*
 * Turns the module registry's status document into review records and moves a module forward once
 * its record has been accepted. A record is made only from a verified manifest, and a module
 * passes when an identical record is among the accepted ones held by the setup gate. Only then are
 * its declared permissions bound and the module taken on to ready. Status is read anew at each
 * step instead of being carried along, so each state decision rests on what the registry reports
 * at that moment.
 */
#include "modules/bundle_review.hpp"

#include <vector>

#include "platform/json_full.hpp"
#include "platform/try.hpp"
#include "skyweave/lifecycle.hpp"
#include "skyweave/registry_status.hpp"

namespace selka {
namespace {

constexpr std::string_view kVerifiedManifest = "VERIFIED";

HostResult<void> failure(std::string_view text) {
    return tl::make_unexpected(std::string(text));
}

// A member of the manifest as a value, null when the manifest lacks it.
Json manifest_member(const Json& manifest, std::string_view key) {
    return member_or_null(manifest, key);
}

// A missing or non-text status counts as not verified.
bool is_verified(const Json& view) {
    const std::string* status = string_member(view, "manifest_status");
    return status != nullptr && *status == kVerifiedManifest;
}

// The view of the module in a freshly read status document.
HostResult<Json> read_module_view(const skyweave::ModuleRegistry& registry, std::string_view module_id) {
    // The view found points into this local document, so it is returned as a copy; a pointer would
    // dangle once the function ends.
    const Json status = skyweave::registry_status(registry);
    const Json* view = find_module_view(status, module_id);
    if (view == nullptr) return tl::make_unexpected(std::string(kDeclarationUnavailable));
    return *view;
}

// The permissions a verified manifest declares, in its order; the first rule broken
// otherwise.
HostResult<std::vector<std::string>> declared_permissions(const Json& view) {
    // Verification is tested first, so permissions from an unverified manifest are not read. An
    // empty array is valid and gives an empty list, while a missing one is an error.
    if (!is_verified(view)) return tl::make_unexpected(std::string(kVerificationIncomplete));
    const Json& permissions = member_or_null(member_or_null(view, "manifest"), "permissions");
    if (!permissions.is_array()) return tl::make_unexpected(std::string(kPermissionDeclarationMissing));
    std::vector<std::string> texts;
    for (const Json& permission : permissions) {
        if (!permission.is_string()) return tl::make_unexpected(std::string(kPermissionInvalid));
        texts.push_back(permission.get<std::string>());
    }
    return texts;
}

} // namespace

// Brings a registry result into this layer's error type: the value is passed on and the module
// error becomes its formatted text.
HostResult<Json> registry_step(skyweave::RegistryResult<Json> result) {
    if (!result) return tl::make_unexpected(skyweave::format_module_error(result.error()));
    return std::move(*result);
}

// Builds the record that reviews are compared by. "files" must be an object, since its member
// count becomes `asset_count`: a manifest naming 12 files gives 12. Other members missing from the
// manifest appear as null instead of failing. An unverified view yields its own manifest error
// when it has one, else the general failure.
HostResult<Json> verify_bundled_manifest(const Json& view) {
    if (is_verified(view)) {
        const Json& manifest = member_or_null(view, "manifest");
        const Json& files = member_or_null(manifest, "files");
        if (!files.is_object()) return tl::make_unexpected(std::string(kCoreBundleVerificationFailed));
        return Json{{"module_id", manifest_member(manifest, "module_id")},
                    {"display_name", manifest_member(manifest, "module_id")},
                    {"module_version", manifest_member(manifest, "module_version")},
                    {"module_sha256", manifest_member(manifest, "module_sha256")},
                    {"permissions", manifest_member(manifest, "permissions")},
                    {"asset_count", static_cast<std::uint64_t>(files.size())},
                    {"verified", true}};
    }
    if (const std::string* error = string_member(view, "manifest_error")) return tl::make_unexpected(*error);
    return tl::make_unexpected(std::string(kCoreBundleVerificationFailed));
}

// All or nothing: one module that fails verification fails the whole call with its error. An empty
// module list, or one above `kMostBundledModules`, is refused before any record is built.
CoreBundleStatus core_bundle_status(const skyweave::ModuleRegistry& registry) {
    const Json status = skyweave::registry_status(registry);
    if (const std::string* error = string_member(status, "error")) return tl::make_unexpected(*error);
    const Json& views = member_or_null(status, "modules");
    if (!views.is_array() || views.empty() || views.size() > kMostBundledModules)
        return tl::make_unexpected(std::string(kCoreBundlesUnavailable));
    std::vector<JsonBox> records;
    for (const Json& view : views)
        records.emplace_back(TRY(verify_bundled_manifest(view)));
    return records;
}

// The pointer returned refers into `status`, which must outlive its use. Entries without a text id
// are skipped, and the first match wins.
const Json* find_module_view(const Json& status, std::string_view module_id) {
    const Json& views = member_or_null(status, "modules");
    if (!views.is_array()) return nullptr;
    for (const Json& view : views) {
        const std::string* id = string_member(view, "module_id");
        if (id != nullptr && *id == module_id) return &view;
    }
    return nullptr;
}

HostResult<void> check_bundle_review(const CoreSetupGate& gate, const std::string& core_dir,
                                     const Json& view) {
    const Json record = TRY(verify_bundled_manifest(view));
    const std::vector<JsonBox> accepted = TRY(gate.accepted_bundles(core_dir));
    // The whole record is compared, so a change in version, digest, permissions or file count
    // after acceptance makes the match fail. With no accepted records the loop finds nothing and
    // the review counts as changed.
    for (const JsonBox& entry : accepted)
        if (json_equal(entry.get(), record)) return {};
    return failure(kCoreBundledReviewChanged);
}

// The review check comes before any registry change, so a module whose record is not accepted
// keeps its state. Calling this again for a module already past both states changes nothing and
// succeeds.
HostResult<void> verify_module_permissions(skyweave::ModuleRegistry& registry, const CoreSetupGate& gate,
                                           const std::string& core_dir, std::string_view module_id) {
    const Json view = TRY(read_module_view(registry, module_id));
    TRY(check_bundle_review(gate, core_dir, view));
    if (module_state_of(registry, module_id) == lifecycle::kPermissions) {
        const Json awaiting = TRY(read_module_view(registry, module_id));
        const std::vector<std::string> permissions = TRY(declared_permissions(awaiting));
        TRY(registry_step(skyweave::bind_module_permissions(registry, module_id, permissions)));
    }
    // The state is read again instead of being an else branch, so a module bound just above goes
    // on to ready in the same call, and so does one left bound by an earlier call.
    if (module_state_of(registry, module_id) == lifecycle::kBound)
        TRY(registry_step(skyweave::apply_module_transition(registry, module_id, lifecycle::kReady)));
    return {};
}

// A module that is not listed, or has no text state, is reported as available. The answer
// therefore does not prove that the module exists; `read_module_view` is what fails for an unknown
// id.
std::string module_state_of(const skyweave::ModuleRegistry& registry, std::string_view module_id) {
    const Json status = skyweave::registry_status(registry);
    const Json* view = find_module_view(status, module_id);
    if (view == nullptr) return std::string(lifecycle::kAvailable);
    if (const std::string* state = string_member(*view, "state")) return *state;
    return std::string(lifecycle::kAvailable);
}

} // namespace selka

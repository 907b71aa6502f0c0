#pragma once

// The module side of the owner's review of the shipped modules: a module's record as
// setup shows and stores it, the records of every catalogued module, the check that a
// module is still what setup accepted, and the binding of a verified module's declared
// permissions. Everything is read from the registry's status document afresh at each
// step, never from the module files, and runs under the `Modules` mutex.

#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "modules/core_bundle_status.hpp"
#include "platform/json.hpp"
#include "skyweave/registry.hpp"

namespace selka {

inline constexpr std::string_view kCoreBundleVerificationFailed = "CORE_BUNDLE_VERIFICATION_FAILED";
inline constexpr std::string_view kDeclarationUnavailable = "Verified module declaration is unavailable";
inline constexpr std::string_view kVerificationIncomplete = "Module verification is incomplete";
inline constexpr std::string_view kPermissionDeclarationMissing = "Missing module permission declaration";
inline constexpr std::string_view kPermissionInvalid = "Invalid module permission";

// The registry's lifecycle state texts the host works with; AVAILABLE is also the state
// of a module without any receipt.
namespace lifecycle {
inline constexpr std::string_view kAvailable = "AVAILABLE";
inline constexpr std::string_view kVerified = "VERIFIED";
inline constexpr std::string_view kPermissions = "PERMISSIONS";
inline constexpr std::string_view kBound = "BOUND";
inline constexpr std::string_view kReady = "READY";
inline constexpr std::string_view kActive = "ACTIVE";
inline constexpr std::string_view kQuiet = "QUIET";
inline constexpr std::string_view kDisconnected = "DISCONNECTED";
} // namespace lifecycle

// A failure of the host: the text the page shows.
template <typename T>
using HostResult = tl::expected<T, std::string>;

// The shipped-module record of a status view: {module_id, display_name, module_version,
// module_sha256, permissions, asset_count, verified} copied from a verified manifest;
// the view's manifest_error text, or CORE_BUNDLE_VERIFICATION_FAILED, otherwise.
HostResult<Json> verify_bundled_manifest(const Json& view);

// The records of every catalogued module in the registry's order (1 to 32 of them).
CoreBundleStatus core_bundle_status(const skyweave::ModuleRegistry& registry);

// The view of `module_id` in a status document; null when it lists none.
const Json* find_module_view(const Json& status, std::string_view module_id);

// The module's record equals one that the completed setup accepted (kept apart by
// number kind, so an asset count of 3 never equals 3.0); CORE_BUNDLED_REVIEW_CHANGED,
// or the gate's text, otherwise.
HostResult<void> check_bundle_review(const CoreSetupGate& gate, const std::string& core_dir,
                                     const Json& view);

// After the review: a module awaiting its permissions is bound to exactly those its
// verified manifest declares, and a bound module is moved to READY (started). Any other
// state passes unchanged, so calling it again is safe.
HostResult<void> verify_module_permissions(skyweave::ModuleRegistry& registry, const CoreSetupGate& gate,
                                           const std::string& core_dir, std::string_view module_id);

// The registry's state text for the module; AVAILABLE when it has no view of it.
std::string module_state_of(const skyweave::ModuleRegistry& registry, std::string_view module_id);

// A registry operation's answer with its error as the page's text.
HostResult<Json> registry_step(skyweave::RegistryResult<Json> result);

} // namespace selka

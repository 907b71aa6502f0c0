#pragma once

// Whether a module's dependencies stand: every module it needs, directly or through
// others, installed in its catalogued build, started and alive with the permissions it
// declares bound, and no module needing itself along one chain. The lifecycle, status
// and request operations ask this under the registry lock before they rely on a module.

#include <set>
#include <string>
#include <string_view>

#include "skyweave/errors.hpp"
#include "skyweave/manifest.hpp"
#include "skyweave/receipts.hpp"
#include "skyweave/registry.hpp"

namespace selka::skyweave {

inline constexpr std::string_view kModuleDependencyCycle = "MODULE_DEPENDENCY_CYCLE";
inline constexpr std::string_view kModuleDependencyUnavailable = "MODULE_DEPENDENCY_UNAVAILABLE";

// A depth-first walk over the dependencies in list order, `path` holding the modules of
// the current chain (empty at the top; left as it was on success). Each dependency is
// loaded again (its load's code passes through), must be installed as catalogued, READY,
// ACTIVE or QUIET and RUNNING with a live runtime (else MODULE_DEPENDENCY_UNAVAILABLE),
// bound to exactly its declared permissions (PERMISSION_BINDING_REQUIRED), and is then
// walked in turn; a module met again on its own chain is MODULE_DEPENDENCY_CYCLE. A
// module reached through two chains passes both. Nothing is written.
RegistryResult<void> check_module_dependencies(const ModuleRegistry& registry, std::string_view module_id,
                                               const Manifest& manifest, const ReceiptJournal& journal,
                                               std::set<std::string>& path);

} // namespace selka::skyweave

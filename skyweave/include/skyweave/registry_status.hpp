#pragma once

// Which modules are installed, and in what condition, as one JSON document. Reading it
// changes nothing: no receipt, no start or stop, no file. It runs under the registry
// lock so that it sees one consistent journal, and it re-reads the journal and every
// catalogued manifest each time, so it always says what is true now.

#include <string_view>

#include "platform/json.hpp"
#include "skyweave/errors.hpp"
#include "skyweave/receipts.hpp"
#include "skyweave/registry.hpp"

namespace selka::skyweave {

inline constexpr std::string_view kRegistryStatusSchema = "SELKA_SKYWEAVE_REGISTRY_V1";
// Services run under the owner's own account: no privilege separation is claimed.
inline constexpr std::string_view kPrivilegeIsolation = "HOLD_SAME_UID";

// The status document: one view per catalogue row in module id order, the fixed claims
// and the journal's last receipt digest (null for an empty journal). Fails with the
// lock's, the journal's or the catalogue's code, or MANIFEST_INVALID for a loaded
// manifest that cannot be written as JSON.
RegistryResult<Json> module_status_views(const ModuleRegistry& registry);

// The status document, or when it cannot be read the hold document (`modules` empty,
// `health` "HOLD", `error` the code). Never fails.
Json registry_status(const ModuleRegistry& registry);

// The live view of a module from one of its receipts: the receipt's fourteen members
// and `service_pid` (null without a service record), a recorded "RUNNING" shown as
// "HOLD" when the service this registry started is no longer alive, or as
// "RECOVERY_REQUIRED" when it has started none for the module.
Json module_health(const ModuleRegistry& registry, const Receipt& receipt);

} // namespace selka::skyweave

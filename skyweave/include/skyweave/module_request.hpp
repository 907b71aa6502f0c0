#pragma once

// One request to a module's running service and its answer. The request is checked
// before the registry lock is taken; then, under the lock for the whole exchange, the
// module's recorded state, binding, dependencies, network declaration, runtime and lease
// are checked in a fixed order and only the request's payload is written to the service.
// A service that fails the exchange is stopped at once and its module recorded on hold,
// so nothing reaches it again until it is started anew.

#include <chrono>
#include <string>
#include <string_view>

#include "platform/json.hpp"
#include "skyweave/errors.hpp"
#include "skyweave/registry.hpp"

namespace selka::skyweave {

inline constexpr std::string_view kModuleRequestInvalid = "MODULE_REQUEST_INVALID";
inline constexpr std::string_view kModuleNetworkInactive = "MODULE_NETWORK_INACTIVE";
inline constexpr std::string_view kModuleNetworkHostUndeclared = "MODULE_NETWORK_HOST_UNDECLARED";
inline constexpr std::string_view kModuleServiceUnavailable = "MODULE_SERVICE_UNAVAILABLE";
inline constexpr std::string_view kModuleInstanceConflict = "MODULE_INSTANCE_CONFLICT";

// How long a request may take, written and answered: local work, and work that reaches
// one of the module's declared network hosts.
inline constexpr std::chrono::milliseconds kLocalRequestLimit{2'000};
inline constexpr std::chrono::milliseconds kNetworkRequestLimit{12'000};

// The time limits of an exchange; only tests shorten them.
struct RequestLimits {
    std::chrono::milliseconds local = kLocalRequestLimit;
    std::chrono::milliseconds network = kNetworkRequestLimit;
};

// The request is an object of exactly `operation` (1..256 bytes, no control character),
// `scope` ("local" or "network"), `payload` (any value, canonically under 65,536 bytes;
// the only part the service sees) and `host` (absent or null for local work, a declared
// network host for network work); anything else is MODULE_REQUEST_INVALID.
//
// The service's reply value, or the code of the first check that failed. A failed
// exchange (MODULE_SERVICE_CRASHED, MODULE_SERVICE_TIMEOUT, MODULE_REPLY_TOO_LARGE,
// MODULE_REPLY_INVALID) stops the service, releases its lease and records HEALTH_HOLD;
// a failed check changes nothing.
RegistryResult<Json> dispatch_module_request(ModuleRegistry& registry, std::string_view module_id,
                                             const Json& request, const RequestLimits& limits = {});

} // namespace selka::skyweave

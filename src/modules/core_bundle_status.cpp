/*
 * Builds the shared Modules object around an opened host, a failure text or the host without a
 * registry, and passes the query for shipped-module records to whichever host it is given.
 */
#include "modules/core_bundle_status.hpp"

namespace selka {

CoreBundleStatus UnavailableModuleHost::core_bundle_status() {
    return tl::make_unexpected(std::string(kCoreBundlesUnavailable));
}

Modules make_modules(tl::expected<std::unique_ptr<ModuleHost>, std::string> opened) {
    return Modules{std::make_shared<PoisonableMutex<ModuleHostSlot>>(ModuleHostSlot{std::move(opened)})};
}

Modules make_unavailable_modules() {
    return make_modules(std::unique_ptr<ModuleHost>(std::make_unique<UnavailableModuleHost>()));
}

CoreBundleStatus core_bundle_status(ModuleHost& host) {
    return host.core_bundle_status();
}

} // namespace selka

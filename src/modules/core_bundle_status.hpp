#pragma once

// What core setup needs of the module registry and host: the managed `Modules` object
// (the host behind one poisonable mutex, or the text of its failed opening) and the
// host's list of shipped-module records for the owner's review. The module registry
// gives the real host; until it does, the host answers that the list is unavailable.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "platform/json.hpp"
#include "platform/poisonable_mutex.hpp"

namespace selka {

// The host's failure when its status document has no usable module list.
inline constexpr std::string_view kCoreBundlesUnavailable = "CORE_BUNDLES_UNAVAILABLE";

// 1 to 32 objects of the keys module_id, display_name, module_version, module_sha256,
// permissions, asset_count and verified, in the registry's order; or a failure text.
using CoreBundleStatus = tl::expected<std::vector<JsonBox>, std::string>;

// The module host as core setup sees it.
class ModuleHost {
public:
    virtual ~ModuleHost() = default;
    // Called only while the `Modules` mutex is held.
    virtual CoreBundleStatus core_bundle_status() = 0;
};

// The host while the module registry is not part of the application: it has no status
// document, so it answers the failure it gives for a document without modules.
class UnavailableModuleHost final : public ModuleHost {
public:
    CoreBundleStatus core_bundle_status() override;
};

// The opened host, or the text of the failure that stopped it opening at start-up.
struct ModuleHostSlot {
    tl::expected<std::unique_ptr<ModuleHost>, std::string> host;
};

// The managed object: one slot behind one mutex, shared by every command that uses it.
// A holder that fails abnormally poisons the mutex for the rest of the process.
struct Modules {
    static constexpr std::string_view kManagedName = "ormin_selka::Modules";
    std::shared_ptr<PoisonableMutex<ModuleHostSlot>> shared;
};

Modules make_modules(tl::expected<std::unique_ptr<ModuleHost>, std::string> opened);
// The managed object of an application without the module registry.
Modules make_unavailable_modules();

// The host's list of shipped modules for review (the caller holds the mutex).
CoreBundleStatus core_bundle_status(ModuleHost& host);

} // namespace selka

#pragma once

// What core setup and the module host share: the managed `Modules` object (the host
// behind one poisonable mutex, or the text of its failed opening), the host's list of
// shipped-module records for the owner's review, and the setup-complete reads the host
// is handed. The real host is modules/module_host.hpp.

#include <cstddef>
#include <functional>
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
// The setup state directory's name, beside the module registry's root.
inline constexpr std::string_view kCoreSetupDirName = "core";
// Texts that core setup and the module host both answer with.
inline constexpr std::string_view kCoreSetupIncomplete = "CORE_SETUP_INCOMPLETE";
inline constexpr std::string_view kCoreBundledReviewChanged = "CORE_BUNDLED_REVIEW_CHANGED";
inline constexpr std::string_view kCoreStateCustody = "CORE_STATE_CUSTODY";
inline constexpr std::string_view kModuleRegistryLockFailed = "Module registry lock failed.";
// The one event the page hears from the native side, after module work.
inline constexpr std::string_view kModulesChangedEvent = "selka-modules-changed";
// At most this many shipped modules are reviewed and kept in the setup state.
inline constexpr std::size_t kMostBundledModules = 32;

// What the module host asks of core setup, handed to it at start-up (core setup sits
// above the host and answers through these). Both read the setup state in `core_dir`
// and change nothing: whether setup is COMPLETE, and the shipped-module records setup
// accepted (CORE_SETUP_INCOMPLETE before completion); a failing store answers its code.
struct CoreSetupGate {
    std::function<tl::expected<bool, std::string>(const std::string& core_dir)> is_complete;
    std::function<tl::expected<std::vector<JsonBox>, std::string>(const std::string& core_dir)>
        accepted_bundles;
};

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

// A host without a registry (for work that must not reach one): it has no status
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
// The managed object over the host without a registry.
Modules make_unavailable_modules();

// The host's list of shipped modules for review (the caller holds the mutex).
CoreBundleStatus core_bundle_status(ModuleHost& host);

} // namespace selka

#pragma once

// The frame every registry operation that changes a module shares: the lock, the
// verified journal and the module's manifest, and the two ways a receipt is appended
// when something already runs for the module.

#include <string_view>

#include "skyweave/errors.hpp"
#include "skyweave/manifest.hpp"
#include "skyweave/receipts.hpp"
#include "skyweave/registry.hpp"

namespace selka::skyweave {

// What an operation holds from its first step to its return; the lock goes with it.
struct OperationFrame {
    RegistryLock lock;
    ReceiptJournal journal;
};

// The registry lock (waited for as the registry says), then the journal.
RegistryResult<OperationFrame> begin_operation(const ModuleRegistry& registry);

// Appends the receipt; when that fails the module is left running nothing and holding
// no lease, and the append's code is the answer.
RegistryResult<Receipt> append_or_release(ModuleRegistry& registry, ReceiptJournal& journal, Receipt receipt);

// A service found dead, or failing an exchange: everything that runs for the module is
// released and HEALTH_HOLD recorded from its current receipt. The answer is `code`, or
// the append's code when the hold could not be recorded.
RegistryError hold_module(ModuleRegistry& registry, ReceiptJournal& journal, const Receipt& current,
                          std::string_view code);

} // namespace selka::skyweave

#pragma once

#include <string_view>

#include "modules/core_bundle_status.hpp"

namespace selka {

// Opens the module registry in `registry_dir` over the modules shipped in
// `shipped_modules_dir`. Never stops start-up: a registry that cannot be opened is kept
// as its error text, which the module commands answer with.
Modules open_module_host(std::string_view shipped_modules_dir, std::string_view registry_dir);

} // namespace selka

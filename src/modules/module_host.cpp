#include "modules/module_host.hpp"

namespace selka {

Modules open_module_host(std::string_view, std::string_view) {
    // Without the module registry there is no status document to read: the host says
    // the shipped-module list is unavailable rather than offering an empty one.
    return make_unavailable_modules();
}

} // namespace selka

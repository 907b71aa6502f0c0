/*
 * Reduces a registry error to its bare code as text.
 */
#include "skyweave/errors.hpp"

namespace selka::skyweave {

std::string format_module_error(const RegistryError& error) {
    return error.code;
}

} // namespace selka::skyweave

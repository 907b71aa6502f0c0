/*
 * Joins the generic category's message for an errno value with the number itself.
 */
#include "platform/os_error.hpp"

#include <system_error>

#include <fmt/format.h>

namespace selka {

std::string os_error_text(int error_number) {
    return fmt::format("{} (os error {})", std::generic_category().message(error_number), error_number);
}

} // namespace selka

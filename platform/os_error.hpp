#pragma once

#include <string>

namespace selka {

// The operating system's own wording of an errno value, with its number:
// "No such file or directory (os error 2)".
std::string os_error_text(int error_number);

} // namespace selka

#pragma once

// The profile tests' reference readings are Python scripts beside the tests, run by the
// computer's own python3 (whose packages `make deps` installs) without writing bytecode.

#include <string>
#include <string_view>

#include "platform/child_process.hpp"
#include "selka_tree_paths.hpp"

namespace selka::test {

// How to run `script` (a name under tests/profile) on one argument.
inline SpawnOptions python_reference(std::string_view script, std::string argument, ChildStdio output) {
    SpawnOptions options;
    options.program = SELKA_PYTHON3;
    options.argv = {SELKA_PYTHON3, "-B", std::string(SELKA_STANDINS_DIR) + "/profile/" + std::string(script),
                    std::move(argument)};
    options.standard_output = std::move(output);
    options.standard_error = ChildStdio::inherit();
    return options;
}

} // namespace selka::test

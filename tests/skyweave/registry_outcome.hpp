#pragma once

// The outcome of a registry step as one text, for comparing outcomes in tables.

#include <string>

#include "skyweave/errors.hpp"

namespace selka::test {

// "ok", or the failure's code (the registry's counterpart of the custody tests' outcome_of).
template <typename T>
std::string outcome_of(const skyweave::RegistryResult<T>& result) {
    return result ? "ok" : result.error().code;
}

} // namespace selka::test

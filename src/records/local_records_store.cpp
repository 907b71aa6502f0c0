/*
 * Takes the store directory from the environment only when that value starts with a slash, else
 * the given default.
 */
#include "records/local_records_store.hpp"

#include <cstdlib>

namespace selka {

std::string resolve_records_store_script(std::string_view default_store_dir) {
    const char* configured = std::getenv(kRecordsStoreEnvironment);
    if (configured != nullptr && configured[0] == '/') return configured;
    return std::string(default_store_dir);
}

} // namespace selka

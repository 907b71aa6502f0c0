#pragma once

// Where the local conversation records live and which script keeps them. The records
// commands start the records-store process with these two paths.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "platform/thread.hpp"

namespace selka {

inline constexpr std::string_view kRecordsStoreScript = "local-records/records_store.py";
inline constexpr const char* kRecordsStoreEnvironment = "SELKA_LOCAL_RECORDS_STORE";

struct RecordsStoreLocation {
    std::string script_path; // the resource directory joined with kRecordsStoreScript
    std::string store_dir;
};

// How long one records-store child may take and how often its end is looked for; tests
// shorten them, and the browser tests' bridge lengthens the run time on a loaded machine.
// The reader's stack is the platform's default.
struct RecordsRunLimits {
    std::chrono::milliseconds run_time{10'000};
    std::chrono::milliseconds exit_poll{10};
    std::size_t reader_stack_bytes = kDefaultThreadStackBytes;
};

struct LocalRecordsStore {
    static constexpr std::string_view kManagedName = "ormin_selka::LocalRecordsStore";
    std::shared_ptr<const RecordsStoreLocation> location;
    RecordsRunLimits limits;
};

// The records store directory: SELKA_LOCAL_RECORDS_STORE when it names an absolute
// path, else the edition's records directory. A relative value is ignored, so the
// working directory can never decide where records go.
std::string resolve_records_store_script(std::string_view default_store_dir);

} // namespace selka

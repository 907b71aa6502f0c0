#pragma once

// Where the local conversation records live and which script keeps them. The records
// commands start the records-store process with these two paths.

#include <memory>
#include <string>
#include <string_view>

namespace selka {

inline constexpr std::string_view kRecordsStoreScript = "local-records/records_store.py";
inline constexpr const char* kRecordsStoreEnvironment = "SELKA_LOCAL_RECORDS_STORE";

struct RecordsStoreLocation {
    std::string script_path; // the resource directory joined with kRecordsStoreScript
    std::string store_dir;
};

struct LocalRecordsStore {
    static constexpr std::string_view kManagedName = "ormin_selka::LocalRecordsStore";
    std::shared_ptr<const RecordsStoreLocation> location;
};

// The records store directory: SELKA_LOCAL_RECORDS_STORE when it names an absolute
// path, else the edition's records directory. A relative value is ignored, so the
// working directory can never decide where records go.
std::string resolve_records_store_script(std::string_view default_store_dir);

} // namespace selka

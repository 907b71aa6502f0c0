#pragma once

// The manifests of the two resource folders the records upgrade runs from, compiled in.
// The build writes them from the folders it lays beside its programs (see
// tools/records_resources), so they describe exactly what this build ships:
// `version` 1, `complete` true and `files` (each with `bytes` and `sha256`), and for the
// runtime folder also `total_bytes`.

#include <string_view>

namespace selka {

// The "local-records" folder: the records scripts and their contracts.
extern const std::string_view kLocalRecordsManifest;
// The "records-runtime/linux" folder: the Python runtime the upgrade script runs under.
extern const std::string_view kRecordsRuntimeManifest;

} // namespace selka

#pragma once

// The read-only walk of a chosen source during a refresh. Every entry is opened in the
// selected-source mode and its identity taken before and after it is used; any sign that
// something was swapped or altered underneath ends the refresh with SOURCE_CHANGED. Time,
// entries, depth, files and bytes are bounded; a limit reached is noted, never an error.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

#include "manor_client/selected_source.hpp"
#include "platform/json.hpp"
#include "profile/profile_state.hpp"
#include "profile/refresh_context.hpp"

namespace selka {

inline constexpr ProfileCode kSourceChanged = "SOURCE_CHANGED";

inline constexpr std::string_view kTimeLimit = "TIME_LIMIT";
inline constexpr std::string_view kEntryLimit = "ENTRY_LIMIT";
inline constexpr std::string_view kDepthLimit = "DEPTH_LIMIT";
inline constexpr std::string_view kFileLimit = "FILE_LIMIT";
inline constexpr std::string_view kByteLimit = "BYTE_LIMIT";

inline constexpr std::chrono::seconds kRefreshTimeLimit{10};
inline constexpr std::uint64_t kMostRefreshEntries = 4'096;
inline constexpr std::uint64_t kMostScanDepth = 8; // levels below the chosen item
inline constexpr std::uint64_t kMostFilesPerRefresh = 256;
inline constexpr std::uint64_t kMostBytesPerRefresh = 16'777'216; // 16 MiB
inline constexpr std::size_t kMostRecordRefBaseBytes = 1'800;

// What a scan is given besides its context.
struct ScanSeams {
    // The clock the context was made with; the time limit is measured by it.
    RefreshClock clock;
    // Called with an entry's path after its first identity snapshot and before the entry
    // is listed or read, so a change made here is one made in the middle of the scan.
    std::function<void(std::string_view path)> between_snapshots;
};

// The check made before a further child or source is visited: notes ENTRY_LIMIT when
// more than 4,095 entries were seen, else FILE_LIMIT when more than 255 files were read,
// else TIME_LIMIT when 10 or more whole seconds have passed; true when it noted one.
bool note_walk_limit(RefreshContext& context, const RefreshClock& clock);

// An identity check or read that failed in the middle of a refresh: whatever the cause,
// the source is no longer what was chosen.
ProfileCode source_changed_error(const CustodyError& error);

// Re-checks a ProfileSource record against its item (path rules, identity binding) and
// scans it, appending an observation to `source["observations"]` for every file parsed.
// SOURCE_CHANGED when the path is refused now, the item is not the bound one, or it
// changed while scanned; the scan's own code otherwise.
ProfileResult<void> refresh_profile_source(Json& source, RefreshContext& context,
                                           const ScanSeams& seams = {});

// Visits one opened entry at `path`, `depth` levels below the chosen item at `root`: a
// folder is listed through its held descriptor and its children walked depth first in
// byte order of their names; a file of a readable format is read and parsed. A reached
// limit is noted and what it guards left out.
ProfileResult<void> scan_source_entry(const SelectedSource& entry, std::string_view path,
                                      std::string_view root, std::uint64_t depth, Json& source,
                                      RefreshContext& context, const ScanSeams& seams = {});

// The RefreshSummary of a finished refresh: {status, observed_at, files_read, bytes_read,
// records_read, skipped, limits}, status "PARTIAL" when anything was skipped or a limit
// reached, else "READY".
Json refresh_summary(const RefreshContext& context);

} // namespace selka

#pragma once

// Reading the owner's archive of finalized conversations. The application never opens
// the archive's store file itself: each answer comes from one short-lived child running
// the shipped records-store script under python3, bounded in time and in output, whose
// one printed JSON value is handed on unchanged.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "platform/json.hpp"
#include "platform/thread.hpp"
#include "records/local_records_store.hpp"

namespace selka {

using namespace std::chrono_literals;

inline constexpr std::string_view kRecordsStoreFile = "records.sqlite3";
inline constexpr std::string_view kRecordsInterpreter = "python3";

// The longest answer accepted; the reader takes one byte more, so that an oversize
// answer is told from one that fits exactly.
inline constexpr std::size_t kRecordsOutputBound = 2'097'152;
inline constexpr std::size_t kRecordsReaderBound = kRecordsOutputBound + 1;

inline constexpr std::uint64_t kRecordsPageLimitMin = 1;
inline constexpr std::uint64_t kRecordsPageLimitMax = 100;
inline constexpr std::uint64_t kRecordsReadOffsetMax = 20'971'520;
// A read must be able to take any one UTF-8 character, which is at most 4 bytes long.
inline constexpr std::uint64_t kRecordsReadLimitMin = 4;
inline constexpr std::uint64_t kRecordsReadLimitMax = 262'144;

inline constexpr std::size_t kConversationIdBytes = 70;
inline constexpr std::string_view kConversationIdPrefix = "recc1-";

// The sentences the records commands answer with.
inline constexpr std::string_view kRecordsWindowRefusal =
    "RECORDS is available only in the main Selka window.";
inline constexpr std::string_view kRecordsPageLimitInvalid = "Invalid RECORDS index page limit.";
inline constexpr std::string_view kRecordsReadInvalid = "Invalid bounded RECORDS read.";
inline constexpr std::string_view kRecordsArchiveUnavailable =
    "RECORDS archive is unavailable. Configure an existing finalized local store.";
inline constexpr std::string_view kRecordsReaderUnavailable = "Local records reader is unavailable.";
inline constexpr std::string_view kRecordsNoOutputStream = "RECORDS reader has no output stream.";
inline constexpr std::string_view kRecordsRunFailed = "RECORDS read timed out or failed.";
inline constexpr std::string_view kRecordsOutputFailed = "RECORDS reader output timed out or failed.";
inline constexpr std::string_view kRecordsOutputOversize = "RECORDS index exceeds the bounded reader limit.";
inline constexpr std::string_view kRecordsCheckHeld = "RECORDS archive integrity or availability check held.";
inline constexpr std::string_view kRecordsResultInvalid = "Invalid RECORDS reader result.";
// Failed tasks: the catalogue and read commands, and the index page command.
inline constexpr std::string_view kRecordReadFailed = "Record read failed.";
inline constexpr std::string_view kRecordsIndexReadFailed = "RECORDS index read failed.";

// The one JSON value the script printed, or the sentence that rejects the command.
using RecordsAnswer = tl::expected<Json, std::string>;

// Nothing, or "Invalid bounded RECORDS read.": the id is "recc1-" and 64 lower-case hex
// digits, the offset at most 20 MiB, the limit 4 to 256 KiB.
tl::expected<void, std::string> check_records_read_bounds(std::string_view conversation_id,
                                                          std::uint64_t offset, std::uint64_t limit);

// The three workers: each checks its inputs (refusing before any process starts) and
// runs the script with its action arguments.
RecordsAnswer read_local_records_catalog(const RecordsStoreLocation& store,
                                         const RecordsRunLimits& limits = {});
RecordsAnswer list_local_records(const RecordsStoreLocation& store, std::uint64_t limit,
                                 const std::optional<std::string>& after,
                                 const RecordsRunLimits& limits = {});
RecordsAnswer read_local_record(const RecordsStoreLocation& store, const std::string& conversation_id,
                                std::uint64_t offset, std::uint64_t limit,
                                const RecordsRunLimits& limits = {});

// Runs "python3 -B <script> --store <store file> <action...>" (python3 found on this
// process's PATH) and answers with the one JSON value it printed. Every way out after
// the start kills the child's whole group and reaps it before answering.
RecordsAnswer run_records_store(const RecordsStoreLocation& store, const std::vector<std::string>& action,
                                const RecordsRunLimits& limits = {});

} // namespace selka

// Loading and re-checking every record of a full outgoing journal (1,024 records, a few
// with attachments of several MiB) through the journal engine's reader, beside reading
// the same files with read_json alone. The ratio's target is 4.

#include <filesystem>
#include <fstream>

#include <benchmark/benchmark.h>

#include "journal_fixtures.hpp"
#include "outgoing/journal_record.hpp"
#include "outgoing/outgoing_journal.hpp"
#include "platform/json_full.hpp"
#include "ratio_reporter.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace selka;

constexpr unsigned long kRecords = 1024;
constexpr unsigned long kRecordsWithAttachments = 4;
constexpr std::size_t kAttachmentsEach = 2;
constexpr std::size_t kAttachmentBytes = 3 * 1024 * 1024;
const std::string kBinding = "bench-owner";

// Members initialise in the order written: the folder path needs the temporary directory, and the
// constructor body needs the folder and owner digest. Destruction runs in reverse, so the journal
// goes before the directory that holds its files.
struct FullJournal {
    test::TempDir dir{"outgoing-journal-bench"};
    fs::path folder = dir.path() / "outgoing-v1";
    // Derived from the same binding the journal is opened with; the records are written under this
    // digest and loaded with it again.
    std::string owner = *outgoing::outgoing_owner_digest(kBinding);
    std::unique_ptr<outgoing::OutgoingJournal> journal;

    FullJournal() {
        test::make_private_folder(folder);
        journal = std::move(*outgoing::open_outgoing_journal(folder.string(), kBinding));
        const std::uint64_t now = outgoing::system_journal_seams().now_seconds();
        // One lock covers all 1,024 commits and is released when the constructor ends, before a
        // benchmark takes its own.
        auto lock = outgoing::lock_outgoing_journal(*journal);
        for (unsigned long n = 0; n < kRecords; ++n) {
            // Records 0 to 3 ask for two attachments of 3,145,728 bytes, records 4 to 1,023 for
            // none.
            const bool heavy = n < kRecordsWithAttachments;
            outgoing::Record record =
                test::prepared_record(owner, test::operation_id_of(n), now, heavy ? kAttachmentsEach : 0,
                                      heavy ? kAttachmentBytes : 0);
            if (!outgoing::commit_outgoing_record(*journal, *lock, record, std::nullopt,
                                                  JournalGuardKind::Plain))
                throw std::runtime_error("bench journal not written");
        }
    }
};

FullJournal& full_journal() {
    // Built on the first call and shared by both benchmarks, which call this before their timed
    // loops, so filling the journal is not measured.
    static FullJournal journal;
    return journal;
}

void BM_LoadAndRecheckJournal(benchmark::State& state) {
    FullJournal& full = full_journal();
    for (auto _ : state) {
        // Taking the lock and listing the names are inside the loop, so their cost counts towards
        // the load time.
        auto lock = outgoing::lock_outgoing_journal(*full.journal);
        auto names = list_journal_entries(*lock);
        for (const std::string& name : *names)
            benchmark::DoNotOptimize(outgoing::load_outgoing_record(*lock, full.owner, name));
    }
}
BENCHMARK(BM_LoadAndRecheckJournal)->Unit(benchmark::kMillisecond);

void BM_ReadJsonOnly(benchmark::State& state) {
    FullJournal& full = full_journal();
    for (auto _ : state) {
        for (const auto& entry : fs::directory_iterator(full.folder)) {
            // Other entries in the folder are skipped, so only record files are read and parsed.
            if (!is_journal_record_name(entry.path().filename().string())) continue;
            std::ifstream in(entry.path(), std::ios::binary);
            const std::string text{std::istreambuf_iterator<char>(in), {}};
            benchmark::DoNotOptimize(read_json(text));
        }
    }
}
BENCHMARK(BM_ReadJsonOnly)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    // The names must match the registered functions; 40 ms against 10 ms, for instance, is a ratio
    // of 4.
    return selka::bench::run_with_ratio(
        argc, argv,
        {"BM_LoadAndRecheckJournal", "BM_ReadJsonOnly", "journal load / read_json time ratio", 4.0});
}

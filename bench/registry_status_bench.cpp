// The registry status over the shipped catalogue with a journal of 1,000 receipts,
// against hashing the same module files with sha256_hex alone. The status re-verifies
// the whole journal and re-hashes every catalogued module's files on every call, under
// the module host's mutex, with nothing cached; the hashing is the floor it cannot go
// below, so the ratio shows what the journal, the manifests and the views add to it.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "platform/json_full.hpp"
#include "ratio_reporter.hpp"
#include "selka_tree_paths.hpp"
#include "skyweave/manifest.hpp"
#include "skyweave/receipts.hpp"
#include "skyweave/registry.hpp"
#include "skyweave/registry_status.hpp"
#include "skyweave/value_rules.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using selka::skyweave::Receipt;

constexpr std::size_t kJournalReceipts = 1'000;
const std::string kWeather = "selka.weather";

std::string read_whole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every file the status hashes: each catalogued module's manifest and declared files.
std::vector<std::string> module_file_bytes(const fs::path& catalogue) {
    std::vector<std::string> files;
    const auto rows = nlohmann::json::parse(read_whole(catalogue / "registry.json"));
    for (const auto& row : rows.at("modules")) {
        const fs::path module = catalogue / row.at("module_id").get<std::string>();
        files.push_back(read_whole(module / "module.json"));
        const auto manifest = nlohmann::json::parse(files.back());
        for (const auto& [path, digest] : manifest.at("files").items())
            files.push_back(read_whole(module / path));
    }
    return files;
}

// The weather module installed, bound and started once, then recovered until the
// journal holds kJournalReceipts receipts.
bool fill_journal(selka::skyweave::ModuleRegistry& registry) {
    const auto manifest = selka::skyweave::load_module_manifest(registry, kWeather);
    const auto lock = selka::skyweave::lock_registry(registry.root);
    if (!manifest || !lock) return false;
    auto journal = selka::skyweave::load_registry(registry);
    if (!journal) return false;
    Receipt receipt;
    receipt.module_id = kWeather;
    receipt.module_version = manifest->module_version;
    receipt.module_sha256 = manifest->module_sha256;
    receipt.instance = 1;
    const auto append = [&](const char* event, const char* state, const char* health) {
        receipt.event = event;
        receipt.state = state;
        receipt.health = health;
        return selka::skyweave::append_lifecycle_receipt(registry.root, *journal, receipt).has_value();
    };
    if (!append("INSTALL", "VERIFIED", "VERIFIED") ||
        !append("AWAIT_PERMISSIONS", "PERMISSIONS", "AWAITING_PERMISSIONS"))
        return false;
    receipt.permissions = manifest->permissions;
    if (!append("BIND", "BOUND", "BOUND") || !append("TRANSITION", "READY", "RUNNING")) return false;
    while (journal->receipts.size() < kJournalReceipts)
        if (!append("RECOVER", "READY", "RUNNING")) return false;
    return true;
}

void BM_RegistryStatus(benchmark::State& state) {
    selka::test::TempDir data("selka-status-bench");
    auto registry = selka::skyweave::open_module_registry(SELKA_SHIPPED_MODULE_CATALOGUE,
                                                          (data.path() / "skyweave").string());
    if (!registry || !fill_journal(*registry)) {
        state.SkipWithError("the registry could not be prepared");
        return;
    }
    for (auto _ : state) {
        auto status = selka::skyweave::registry_status(*registry);
        if (status.contains("error")) {
            state.SkipWithError(status["error"].get<std::string>().c_str());
            return;
        }
        benchmark::DoNotOptimize(status);
    }
}
BENCHMARK(BM_RegistryStatus)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_HashModuleFiles(benchmark::State& state) {
    const std::vector<std::string> files = module_file_bytes(SELKA_SHIPPED_MODULE_CATALOGUE);
    for (auto _ : state)
        for (const std::string& bytes : files)
            benchmark::DoNotOptimize(selka::skyweave::sha256_hex(bytes));
}
BENCHMARK(BM_HashModuleFiles)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    return selka::bench::run_with_ratio(
        argc, argv,
        {"BM_RegistryStatus", "BM_HashModuleFiles", "registry status / module file hashing", 2.0});
}

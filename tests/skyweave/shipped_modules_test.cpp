// The catalogues the build lays out: the shipped one beside the application and the
// one the tests run, each module loading with its seal and every file digest as
// declared, written as shipped, writable by nobody else; and the page's copy of every
// module file the same bytes as the sealed one.
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "context/asset_table.hpp"
#include "module_seal/module_seal.hpp"
#include "platform/json_full.hpp"
#include "registry_fixture.hpp"
#include "registry_outcome.hpp"
#include "selka_tree_paths.hpp"
#include "skyweave/manifest.hpp"
#include "skyweave/registry.hpp"
#include "skyweave/value_rules.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace selka::skyweave {
namespace {

namespace fs = std::filesystem;
using selka::test::outcome_of;
using selka::test::read_file;

// Both paths are fixed when the tests are built. The first test below runs its checks on each
// catalogue; the other two look at the shipped one.
const std::vector<std::string> kCatalogues = {SELKA_SHIPPED_MODULE_CATALOGUE, SELKA_TEST_MODULE_CATALOGUE};

// A path that cannot be examined counts as writable, so a missing file fails the check instead of
// passing it. Since lstat looks at a link itself, and links have mode 0777 on Linux, a link in the
// tree is reported there too.
bool writable_by_others(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) != 0 || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

// Follows the chain of digests from the catalogue row to the manifest and on to each file. The
// loader's verdict comes first, and the test then works out the seal and the digests itself, so a
// loader that accepts too much would still be caught.
TEST(ShippedModules, EveryModuleLoadsWithItsSealAndDigests) {
    for (const std::string& catalogue : kCatalogues) {
        SCOPED_TRACE(catalogue);
        // The registry's state goes into a temporary directory, away from the catalogue directory
        // under test.
        selka::test::TempDir data("skyweave-shipped");
        ModuleRegistry registry = test::must_open_registry(catalogue, data.path() / "skyweave");
        const Json rows = Json::parse(read_file(fs::path(catalogue) / "registry.json"));
        // Stops the test before the rows are indexed. The two checks after it also fix the order
        // of the rows.
        ASSERT_EQ(rows["modules"].size(), 2U);
        EXPECT_EQ(rows["modules"][0]["module_id"], "selka.weather");
        EXPECT_EQ(rows["modules"][1]["module_id"], "selka.clocks");
        // Parsing the file and writing it again must give the same bytes, so a catalogue edited by
        // hand with other spacing fails even if its values are right.
        EXPECT_EQ(read_file(fs::path(catalogue) / "registry.json"), module_seal::shipped_json_text(rows));
        for (const Json& row : rows["modules"]) {
            const std::string id = row["module_id"];
            EXPECT_EQ(outcome_of(load_module_manifest(registry, id)), "ok") << id;
            const fs::path module_dir = fs::path(catalogue) / id;
            const std::string text = read_file(module_dir / "module.json");
            const Json manifest = Json::parse(text);
            EXPECT_EQ(text, module_seal::shipped_json_text(manifest)) << id;
            // The manifest goes in with its own module_sha256 still in place, and the seal worked
            // out from it must equal that value.
            EXPECT_EQ(seal_manifest(manifest).value(), manifest["module_sha256"]) << id;
            EXPECT_EQ(manifest["module_sha256"], row["module_sha256"]) << id;
            for (const auto& [key, digest] : manifest["files"].items()) {
                EXPECT_EQ(sha256_hex(read_file(module_dir / key)), digest) << key;
                EXPECT_FALSE(writable_by_others(module_dir / key)) << key;
            }
        }
        // Also reaches what the manifests do not list: the directories, each module.json and
        // registry.json itself.
        for (const auto& entry : fs::recursive_directory_iterator(catalogue))
            EXPECT_FALSE(writable_by_others(entry.path())) << entry.path();
    }
}

TEST(ShippedModules, TheWeatherModuleDeclaresTheServicesHostAndShipsTheService) {
    const fs::path weather = fs::path(SELKA_SHIPPED_MODULE_CATALOGUE) / "selka.weather";
    const Json manifest = Json::parse(read_file(weather / "module.json"));
    // The expected host is a constant of the build, so the manifest fails here if it declares
    // another host or one more.
    EXPECT_EQ(manifest["network_hosts"], Json::array({SELKA_FORECAST_HOST}));
    EXPECT_EQ(manifest["module_version"], "1.2.1");
    // The file counts are fixed on purpose: adding a file to a module or dropping one has to be
    // matched here.
    EXPECT_EQ(manifest["files"].size(), 11U);
    // The sealed service has to be the program this build made, byte for byte, not an older copy
    // left in the tree.
    EXPECT_EQ(read_file(weather / "service" / "selka-weather-service.exe"), read_file(SELKA_WEATHER_SERVICE));
    const Json clocks =
        Json::parse(read_file(fs::path(SELKA_SHIPPED_MODULE_CATALOGUE) / "selka.clocks/module.json"));
    EXPECT_EQ(clocks["service_entrypoint"], "");
    EXPECT_EQ(clocks["files"].size(), 3U);
}

// The page runs the module files from the asset table: they must be the sealed bytes.
TEST(ShippedModules, ThePagesModuleFilesAreTheSealedOnes) {
    const AssetSet assets = embedded_asset_set();
    std::size_t compared = 0;
    for (const AssetEntry& entry : assets.entries()) {
        if (!entry.key.starts_with("/modules/")) continue;
        // Cuts off the 9 characters of "/modules/", so "/modules/selka.weather/payload/lf-app.js"
        // becomes "selka.weather/payload/lf-app.js" below the catalogue.
        const fs::path shipped = fs::path(SELKA_SHIPPED_MODULE_CATALOGUE) / entry.key.substr(9);
        auto asset = assets.get(entry.key);
        ASSERT_TRUE(asset) << entry.key;
        EXPECT_EQ(asset->bytes, read_file(shipped)) << entry.key;
        ++compared;
    }
    // Every payload file of both modules is among them.
    std::size_t payload = 0;
    // The loop above goes from the asset table to the sealed tree, so it cannot notice a payload
    // file missing from the table. Counting the declared payload files gives the number it should
    // have compared.
    for (const char* id : {"selka.weather", "selka.clocks"}) {
        const Json manifest =
            Json::parse(read_file(fs::path(SELKA_SHIPPED_MODULE_CATALOGUE) / id / "module.json"));
        for (const auto& [key, digest] : manifest["files"].items())
            payload += key.starts_with("payload/") ? 1 : 0;
    }
    // Also fails if the table held no module files at all, in which case the loop above would have
    // passed without comparing anything.
    EXPECT_EQ(compared, payload);
}

} // namespace
} // namespace selka::skyweave

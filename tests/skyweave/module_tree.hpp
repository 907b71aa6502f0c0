#pragma once

// A sealed module catalogue in a temporary directory, laid out and sealed by the
// module sealer the build uses: a module with a service (the containment probe, which
// echoes each request line when started as a module service) and a UI-only module, each
// with a small payload, and an empty place for the registry root. Tests change the tree
// afterwards to meet every refusal of the loader.

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "manor_client/custody_fixtures.hpp"
#include "module_seal/module_seal.hpp"
#include "platform/json_full.hpp"
#include "registry_fixture.hpp"
#include "selka_tree_paths.hpp"
#include "skyweave/canonical_json.hpp"
#include "skyweave/manifest.hpp"
#include "skyweave/registry.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace selka::skyweave::test {

using module_seal::ModuleSource;

inline constexpr std::string_view kServiceModule = "selka.weather";
inline constexpr std::string_view kUiModule = "selka.clocks";
inline constexpr std::string_view kServicePath = "service/selka-weather-service.exe";
inline constexpr std::string_view kPayloadPath = "payload/lf-app.js";

// A manifest without digests: what the module sealer fills in.
inline Json module_template(std::string_view id, bool with_service) {
    const std::string service = with_service ? std::string(kServicePath) : "";
    Json files = Json{{std::string(kPayloadPath), ""}};
    if (with_service) files[service] = "";
    return Json{{"schema", std::string(kManifestSchema)},
                {"module_id", std::string(id)},
                {"module_version", "1.0.0"},
                {"module_sha256", ""},
                {"publisher", "Norrowmere"},
                {"entrypoints", Json{{"service", service}, {"ui", Json::array({std::string(kPayloadPath)})}}},
                {"ui_surfaces", Json::array({"HOME", "TODAY"})},
                {"service_entrypoint", service},
                {"authority_effect", "NONE"},
                {"Manor_reads", Json::array()},
                {"Manor_writes", Json::array()},
                {"network_hosts", with_service ? Json::array({"api.example.org"}) : Json::array()},
                {"secrets", Json::array()},
                {"filesystem_scope", Json::array({"$XDG_DATA_HOME/selka/state.json"})},
                {"Quarry_access", "NONE"},
                {"permissions", Json::array({std::string(id) + ".local_store"})},
                {"dependencies", Json::array()},
                {"state_schema", "SELKA_TEST_STATE_V1"},
                {"lifecycle_schema", std::string(kLifecycleSchema)},
                {"files", files}};
}

class ModuleTree {
public:
    ModuleTree() {
        selka::test::make_dir(sources_, 0755);
        selka::test::write_file(sources_ / "lf-app.js", "// a module's page script\n", 0644);
        seal({module_source(kServiceModule, true), module_source(kUiModule, false)});
    }

    const fs::path& catalogue() const { return catalogue_; }
    const fs::path& root() const { return root_; }
    fs::path module_dir(std::string_view id) const { return catalogue_ / std::string(id); }
    fs::path manifest_path(std::string_view id) const { return module_dir(id) / "module.json"; }

    // A module of this tree: the shared payload, and the probe as its service.
    ModuleSource module_source(std::string_view id, bool with_service) const {
        ModuleSource source{module_template(id, with_service),
                            {{std::string(kPayloadPath), sources_ / "lf-app.js"}}};
        if (with_service) source.files[std::string(kServicePath)] = SELKA_CONTAINMENT_PROBE;
        return source;
    }

    // Lays the catalogue out again with these modules, sealed.
    void seal(const std::vector<ModuleSource>& modules) const {
        auto written = module_seal::write_sealed_catalogue(catalogue_, modules);
        if (!written) throw std::runtime_error("write_sealed_catalogue: " + written.error());
    }

    Json manifest(std::string_view id) const {
        return Json::parse(selka::test::read_file(manifest_path(id)));
    }

    // The manifest written as it is, seal and catalogue unchanged.
    void write_manifest_text(std::string_view id, const std::string& text) const {
        selka::test::write_file(manifest_path(id), text, 0644);
    }
    void write_manifest(std::string_view id, const Json& value) const {
        write_manifest_text(id, module_seal::shipped_json_text(value));
    }

    // The manifest sealed again over its own `files` values, and the catalogue row made
    // to agree, so only the files on disk can still differ.
    void reseal(std::string_view id, Json value) const {
        value["module_sha256"] = seal_manifest(value).value();
        write_manifest(id, value);
        Json catalogue = Json::parse(selka::test::read_file(catalogue_ / "registry.json"));
        for (Json& row : catalogue["modules"])
            if (row["module_id"] == std::string(id)) row["module_sha256"] = value["module_sha256"];
        selka::test::write_file(catalogue_ / "registry.json", module_seal::shipped_json_text(catalogue),
                                0644);
    }

    ModuleRegistry must_open() const { return must_open_registry(catalogue_, root_); }

private:
    selka::test::TempDir temp_{"skyweave-modules"};
    fs::path sources_ = temp_.path() / "sources";
    fs::path catalogue_ = temp_.path() / "catalogue";
    fs::path root_ = temp_.path() / "data" / "skyweave";
};

} // namespace selka::skyweave::test

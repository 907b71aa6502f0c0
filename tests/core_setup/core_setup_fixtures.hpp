#pragma once

// Small builders for the core setup tests: a machine described by hand, a module host
// whose answers the test scripts, shipped-module records, and seeded state files.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core_setup/core_records.hpp"
#include "core_setup/core_state.hpp"
#include "core_setup/machine_probe.hpp"
#include "modules/core_bundle_status.hpp"
#include "platform/json_full.hpp"

namespace selka::test {

// Any machine, as the system would report it.
struct FakeMachineSource final : MachineSource {
    std::optional<std::string> arch = "x86_64";
    long processors = 8;
    std::optional<std::string> meminfo_text = "MemTotal:       16303656 kB\nMemFree:         1000 kB\n";
    std::optional<std::string> wayland_display;
    std::optional<std::string> x_display;
    std::vector<std::string> devices;
    std::optional<std::string> os_release_text;
    std::optional<std::string> cpuinfo_text;

    std::optional<std::string> architecture() const override { return arch; }
    std::optional<std::string> os_release() const override { return os_release_text; }
    std::optional<std::string> cpuinfo() const override { return cpuinfo_text; }
    long logical_processors() const override { return processors; }
    std::optional<std::string> meminfo() const override { return meminfo_text; }
    std::optional<std::string> environment(const char* name) const override {
        std::string_view wanted(name);
        if (wanted == "WAYLAND_DISPLAY") return wayland_display;
        if (wanted == "DISPLAY") return x_display;
        return std::nullopt;
    }
    std::vector<std::string> display_device_names(std::size_t most) const override {
        std::vector<std::string> names = devices;
        if (names.size() > most) names.resize(most);
        return names;
    }
};

// A module host whose list (or failure) the test sets and may change between requests.
class ScriptedModuleHost final : public ModuleHost {
public:
    struct Script {
        std::mutex mutex;
        CoreBundleStatus answer = tl::make_unexpected(std::string("not scripted"));
        bool throw_instead = false;
    };

    explicit ScriptedModuleHost(std::shared_ptr<Script> script) : script_(std::move(script)) {}

    CoreBundleStatus core_bundle_status() override {
        std::lock_guard<std::mutex> hold(script_->mutex);
        if (script_->throw_instead) throw std::runtime_error("the host failed while holding the registry");
        return script_->answer;
    }

private:
    std::shared_ptr<Script> script_;
};

// A `Modules` object over a scripted host, and the script that drives it.
struct ScriptedModules {
    std::shared_ptr<ScriptedModuleHost::Script> script = std::make_shared<ScriptedModuleHost::Script>();
    Modules modules = make_modules(std::unique_ptr<ModuleHost>(std::make_unique<ScriptedModuleHost>(script)));

    void answer_list(const std::vector<Json>& records) {
        std::vector<JsonBox> boxed(records.begin(), records.end());
        std::lock_guard<std::mutex> hold(script->mutex);
        script->answer = std::move(boxed);
    }
    void answer_failure(const std::string& text) {
        std::lock_guard<std::mutex> hold(script->mutex);
        script->answer = tl::make_unexpected(text);
    }
};

// A shipped-module record as the module host builds it.
inline Json module_record(const std::string& id, const std::string& version = "1.0.0",
                          Json permissions = Json::array({"network"})) {
    return Json{{"module_id", id},
                {"display_name", id},
                {"module_version", version},
                {"module_sha256", std::string(64, 'a')},
                {"permissions", std::move(permissions)},
                {"asset_count", 3},
                {"verified", true}};
}

// A machine record that passes every rule.
inline Machine sample_machine() {
    Machine machine;
    machine.os = "linux";
    machine.architecture = "x86_64";
    machine.logical_cpus = 4;
    machine.memory_bytes = 8ull << 30;
    machine.display_available = true;
    machine.display_backend = "x11";
    Gpu adapter;
    adapter.model = "Sample Adapter";
    machine.gpus.push_back(adapter);
    return machine;
}

// A sound state in `phase`: a machine from DEVICE_CHECKED on, the given reviewed list.
inline Core state_in_phase(Phase phase, const std::vector<Json>& bundled) {
    Core core = default_core_state();
    core.phase = phase;
    if (phase != Phase::Welcome) core.machine = sample_machine();
    for (const Json& record : bundled)
        core.bundled.emplace_back(record);
    return core;
}

// Writes `text` as "state.json" in `dir`, making the directory owner-only first, the
// way a store left it (or something else did).
inline void plant_state_file(const std::string& dir, const std::string& text) {
    std::filesystem::create_directories(dir);
    ::chmod(dir.c_str(), 0700);
    std::string path = dir + "/state.json";
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out) throw std::runtime_error("cannot write " + path);
    }
    ::chmod(path.c_str(), 0600);
}

inline std::string read_state_file(const std::string& dir) {
    std::ifstream in(dir + "/state.json", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace selka::test

// The machine probe over machines described by hand, and once over this computer.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core_setup/machine_probe.hpp"
#include "core_setup_fixtures.hpp"

namespace selka {
namespace {

std::vector<std::string> models_of(const Machine& machine) {
    std::vector<std::string> models;
    for (const Gpu& gpu : machine.gpus)
        models.push_back(gpu.model.value_or("<none>"));
    return models;
}

TEST(MachineProbe, DescribesTheMachineItIsGiven) {
    test::FakeMachineSource source;
    source.arch = "aarch64";
    source.processors = 12;
    source.devices = {"Intel Graphics", "AMD Radeon"};
    Machine machine = probe_machine(source);
    EXPECT_EQ(machine.os, "linux");
    EXPECT_EQ(machine.architecture, "aarch64");
    EXPECT_EQ(machine.logical_cpus, 12u);
    EXPECT_EQ(machine.memory_bytes, 16303656ull * 1024);
    EXPECT_FALSE(machine.os_version);
    EXPECT_FALSE(machine.cpu_model);
    EXPECT_FALSE(machine.converted_from_legacy);
    EXPECT_EQ(models_of(machine), (std::vector<std::string>{"Intel Graphics", "AMD Radeon"}));
    Gpu only_model;
    only_model.model = "Intel Graphics";
    EXPECT_EQ(machine.gpus[0], only_model) << "the probe rates nothing and fills only the model";
    EXPECT_TRUE(machine_record_valid(machine));
}

TEST(MachineProbe, NamesTheDisplayBackendFromTheSession) {
    struct Case {
        const char* name;
        std::optional<std::string> wayland;
        std::optional<std::string> x11;
        const char* backend;
        bool available;
    } cases[] = {
        {"a wayland session", "wayland-0", ":0", "wayland", true},
        {"an X session", std::nullopt, ":0", "x11", true},
        {"an empty WAYLAND_DISPLAY", "", ":1", "x11", true},
        {"no display", std::nullopt, std::nullopt, "none", false},
        {"empty variables", "", "", "none", false},
    };
    for (const auto& c : cases) {
        test::FakeMachineSource source;
        source.wayland_display = c.wayland;
        source.x_display = c.x11;
        Machine machine = probe_machine(source);
        EXPECT_EQ(machine.display_backend, c.backend) << c.name;
        EXPECT_EQ(machine.display_available, c.available) << c.name;
        EXPECT_TRUE(machine_record_valid(machine)) << c.name;
    }
}

TEST(MachineProbe, LeavesUnknownWhatTheSystemCannotSay) {
    struct Case {
        const char* name;
        long processors;
        std::optional<std::string> meminfo;
        std::optional<std::uint64_t> cpus;
        std::optional<std::uint64_t> memory;
    } cases[] = {
        {"zero memory", 4, "MemTotal:        0 kB\n", 4, std::nullopt},
        {"unreadable meminfo", 4, std::nullopt, 4, std::nullopt},
        {"meminfo without a total", 4, "MemFree: 100 kB\n", 4, std::nullopt},
        {"total on a later line", 4, "MemFree: 100 kB\nMemTotal: 2 kB\n", 4, 2048},
        {"zero processors", 0, "MemTotal: 1 kB\n", std::nullopt, 1024},
        {"a failed processor query", -1, "MemTotal: 1 kB\n", std::nullopt, 1024},
    };
    for (const auto& c : cases) {
        test::FakeMachineSource source;
        source.processors = c.processors;
        source.meminfo_text = c.meminfo;
        Machine machine = probe_machine(source);
        EXPECT_EQ(machine.logical_cpus, c.cpus) << c.name;
        EXPECT_EQ(machine.memory_bytes, c.memory) << c.name;
        EXPECT_TRUE(machine_record_valid(machine)) << c.name;
    }
}

TEST(MachineProbe, KeepsTheFirstEightUsableNames) {
    test::FakeMachineSource source;
    for (int i = 0; i < 10; ++i)
        source.devices.push_back("Adapter " + std::to_string(i));
    Machine machine = probe_machine(source);
    EXPECT_EQ(models_of(machine),
              (std::vector<std::string>{"Adapter 0", "Adapter 1", "Adapter 2", "Adapter 3", "Adapter 4",
                                        "Adapter 5", "Adapter 6", "Adapter 7"}));
}

TEST(MachineProbe, SkipsUnusableNamesAndReadsOn) {
    std::string name_200(200, 'n');
    test::FakeMachineSource source;
    source.devices = {
        std::string(201, 'x'),              // too long: skipped
        "   ",                              // blank: skipped
        "Bad\x01Name",                      // a control character: skipped
        "Radeon\xc2\x85Pro",                // a C1 control: skipped
        "  Padded Adapter \n",              // trimmed
        name_200,                           // exactly the cap: kept
        "Same Adapter",                     // two outputs of one adapter give two records
        "Same Adapter",                     //
        std::string("Cut\0Here", 8),        // the name ends at its NUL
        "Broken \xff UTF-8",                // undecodable bytes become U+FFFD
        "  " + std::string(199, 'w') + " ", // 199 bytes after trimming: kept
    };
    Machine machine = probe_machine(source);
    EXPECT_EQ(models_of(machine),
              (std::vector<std::string>{"Padded Adapter", name_200, "Same Adapter", "Same Adapter", "Cut",
                                        "Broken \xef\xbf\xbd UTF-8", std::string(199, 'w')}));
    EXPECT_TRUE(machine_record_valid(machine));
}

TEST(MachineProbe, ReadsAtMostSixtyFourDevices) {
    test::FakeMachineSource source;
    source.devices.assign(64, "");
    source.devices.push_back("The sixty-fifth");
    EXPECT_TRUE(probe_machine(source).gpus.empty());
}

TEST(MachineProbe, AnUnusableArchitectureStillGivesASoundRecord) {
    test::FakeMachineSource source;
    source.arch = std::nullopt;
    Machine machine = probe_machine(source);
    EXPECT_EQ(machine.architecture, "unknown");
    EXPECT_TRUE(machine_record_valid(machine));
}

TEST(MachineProbe, ThisComputerGivesASoundLinuxRecord) {
    Machine machine = probe_machine(*system_machine_source());
    EXPECT_EQ(machine.os, "linux");
    EXPECT_FALSE(machine.architecture.empty());
    EXPECT_TRUE(machine.logical_cpus.has_value());
    EXPECT_TRUE(machine.memory_bytes.has_value());
    EXPECT_LE(machine.gpus.size(), kMostProbedGpus);
    EXPECT_TRUE(machine_record_valid(machine));
}

} // namespace
} // namespace selka

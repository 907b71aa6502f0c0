// The machine probe over machines described by hand, and once over this computer.

#include <fstream>
#include <optional>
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
    // The source's default meminfo gives 16303656 kB, and the record counts bytes: 16303656 × 1024
    // = 16,694,943,744.
    EXPECT_EQ(machine.memory_bytes, 16303656ull * 1024);
    // The source leaves its os-release and cpuinfo texts unset, so these two fields stay empty
    // without spoiling the record.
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
    // Wayland wins when both variables are set, as in the first case. An empty variable counts as
    // unset: "" with ":1" gives x11, and two empty ones give none.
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

// An unknown amount must be an empty optional and never 0, so 0 and -1 processors both end as
// nullopt, as does a total of 0 kB.
TEST(MachineProbe, LeavesUnknownWhatTheSystemCannotSay) {
    struct Case {
        const char* name;
        long processors;
        std::optional<std::string> meminfo;
        // Expected results. Each case spoils at most one source, and the other field must still be
        // filled. "MemTotal: 2 kB" on the second line gives 2048, so the search goes past the
        // first line.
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
    // Ten usable names, two more than a record keeps. The first eight stay in source order and the
    // rest are dropped without an error.
    for (int i = 0; i < 10; ++i)
        source.devices.push_back("Adapter " + std::to_string(i));
    Machine machine = probe_machine(source);
    EXPECT_EQ(models_of(machine),
              (std::vector<std::string>{"Adapter 0", "Adapter 1", "Adapter 2", "Adapter 3", "Adapter 4",
                                        "Adapter 5", "Adapter 6", "Adapter 7"}));
}

TEST(MachineProbe, SkipsUnusableNamesAndReadsOn) {
    // Exactly the longest name accepted; the 201-byte name in the list is one over.
    std::string name_200(200, 'n');
    test::FakeMachineSource source;
    // Eleven names, of which four are skipped and seven kept, so the limit of eight never hides a
    // result. The last entry is 202 bytes as given and 199 once trimmed, which shows that trimming
    // comes before the length check. The name with a NUL needs its explicit length of 8, since a
    // string built from the bare literal would already end at "Cut".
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
    // The single undecodable byte comes back as the three bytes of U+FFFD, and the text on both
    // sides of it survives.
    EXPECT_EQ(models_of(machine),
              (std::vector<std::string>{"Padded Adapter", name_200, "Same Adapter", "Same Adapter", "Cut",
                                        "Broken \xef\xbf\xbd UTF-8", std::string(199, 'w')}));
    EXPECT_TRUE(machine_record_valid(machine));
}

TEST(MachineProbe, ReadsAtMostSixtyFourDevices) {
    test::FakeMachineSource source;
    // Empty names are unusable but still use up the reading allowance. The one good name stands at
    // position 65, so no adapter is found although none of the eight places is taken.
    source.devices.assign(64, "");
    source.devices.push_back("The sixty-fifth");
    EXPECT_TRUE(probe_machine(source).gpus.empty());
}

TEST(MachineProbe, AnUnusableArchitectureStillGivesASoundRecord) {
    test::FakeMachineSource source;
    source.arch = std::nullopt;
    Machine machine = probe_machine(source);
    // Architecture is a plain string and not an optional, so a missing answer needs a word of its
    // own to keep the record valid.
    EXPECT_EQ(machine.architecture, "unknown");
    EXPECT_TRUE(machine_record_valid(machine));
}

TEST(MachineProbe, NamesTheReleaseFromOsRelease) {
    // The cases fix an order of choice: a usable PRETTY_NAME, then NAME and VERSION joined by a
    // space, then NAME alone, otherwise nothing. Values may be bare, in single quotes or in double
    // quotes with backslash escapes. ID by itself does not count as a name.
    struct Case {
        const char* name;
        std::string text;
        std::optional<std::string> version;
    } cases[] = {
        {"Debian's own file",
         "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n"
         "VERSION=\"12 (bookworm)\"\nID=debian\n",
         "Debian GNU/Linux 12 (bookworm)"},
        {"no pretty name", "NAME=Fedora\nVERSION=\"39 (Workstation Edition)\"\n",
         "Fedora 39 (Workstation Edition)"},
        {"only a name", "NAME='Arch Linux'\n", "Arch Linux"},
        {"escapes inside double quotes", "PRETTY_NAME=\"Say \\\"hi\\\" OS\"\n", "Say \"hi\" OS"},
        {"a blank pretty name falls back", "PRETTY_NAME=\"  \"\nNAME=Alpine\n", "Alpine"},
        {"a comment is no value", "# PRETTY_NAME=\"Not this\"\nNAME=Void\n", "Void"},
        {"a control character",
         "PRETTY_NAME=\"Bad\x01"
         "OS\"\n",
         std::nullopt},
        {"too long", "PRETTY_NAME=" + std::string(201, 'x') + "\n", std::nullopt},
        {"nothing known", "ID=debian\n", std::nullopt},
    };
    for (const auto& c : cases) {
        // The parser is checked on its own first, so a failure here and below points at the text
        // rules, and a failure only below points at the probe.
        EXPECT_EQ(os_version_from_release(c.text), c.version) << c.name;
        test::FakeMachineSource source;
        source.os_release_text = c.text;
        Machine machine = probe_machine(source);
        EXPECT_EQ(machine.os_version, c.version) << c.name;
        EXPECT_TRUE(machine_record_valid(machine)) << c.name;
    }
}

TEST(MachineProbe, NamesTheProcessorFromCpuinfo) {
    // The first "model name" line decides, so the second processor's "Another" is ignored. The key
    // must match in full: "model" with the value 85 comes earlier and is passed over.
    struct Case {
        const char* name;
        // The text with a control character is split into two literals because C is a hex digit:
        // written as one, \x07C would be read as a single, different character.
        std::string text;
        std::optional<std::string> model;
    } cases[] = {
        {"an x86 processor",
         "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel\t\t: 85\nmodel name\t: Intel(R) Xeon(R) Gold 6148 "
         "CPU @ 2.40GHz\n"
         "\nprocessor\t: 1\nmodel name\t: Another\n",
         "Intel(R) Xeon(R) Gold 6148 CPU @ 2.40GHz"},
        {"a model line is not the model name", "model\t\t: 85\nmodel name\t: AMD EPYC 7B13\n",
         "AMD EPYC 7B13"},
        {"no model name (an ARM board)", "processor\t: 0\nBogoMIPS\t: 48.00\nCPU implementer\t: 0x41\n",
         std::nullopt},
        {"a blank model name", "model name\t:   \n", std::nullopt},
        {"a name with a control character",
         "model name\t: Bad\x07"
         "CPU\n",
         std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cpu_model_from_cpuinfo(c.text), c.model) << c.name;
        test::FakeMachineSource source;
        source.cpuinfo_text = c.text;
        Machine machine = probe_machine(source);
        EXPECT_EQ(machine.cpu_model, c.model) << c.name;
        EXPECT_TRUE(machine_record_valid(machine)) << c.name;
    }
}

// The values depend on the computer running the test, so they are checked for presence and limits
// only. Adapters may be absent altogether, hence an upper bound and no minimum.
TEST(MachineProbe, ThisComputerGivesASoundLinuxRecord) {
    Machine machine = probe_machine(*system_machine_source());
    EXPECT_EQ(machine.os, "linux");
    EXPECT_FALSE(machine.architecture.empty());
    EXPECT_TRUE(machine.logical_cpus.has_value());
    EXPECT_TRUE(machine.memory_bytes.has_value());
    EXPECT_LE(machine.gpus.size(), kMostProbedGpus);
    EXPECT_TRUE(machine_record_valid(machine));
    // Where the system says them, the record names them.
    if (std::ifstream("/etc/os-release") || std::ifstream("/usr/lib/os-release")) {
        EXPECT_TRUE(machine.os_version.has_value());
    }
    // Looks for the line on its own, without the probe's parser. Some processors, such as many ARM
    // ones, have no "model name" line; `named` then stays false and the check is left out, as it
    // is when the file cannot be opened.
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    bool named = false;
    while (!named && std::getline(cpuinfo, line))
        named = line.starts_with("model name");
    if (named) {
        EXPECT_TRUE(machine.cpu_model.has_value());
    }
}

} // namespace
} // namespace selka

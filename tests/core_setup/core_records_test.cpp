// The setup records: the machine record in its current and legacy GPU forms, the
// legacy rating, the record rules of the state check, and the JSON written.

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core_setup/core_records.hpp"
#include "core_setup_fixtures.hpp"
#include "platform/json_full.hpp"

namespace selka {
namespace {

Json machine_with_gpus(Json gpus, Json strength = nullptr) {
    Json machine{{"os", "linux"},
                 {"os_version", nullptr},
                 {"architecture", "x86_64"},
                 {"cpu_model", nullptr},
                 {"logical_cpus", 8},
                 {"memory_bytes", 17179869184ull},
                 {"display_available", true},
                 {"display_backend", "wayland"},
                 {"gpus", std::move(gpus)}};
    if (!strength.is_null()) machine["gpu_strength"] = std::move(strength);
    return machine;
}

Json legacy_gpu(std::string vendor, std::string vendor_id, std::string memory_kind, Json vram_bytes,
                std::string vram_source) {
    return Json{{"vendor", vendor},         {"vendor_id", vendor_id},
                {"device_id", "2204"},      {"name", "Adapter " + vendor},
                {"driver", "drv_1"},        {"memory_kind", memory_kind},
                {"vram_bytes", vram_bytes}, {"vram_source", vram_source}};
}

Json strength(std::string tier, std::string basis, Json index, bool ruled = false) {
    Json out{{"tier", tier}, {"basis", basis}, {"ruled", ruled}};
    if (!index.is_null()) out["gpu_index"] = index;
    return out;
}

constexpr std::uint64_t kGiB = 1ull << 30;

LegacyGpu dedicated(std::uint64_t vram) {
    LegacyGpu gpu;
    gpu.vendor = LegacyGpuVendor::Nvidia;
    gpu.vendor_id = "10de";
    gpu.device_id = "2204";
    gpu.memory_kind = LegacyMemoryKind::Dedicated;
    gpu.vram_bytes = vram;
    gpu.vram_source = LegacyVramSource::Driver;
    return gpu;
}

LegacyGpu of_kind(LegacyMemoryKind kind) {
    LegacyGpu gpu;
    gpu.vendor_id = "1234";
    gpu.device_id = "0001";
    gpu.memory_kind = kind;
    return gpu;
}

TEST(PlainTextRule, CountsBytesRefusesControlsAnywhereAndTrimsOnlyForBlankness) {
    struct Case {
        const char* name;
        std::string text;
        std::size_t cap;
        bool non_blank;
        bool passes;
    } cases[] = {
        {"at the cap", std::string(80, 'a'), 80, true, true},
        {"one byte over", std::string(81, 'a'), 80, true, false},
        {"multi-byte characters count as bytes", "\xc3\xa9\xc3\xa9", 3, false, false},
        {"spaces only when non-blank is asked", "   ", 80, true, false},
        {"spaces only when blank is allowed", "   ", 80, false, true},
        {"no-break space is white space", "\xc2\xa0", 80, true, false},
        {"tab inside", "a\tb", 80, false, false},
        {"C1 control U+0085", "a\xc2\x85", 80, false, false},
        {"DEL", "a\x7f", 80, false, false},
        {"a space inside", "my router", 80, true, true},
        {"empty allowed", "", 255, false, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(passes_plain_text(c.text, c.cap, c.non_blank), c.passes) << c.name;
}

TEST(MachineRecordReading, TakesCurrentGpuEntriesAsRead) {
    Json gpus = Json::array({Json::object(), Json{{"vendor", "intel"}, {"driver", "i915"}}});
    auto machine = read_machine_record(machine_with_gpus(gpus));
    ASSERT_TRUE(machine) << machine.error().reason;
    ASSERT_EQ(machine->gpus.size(), 2u);
    EXPECT_EQ(machine->gpus[0], Gpu{});
    EXPECT_EQ(machine->gpus[1].vendor, "intel");
    EXPECT_FALSE(machine->converted_from_legacy);
    EXPECT_TRUE(machine_record_valid(*machine)) << "an empty GPU entry breaks no rule";
}

TEST(MachineRecordReading, RefusesMalformedRecords) {
    Json nine_legacy = Json::array();
    for (int i = 0; i < 9; ++i)
        nine_legacy.push_back(legacy_gpu("other", "1234", "unknown", nullptr, "none"));
    Json fractional_cpus = machine_with_gpus(Json::array());
    fractional_cpus["logical_cpus"] = 8.0;
    Json extra_member = machine_with_gpus(Json::array());
    extra_member["hostname"] = "box";
    struct Case {
        const char* name;
        Json record;
    } cases[] = {
        {"a legacy entry without the stored rating",
         machine_with_gpus(Json::array({legacy_gpu("nvidia", "10de", "dedicated", 8 * kGiB, "driver")}))},
        {"current entries with a stored rating",
         machine_with_gpus(Json::array({Json::object()}), strength("none", "no_gpu", nullptr))},
        {"current and legacy entries mixed",
         machine_with_gpus(
             Json::array({Json::object(), legacy_gpu("other", "1234", "unknown", nullptr, "none")}),
             strength("unknown", "memory_unreadable", 0))},
        {"nine legacy entries", machine_with_gpus(nine_legacy, strength("unknown", "memory_unreadable", 0))},
        {"an empty list rated with an index",
         machine_with_gpus(Json::array(), strength("none", "no_gpu", 0))},
        {"a rating that was ruled",
         machine_with_gpus(Json::array({legacy_gpu("nvidia", "10de", "dedicated", 24 * kGiB, "driver")}),
                           strength("workstation", "dedicated_vram", 0, true))},
        {"a rating that does not agree",
         machine_with_gpus(Json::array({legacy_gpu("nvidia", "10de", "dedicated", 24 * kGiB, "driver")}),
                           strength("strong", "dedicated_vram", 0))},
        {"an entry of neither form", machine_with_gpus(Json::array({Json{{"vendor_id", "10de"}}}))},
        {"a GPU list that is no list", machine_with_gpus(Json::object())},
        {"a GPU list of null", machine_with_gpus(Json())},
        {"a fractional processor count", fractional_cpus},
        {"a member the record does not declare", extra_member},
    };
    for (const auto& c : cases)
        EXPECT_FALSE(read_machine_record(c.record)) << c.name;
}

// Records written before GPUs were probed carry no list at all: they read as a machine
// without GPUs, in the current form.
TEST(MachineRecordReading, TakesAMissingGpuListAsTheEmptyList) {
    Json without_gpus = machine_with_gpus(Json::array());
    without_gpus.erase("gpus");
    auto machine = read_machine_record(without_gpus);
    ASSERT_TRUE(machine) << machine.error().reason;
    EXPECT_TRUE(machine->gpus.empty());
    EXPECT_FALSE(machine->converted_from_legacy);
}

TEST(MachineRecordReading, ConvertsAnAgreeingLegacyListAndMarksIt) {
    Json gpus = Json::array({legacy_gpu("nvidia", "10de", "dedicated", 25769803776ull, "driver")});
    auto machine = read_machine_record(machine_with_gpus(gpus, strength("workstation", "dedicated_vram", 0)));
    ASSERT_TRUE(machine) << machine.error().reason;
    EXPECT_TRUE(machine->converted_from_legacy);
    ASSERT_EQ(machine->gpus.size(), 1u);
    Gpu expected;
    expected.model = "Adapter nvidia";
    expected.vendor = "nvidia";
    expected.driver = "drv_1";
    EXPECT_EQ(machine->gpus[0], expected) << "the legacy VRAM figures are not carried over";
}

TEST(MachineRecordReading, ConvertsAnEmptyLegacyListRatedNoGpu) {
    auto machine = read_machine_record(machine_with_gpus(Json::array(), strength("none", "no_gpu", nullptr)));
    ASSERT_TRUE(machine) << machine.error().reason;
    EXPECT_TRUE(machine->converted_from_legacy);
    EXPECT_TRUE(machine->gpus.empty());
}

TEST(MachineRecordReading, AcceptsArrayFormsAndWordObjects) {
    // The Gpu's last three fields have defaults and may be left off the array form.
    Json gpu_as_array = Json::array({"Adapter", nullptr, nullptr, nullptr});
    Json legacy_as_array = Json::array(
        {Json{{"amd", nullptr}}, "1002", "73bf", "Radeon", "amdgpu", "dedicated", 16 * kGiB, "driver"});
    auto current = read_machine_record(machine_with_gpus(Json::array({gpu_as_array})));
    ASSERT_TRUE(current) << current.error().reason;
    EXPECT_EQ(current->gpus[0].model, "Adapter");
    auto legacy = read_machine_record(machine_with_gpus(Json::array({legacy_as_array}),
                                                        Json::array({"strong", "dedicated_vram", 0, false})));
    ASSERT_TRUE(legacy) << legacy.error().reason;
    EXPECT_EQ(legacy->gpus[0].vendor, "amd");
}

TEST(LegacyGpuRating, RatesTheLargestDedicatedMemoryAndFallsBackByKind) {
    struct Case {
        const char* name;
        std::vector<LegacyGpu> gpus;
        LegacyGpuStrength expected;
    } cases[] = {
        {"no GPU", {}, {LegacyGpuTier::None, LegacyGpuBasis::NoGpu, std::nullopt, false}},
        {"equal sizes rate the later entry",
         {dedicated(8 * kGiB), dedicated(8 * kGiB)},
         {LegacyGpuTier::Capable, LegacyGpuBasis::DedicatedVram, 1, false}},
        {"exactly 6 GiB is capable",
         {dedicated(6442450944ull)},
         {LegacyGpuTier::Capable, LegacyGpuBasis::DedicatedVram, 0, false}},
        {"one byte less is light",
         {dedicated(6442450943ull)},
         {LegacyGpuTier::Light, LegacyGpuBasis::DedicatedVram, 0, false}},
        {"12 GiB is strong",
         {dedicated(12 * kGiB)},
         {LegacyGpuTier::Strong, LegacyGpuBasis::DedicatedVram, 0, false}},
        {"24 GiB is workstation",
         {of_kind(LegacyMemoryKind::Shared), dedicated(24 * kGiB)},
         {LegacyGpuTier::Workstation, LegacyGpuBasis::DedicatedVram, 1, false}},
        {"the first shared entry",
         {of_kind(LegacyMemoryKind::Unknown), of_kind(LegacyMemoryKind::Shared),
          of_kind(LegacyMemoryKind::Shared)},
         {LegacyGpuTier::Light, LegacyGpuBasis::SharedMemory, 1, false}},
        {"only unknown memory",
         {of_kind(LegacyMemoryKind::Unknown), of_kind(LegacyMemoryKind::Unknown)},
         {LegacyGpuTier::Unknown, LegacyGpuBasis::MemoryUnreadable, 0, false}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(legacy_gpu_rating(c.gpus), c.expected) << c.name;
}

TEST(LegacyGpuCheck, HoldsIdsVendorNamesDriversAndMemoryToTheirRules) {
    auto with = [](auto change) {
        LegacyGpu gpu = dedicated(8 * kGiB);
        gpu.name = "GeForce";
        gpu.driver = "nvidia535";
        change(gpu);
        return gpu;
    };
    struct Case {
        const char* name;
        LegacyGpu gpu;
        bool valid;
    } cases[] = {
        {"a sound dedicated entry", with([](LegacyGpu&) {}), true},
        {"upper-case vendor id", with([](LegacyGpu& g) { g.vendor_id = "10DE"; }), false},
        {"vendor id of three digits", with([](LegacyGpu& g) { g.vendor_id = "10d"; }), false},
        {"nvidia id with vendor other", with([](LegacyGpu& g) { g.vendor = LegacyGpuVendor::Other; }), false},
        {"unknown id with vendor other", with([](LegacyGpu& g) {
             g.vendor_id = "1af4";
             g.vendor = LegacyGpuVendor::Other;
         }),
         true},
        {"driver with a dot", with([](LegacyGpu& g) { g.driver = "535.1"; }), false},
        {"driver of letters, digits, - and _", with([](LegacyGpu& g) { g.driver = "nv-drv_2"; }), true},
        // The legacy name and driver must say something when present.
        {"blank name", with([](LegacyGpu& g) { g.name = "  "; }), false},
        {"empty driver", with([](LegacyGpu& g) { g.driver = ""; }), false},
        {"name of 201 bytes", with([](LegacyGpu& g) { g.name = std::string(201, 'n'); }), false},
        {"zero VRAM", with([](LegacyGpu& g) { g.vram_bytes = 0; }), false},
        {"VRAM of 2^50", with([](LegacyGpu& g) { g.vram_bytes = 1ull << 50; }), true},
        {"VRAM above 2^50", with([](LegacyGpu& g) { g.vram_bytes = (1ull << 50) + 1; }), false},
        {"VRAM with source none", with([](LegacyGpu& g) { g.vram_source = LegacyVramSource::None; }), false},
        {"dedicated without VRAM", with([](LegacyGpu& g) {
             g.vram_bytes.reset();
             g.vram_source = LegacyVramSource::None;
         }),
         false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_valid_legacy_gpu(c.gpu), c.valid) << c.name;
}

TEST(MachineRecordRules, CheckTextsCountsDisplayAndGpus) {
    auto with = [](auto change) {
        Machine machine = test::sample_machine();
        change(machine);
        return machine;
    };
    struct Case {
        const char* name;
        Machine machine;
        bool valid;
    } cases[] = {
        {"the sample", with([](Machine&) {}), true},
        {"x11 on windows with a display", with([](Machine& m) {
             m.os = "windows";
             m.display_backend = "x11";
         }),
         true},
        {"none with a display", with([](Machine& m) { m.display_backend = "none"; }), false},
        {"wayland without a display", with([](Machine& m) {
             m.display_backend = "wayland";
             m.display_available = false;
         }),
         false},
        {"win32 on linux", with([](Machine& m) { m.display_backend = "win32"; }), false},
        {"an unknown backend", with([](Machine& m) { m.display_backend = "mir"; }), false},
        {"blank os", with([](Machine& m) { m.os = " "; }), false},
        {"empty os version", with([](Machine& m) { m.os_version = ""; }), true},
        {"zero processors", with([](Machine& m) { m.logical_cpus = 0; }), false},
        {"a million processors", with([](Machine& m) { m.logical_cpus = 1'000'000; }), true},
        {"nine GPUs", with([](Machine& m) { m.gpus.assign(9, Gpu{}); }), false},
        {"unified memory with a VRAM source", with([](Machine& m) {
             m.gpus[0].unified_memory = true;
             m.gpus[0].vram_source = "sysfs";
         }),
         false},
        {"no unified memory with a VRAM source", with([](Machine& m) {
             m.gpus[0].unified_memory = false;
             m.gpus[0].vram_source = "sysfs";
         }),
         true},
        {"VRAM with unified memory", with([](Machine& m) {
             m.gpus[0].unified_memory = true;
             m.gpus[0].vram_bytes = 1;
         }),
         false},
        {"VRAM above 2^53 - 1", with([](Machine& m) { m.gpus[0].vram_bytes = 9007199254740992ull; }), false},
        {"257 compute engines", with([](Machine& m) { m.gpus[0].compute_engines = 257; }), false},
        {"an unknown VRAM source", with([](Machine& m) { m.gpus[0].vram_source = "bios"; }), false},
        {"a model of 201 bytes", with([](Machine& m) { m.gpus[0].model = std::string(201, 'm'); }), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(machine_record_valid(c.machine), c.valid) << c.name;
}

TEST(ShippedModuleRecordRules, ApplyToDigestAssetsIdsAndPermissions) {
    auto with = [](auto change) {
        Json record = test::module_record("weather");
        change(record);
        return record;
    };
    struct Case {
        const char* name;
        Json record;
        bool valid;
    } cases[] = {
        {"the sample", with([](Json&) {}), true},
        {"upper-case digest", with([](Json& r) { r["module_sha256"] = std::string(64, 'A'); }), false},
        {"no assets", with([](Json& r) { r["asset_count"] = 0; }), false},
        {"1024 assets", with([](Json& r) { r["asset_count"] = 1024; }), true},
        {"1025 assets", with([](Json& r) { r["asset_count"] = 1025; }), false},
        {"3.0 assets", with([](Json& r) { r["asset_count"] = 3.0; }), false},
        {"negative assets", with([](Json& r) { r["asset_count"] = -3; }), false},
        {"an empty permission", with([](Json& r) { r["permissions"] = Json::array({""}); }), false},
        {"a permission of 257 bytes",
         with([](Json& r) { r["permissions"] = Json::array({std::string(257, 'p')}); }), false},
        {"a permission that is not text", with([](Json& r) { r["permissions"] = Json::array({1}); }), false},
        {"not verified", with([](Json& r) { r["verified"] = false; }), false},
        {"no module id", with([](Json& r) { r.erase("module_id"); }), false},
        {"an eighth key is not this rule's concern", with([](Json& r) { r["extra"] = 1; }), true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(shipped_module_record_valid(c.record), c.valid) << c.name;
}

TEST(RecordWriting, WritesEveryFieldAndLeavesOutOnlyAnUnknownUnifiedMemory) {
    Gpu unknown;
    EXPECT_EQ(
        write_sorted_compact(write_gpu(unknown)),
        R"({"compute_engines":null,"driver":null,"model":null,"vendor":null,"vram_bytes":null,"vram_source":null})");
    Gpu not_unified;
    not_unified.unified_memory = false;
    EXPECT_TRUE(write_gpu(not_unified).contains("unified_memory"));

    Machine machine = test::sample_machine();
    machine.converted_from_legacy = true;
    Json written = write_machine(machine);
    EXPECT_FALSE(written.contains("converted_from_legacy"));
    EXPECT_FALSE(written.contains("gpu_strength"));
    auto back = read_machine_record(written);
    ASSERT_TRUE(back);
    machine.converted_from_legacy = false;
    EXPECT_EQ(*back, machine) << "written in the current form, it reads back unmarked";
}

} // namespace
} // namespace selka

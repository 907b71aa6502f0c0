#pragma once

// The records of core setup: the setup state `Core` and what it holds (the machine
// record with its GPU list, the array plan, the reviewed shipped-module records), their
// JSON forms, the legacy GPU form that older machine records were stored in, and the
// rules the state check applies to them.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "platform/json.hpp"

namespace selka {

// A record that could not be read. The reason never reaches the owner: the state store
// answers "CORE_STATE_CORRUPT" and the request reader "CORE_REQUEST_INVALID" instead.
struct RecordRefusal {
    std::string reason;
};

// How far setup has come; the order matters (an action may need a phase at or after
// another), so the enumerators are declared in it.
enum class Phase : std::uint8_t { Welcome, DeviceChecked, ArrayReviewed, DisclosuresAccepted, Complete };
inline constexpr std::array<std::string_view, 5> kPhaseWords{"WELCOME", "DEVICE_CHECKED", "ARRAY_REVIEWED",
                                                             "DISCLOSURES_ACCEPTED", "COMPLETE"};
inline std::string_view phase_word(Phase phase) {
    return kPhaseWords[static_cast<std::size_t>(phase)];
}

// One graphics adapter in the current form; every field may be unknown.
struct Gpu {
    std::optional<std::string> model;
    std::optional<std::string> vendor;
    std::optional<std::string> driver;
    std::optional<std::uint64_t> vram_bytes;
    std::optional<std::string> vram_source;
    std::optional<std::uint32_t> compute_engines;
    std::optional<bool> unified_memory; // left out of the JSON when unknown
    friend bool operator==(const Gpu&, const Gpu&) = default;
};

// What core setup knows of this computer.
struct Machine {
    std::string os;
    std::optional<std::string> os_version;
    std::string architecture;
    std::optional<std::string> cpu_model;
    std::optional<std::uint64_t> logical_cpus;
    std::optional<std::uint64_t> memory_bytes;
    bool display_available = false;
    std::string display_backend;
    std::vector<Gpu> gpus;
    // Read from the legacy GPU form; never written. The answer then asks the owner for
    // a fresh machine check, because the converted list was never observed by the probe.
    bool converted_from_legacy = false;
    friend bool operator==(const Machine&, const Machine&) = default;
};

enum class ArrayMode : std::uint8_t { LocalOnly, PlanRemote };
inline constexpr std::array<std::string_view, 2> kArrayModeWords{"LOCAL_ONLY", "PLAN_REMOTE"};

enum class DeviceKind : std::uint8_t { Machine, Router, Switch, Other };
inline constexpr std::array<std::string_view, 4> kDeviceKindWords{"machine", "router", "switch", "other"};

struct Device {
    DeviceKind kind = DeviceKind::Machine;
    std::string label;
    std::string address;
    friend bool operator==(const Device&, const Device&) = default;
};

struct ArrayPlan {
    ArrayMode mode = ArrayMode::LocalOnly;
    std::vector<Device> devices;
    friend bool operator==(const ArrayPlan&, const ArrayPlan&) = default;
};

// The setup state. `bundled` holds the reviewed shipped-module records as plain JSON
// values, compared as values (1 and 1.0 differ, arrays in order).
struct Core {
    std::string schema;
    Phase phase = Phase::Welcome;
    std::optional<Machine> machine;
    ArrayPlan array;
    std::vector<JsonBox> bundled;
};

// ---- the legacy GPU form (read only) ---------------------------------------------------

enum class LegacyGpuVendor : std::uint8_t { Intel, Amd, Nvidia, Other };
inline constexpr std::array<std::string_view, 4> kLegacyGpuVendorWords{"intel", "amd", "nvidia", "other"};
enum class LegacyMemoryKind : std::uint8_t { Dedicated, Shared, Unknown };
inline constexpr std::array<std::string_view, 3> kLegacyMemoryKindWords{"dedicated", "shared", "unknown"};
enum class LegacyVramSource : std::uint8_t { Driver, PciAperture, None };
inline constexpr std::array<std::string_view, 3> kLegacyVramSourceWords{"driver", "pci_aperture", "none"};
enum class LegacyGpuTier : std::uint8_t { None, Unknown, Light, Capable, Strong, Workstation };
inline constexpr std::array<std::string_view, 6> kLegacyGpuTierWords{"none",    "unknown", "light",
                                                                     "capable", "strong",  "workstation"};
enum class LegacyGpuBasis : std::uint8_t { NoGpu, MemoryUnreadable, SharedMemory, DedicatedVram };
inline constexpr std::array<std::string_view, 4> kLegacyGpuBasisWords{"no_gpu", "memory_unreadable",
                                                                      "shared_memory", "dedicated_vram"};

struct LegacyGpu {
    LegacyGpuVendor vendor = LegacyGpuVendor::Other;
    std::string vendor_id;
    std::string device_id;
    std::optional<std::string> name;
    std::optional<std::string> driver;
    LegacyMemoryKind memory_kind = LegacyMemoryKind::Unknown;
    std::optional<std::uint64_t> vram_bytes;
    LegacyVramSource vram_source = LegacyVramSource::None;
};

struct LegacyGpuStrength {
    LegacyGpuTier tier = LegacyGpuTier::None;
    LegacyGpuBasis basis = LegacyGpuBasis::NoGpu;
    std::optional<std::uint64_t> gpu_index;
    bool ruled = false;
    friend bool operator==(const LegacyGpuStrength&, const LegacyGpuStrength&) = default;
};

// The rating the legacy form stored beside its GPU list, recomputed from the list.
LegacyGpuStrength legacy_gpu_rating(const std::vector<LegacyGpu>& gpus);
// The legacy record check: PCI ids, vendor agreement, name and driver texts, VRAM.
bool is_valid_legacy_gpu(const LegacyGpu& gpu);
// Keeps the name, the vendor word and the driver; the legacy VRAM figures are dropped.
Gpu convert_legacy_gpu(const LegacyGpu& gpu);

// ---- texts -------------------------------------------------------------------------------

// The plain-text rule: at most `cap` bytes, no control character anywhere (below
// U+0020, U+007F..U+009F), and, when `non_blank` is asked, something left after trimming
// Unicode white space from both ends.
bool passes_plain_text(std::string_view text, std::size_t cap, bool non_blank);

// ---- reading and writing -------------------------------------------------------------

// A stored machine record, current or legacy form; a legacy one is checked against its
// stored rating and converted (`converted_from_legacy` true).
tl::expected<Machine, RecordRefusal> read_machine_record(const Json& value);
// A stored setup state, strictly: members `schema`, `phase`, `machine` (absent or null
// is none), `array`, `bundled`, nothing else.
tl::expected<Core, RecordRefusal> read_core_value(const Json& value);
// A device of a plan, in the enumeration forms a request accepts or a store accepts.
tl::expected<Device, RecordRefusal> read_device(const Json& value, bool request_forms);

// Every field is written, an unknown one as null, except a Gpu's unknown
// `unified_memory`, which is left out.
Json write_gpu(const Gpu& gpu);
Json write_machine(const Machine& machine);
Json write_array_plan(const ArrayPlan& plan);
Json write_core(const Core& core);

// ---- rules of the state check ---------------------------------------------------------

// True as soon as one GPU breaks the GPU record rules; false when all pass.
bool check_gpu_texts(const std::vector<Gpu>& gpus);
bool machine_record_valid(const Machine& machine);
// True as soon as one element is not a permission text (plain text, cap 256, non-blank).
bool check_permission_texts(const Json& permissions);
bool shipped_module_record_valid(const Json& record);

} // namespace selka

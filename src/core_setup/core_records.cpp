/*
 * Turns the setup state from JSON into typed records and back, and holds the value rules for
 * machines, GPUs and shipped modules. Reading descends from the core value through the machine
 * record and the array plan to single fields, and the first refusal ends it. Readers check shape
 * and enumeration words; limits on current records sit in separate predicates that the caller must
 * run. The legacy GPU form is the exception: it is checked and converted during reading, so the
 * typed `Machine` and the writers deal with the current form alone. The functions share no mutable
 * state.
 */
#include "core_setup/core_records.hpp"

#include <algorithm>
#include <variant>

#include "core_setup/record_fields.hpp"
#include "platform/json_full.hpp"
#include "platform/try.hpp"
#include "platform/utf8.hpp"

namespace selka {
namespace {

using core_fields::FieldSpec;
using core_fields::Read;
using core_fields::refuse;
using core_fields::WordForms;

// Up to this value a double holds each whole number exactly, so a VRAM size within it survives a
// JSON reader that uses doubles.
constexpr std::uint64_t kLargestExactDouble = 9'007'199'254'740'991; // 2^53 - 1
constexpr std::uint64_t kLegacyVramLimit = 1'125'899'906'842'624;    // 2^50
constexpr std::uint64_t kMostLogicalCpus = 1'000'000;
constexpr std::uint32_t kMostComputeEngines = 256;
constexpr std::size_t kMostGpus = 8;
constexpr std::uint64_t kLeastAssets = 1;
constexpr std::uint64_t kMostAssets = 1024;
constexpr std::size_t kSha256HexLength = 64;
constexpr std::size_t kPciIdLength = 4;

// The three sizes are inclusive lower bounds for the legacy tiers; a smaller dedicated size rates
// as Light.
constexpr std::uint64_t kWorkstationVram = 25'769'803'776; // 24 GiB
constexpr std::uint64_t kStrongVram = 12'884'901'888;      // 12 GiB
constexpr std::uint64_t kCapableVram = 6'442'450'944;      // 6 GiB

// An empty text passes, so callers compare the length as well. Upper-case digits fail.
bool is_lower_hex(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// An empty text passes here too; the driver check relies on `passes_plain_text` with `non_blank`
// to turn that away first.
bool is_driver_word(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
               c == '_';
    });
}

// An unknown text passes; the rule applies to a text that is present.
bool optional_text_passes(const std::optional<std::string>& text, std::size_t cap, bool non_blank) {
    return !text || passes_plain_text(*text, cap, non_blank);
}

Json optional_to_json(const std::optional<std::string>& value) {
    return value ? Json(*value) : Json(nullptr);
}

template <typename Number>
Json optional_to_json(const std::optional<Number>& value) {
    return value ? Json(*value) : Json(nullptr);
}

// ---- GPU entries ------------------------------------------------------------------

constexpr std::array<FieldSpec, 7> kGpuFields{{{"model"},
                                               {"vendor"},
                                               {"driver"},
                                               {"vram_bytes"},
                                               {"vram_source", true},
                                               {"compute_engines", true},
                                               {"unified_memory", true}}};

// The indexes into `f` follow the order of `kGpuFields`, so a field moved in the table must move
// here too. The same pairing holds for the other readers and their tables.
Read<Gpu> read_gpu(const Json& value) {
    auto f = TRY(core_fields::record_fields(value, kGpuFields));
    Gpu gpu;
    gpu.model = TRY(core_fields::optional_text(f[0]));
    gpu.vendor = TRY(core_fields::optional_text(f[1]));
    gpu.driver = TRY(core_fields::optional_text(f[2]));
    gpu.vram_bytes = TRY(core_fields::optional_u64(f[3]));
    gpu.vram_source = TRY(core_fields::optional_text(f[4]));
    gpu.compute_engines = TRY(core_fields::optional_u32(f[5]));
    gpu.unified_memory = TRY(core_fields::optional_bool(f[6]));
    return gpu;
}

// `vendor_id`, `device_id`, `name` and `memory_kind` have no place in the current form; that
// difference is what tells an untagged legacy entry from a current one.
constexpr std::array<FieldSpec, 8> kLegacyGpuFields{{{"vendor"},
                                                     {"vendor_id"},
                                                     {"device_id"},
                                                     {"name"},
                                                     {"driver"},
                                                     {"memory_kind"},
                                                     {"vram_bytes"},
                                                     {"vram_source"}}};

// Settles types and enumeration words only. The ids, ranges and agreement between fields are left
// to `is_valid_legacy_gpu`, which `read_machine_record` runs on each entry.
Read<LegacyGpu> read_legacy_gpu(const Json& value) {
    auto f = TRY(core_fields::record_fields(value, kLegacyGpuFields));
    LegacyGpu gpu;
    gpu.vendor = TRY(core_fields::read_enum<LegacyGpuVendor>(f[0], kLegacyGpuVendorWords, WordForms::Stored));
    gpu.vendor_id = TRY(core_fields::required_text(f[1]));
    gpu.device_id = TRY(core_fields::required_text(f[2]));
    gpu.name = TRY(core_fields::optional_text(f[3]));
    gpu.driver = TRY(core_fields::optional_text(f[4]));
    gpu.memory_kind =
        TRY(core_fields::read_enum<LegacyMemoryKind>(f[5], kLegacyMemoryKindWords, WordForms::Stored));
    gpu.vram_bytes = TRY(core_fields::optional_u64(f[6]));
    gpu.vram_source =
        TRY(core_fields::read_enum<LegacyVramSource>(f[7], kLegacyVramSourceWords, WordForms::Stored));
    return gpu;
}

constexpr std::array<FieldSpec, 4> kLegacyStrengthFields{{{"tier"}, {"basis"}, {"gpu_index"}, {"ruled"}}};

Read<LegacyGpuStrength> read_legacy_strength(const Json& value) {
    auto f = TRY(core_fields::record_fields(value, kLegacyStrengthFields));
    LegacyGpuStrength strength;
    strength.tier = TRY(core_fields::read_enum<LegacyGpuTier>(f[0], kLegacyGpuTierWords, WordForms::Stored));
    strength.basis =
        TRY(core_fields::read_enum<LegacyGpuBasis>(f[1], kLegacyGpuBasisWords, WordForms::Stored));
    strength.gpu_index = TRY(core_fields::optional_u64(f[2]));
    // A stored true reads without complaint here but fails later, because `legacy_gpu_rating`
    // answers false on every path and the two ratings are compared whole.
    strength.ruled = TRY(core_fields::required_bool(f[3]));
    return strength;
}

// One element of a stored GPU list carries no tag: it is a current entry whenever it
// reads as one, and only otherwise a legacy entry.
using GpuWire = std::variant<Gpu, LegacyGpu>;

// The order of the attempts decides the form, so the current one must stay first. The reasons of
// both failed attempts are dropped in favour of one common refusal.
Read<GpuWire> read_gpu_wire(const Json& value) {
    if (auto current = read_gpu(value)) return GpuWire(std::move(*current));
    if (auto legacy = read_legacy_gpu(value)) return GpuWire(std::move(*legacy));
    return refuse("data did not match any variant of untagged enum GpuWire");
}

// ---- machine record ---------------------------------------------------------------

constexpr std::array<FieldSpec, 10> kMachineWireFields{{{"os"},
                                                        {"os_version"},
                                                        {"architecture"},
                                                        {"cpu_model"},
                                                        {"logical_cpus"},
                                                        {"memory_bytes"},
                                                        {"display_available"},
                                                        {"display_backend"},
                                                        {"gpus", true},
                                                        {"gpu_strength", true}}};

// A halfway form that keeps each GPU entry as it was read. Whether the record is current or legacy
// can be decided only once the whole list and the rating are known.
struct MachineWire {
    Machine machine; // every field but the GPU list
    std::vector<GpuWire> gpus;
    std::optional<LegacyGpuStrength> gpu_strength;
};

Read<MachineWire> read_machine_wire(const Json& value) {
    auto f = TRY(core_fields::record_fields(value, kMachineWireFields));
    MachineWire wire;
    Machine& m = wire.machine;
    m.os = TRY(core_fields::required_text(f[0]));
    m.os_version = TRY(core_fields::optional_text(f[1]));
    m.architecture = TRY(core_fields::required_text(f[2]));
    m.cpu_model = TRY(core_fields::optional_text(f[3]));
    m.logical_cpus = TRY(core_fields::optional_u64(f[4]));
    m.memory_bytes = TRY(core_fields::optional_u64(f[5]));
    m.display_available = TRY(core_fields::required_bool(f[6]));
    m.display_backend = TRY(core_fields::required_text(f[7]));
    // Records written before GPUs were probed have no list: they read as having none,
    // and the next whole write stores the empty list.
    if (f[8] != nullptr) {
        // An absent list is accepted, but an explicit null is not an array and is refused.
        if (!f[8]->is_array()) return refuse("gpus must be an array");
        for (const Json& element : *f[8])
            wire.gpus.push_back(TRY(read_gpu_wire(element)));
    }
    // Null and absent both mean that no rating is stored, which is what a current record needs.
    if (f[9] != nullptr && !f[9]->is_null()) wire.gpu_strength = TRY(read_legacy_strength(*f[9]));
    return wire;
}

// ---- array plan ---------------------------------------------------------------------

constexpr std::array<FieldSpec, 3> kDeviceFields{{{"kind"}, {"label"}, {"address"}}};
constexpr std::array<FieldSpec, 2> kArrayPlanFields{{{"mode"}, {"devices"}}};

// Devices are read with the stored enumeration words, not the request forms. An empty device list
// is accepted, but unlike a machine's GPU list it may not be absent.
Read<ArrayPlan> read_array_plan(const Json& value) {
    auto f = TRY(core_fields::record_fields(value, kArrayPlanFields));
    ArrayPlan plan;
    plan.mode = TRY(core_fields::read_enum<ArrayMode>(f[0], kArrayModeWords, WordForms::Stored));
    if (f[1] == nullptr || !f[1]->is_array()) return refuse("devices must be an array");
    for (const Json& element : *f[1])
        plan.devices.push_back(TRY(read_device(element, false)));
    return plan;
}

// The enumerator's number is the index into the word table, so `DeviceKind` and `kDeviceKindWords`
// must keep the same order and length.
Json write_device(const Device& device) {
    Json out = Json::object();
    out["kind"] = kDeviceKindWords[static_cast<std::size_t>(device.kind)];
    out["label"] = device.label;
    out["address"] = device.address;
    return out;
}

constexpr std::array<FieldSpec, 5> kCoreFields{{{"schema"}, {"phase"}, {"machine"}, {"array"}, {"bundled"}}};

} // namespace

// ---- legacy form --------------------------------------------------------------------

LegacyGpuStrength legacy_gpu_rating(const std::vector<LegacyGpu>& gpus) {
    // The cases run in a fixed order: no GPU, then the largest dedicated memory, then the first
    // shared entry, then unreadable. Stored ratings are compared with this result, so a change of
    // order or threshold would make existing legacy records unreadable.
    if (gpus.empty()) return {LegacyGpuTier::None, LegacyGpuBasis::NoGpu, std::nullopt, false};
    std::optional<std::size_t> strongest;
    for (std::size_t i = 0; i < gpus.size(); ++i) {
        const LegacyGpu& gpu = gpus[i];
        // Shared or unknown memory does not compete here even when its size is known, so a small
        // dedicated GPU outranks a larger shared one.
        if (gpu.memory_kind != LegacyMemoryKind::Dedicated || !gpu.vram_bytes) continue;
        // ">=": of equal sizes the later entry is the one rated.
        if (!strongest || *gpu.vram_bytes >= *gpus[*strongest].vram_bytes) strongest = i;
    }
    if (strongest) {
        // With a shared entry followed by two dedicated ones of 6,442,450,944 bytes, `strongest`
        // moves from 1 to 2, and the size meets the 6 GiB bound exactly: Capable, index 2. One
        // byte less would give Light.
        std::uint64_t vram = *gpus[*strongest].vram_bytes;
        LegacyGpuTier tier = vram >= kWorkstationVram ? LegacyGpuTier::Workstation
                             : vram >= kStrongVram    ? LegacyGpuTier::Strong
                             : vram >= kCapableVram   ? LegacyGpuTier::Capable
                                                      : LegacyGpuTier::Light;
        return {tier, LegacyGpuBasis::DedicatedVram, *strongest, false};
    }
    // Here the first match wins, whereas among equal dedicated sizes the last one does. The tier
    // is Light whatever size the entry reports.
    for (std::size_t i = 0; i < gpus.size(); ++i) {
        if (gpus[i].memory_kind == LegacyMemoryKind::Shared)
            return {LegacyGpuTier::Light, LegacyGpuBasis::SharedMemory, i, false};
    }
    // The list is not empty at this point, so index 0 names a real entry.
    return {LegacyGpuTier::Unknown, LegacyGpuBasis::MemoryUnreadable, 0, false};
}

bool is_valid_legacy_gpu(const LegacyGpu& gpu) {
    // Both parts are needed: the hex test alone accepts any length, and the length alone accepts
    // any character. Lower case also lets the vendor id be compared as plain text below.
    if (gpu.vendor_id.size() != kPciIdLength || !is_lower_hex(gpu.vendor_id)) return false;
    if (gpu.device_id.size() != kPciIdLength || !is_lower_hex(gpu.device_id)) return false;
    LegacyGpuVendor expected = gpu.vendor_id == "8086"   ? LegacyGpuVendor::Intel
                               : gpu.vendor_id == "1002" ? LegacyGpuVendor::Amd
                               : gpu.vendor_id == "10de" ? LegacyGpuVendor::Nvidia
                                                         : LegacyGpuVendor::Other;
    // The stored vendor word must be the one its id implies: "10de" with `Nvidia` passes, while
    // "10de" with `Other` is refused.
    if (gpu.vendor != expected) return false;
    // A legacy name may be missing but not blank, which is stricter than the current form, where a
    // blank model passes.
    if (!optional_text_passes(gpu.name, 200, true)) return false;
    if (gpu.driver && (!passes_plain_text(*gpu.driver, 64, true) || !is_driver_word(*gpu.driver)))
        return false;
    // Both ends of the range are allowed. A size of zero is refused, so an unknown size has to be
    // absent.
    if (gpu.vram_bytes && (*gpu.vram_bytes < 1 || *gpu.vram_bytes > kLegacyVramLimit)) return false;
    // Size and source come as a pair: a size with source `None` is refused, and so is a source
    // such as `Driver` without a size.
    if (gpu.vram_bytes.has_value() != (gpu.vram_source != LegacyVramSource::None)) return false;
    // Because checked dedicated entries have a size, a checked list can rate as `MemoryUnreadable`
    // only when every entry's memory kind is `Unknown`.
    if (gpu.memory_kind == LegacyMemoryKind::Dedicated && !gpu.vram_bytes) return false;
    return true;
}

// For an entry that passed `is_valid_legacy_gpu` the result also passes `check_gpu_texts`: the
// name and driver caps are the same, and the fields left unset are accepted as unknown.
Gpu convert_legacy_gpu(const LegacyGpu& gpu) {
    Gpu converted;
    converted.model = gpu.name;
    converted.vendor = std::string(kLegacyGpuVendorWords[static_cast<std::size_t>(gpu.vendor)]);
    converted.driver = gpu.driver;
    return converted;
}

// ---- texts ----------------------------------------------------------------------------

bool passes_plain_text(std::string_view text, std::size_t cap, bool non_blank) {
    // The cap counts bytes, not characters: in UTF-8 an accented letter such as "é" takes two of
    // them.
    if (text.size() > cap) return false;
    if (has_control_char(text)) return false;
    // An empty text passes unless `non_blank` is asked; then it fails just as a text of spaces
    // does.
    return !non_blank || !trim_unicode_whitespace(text).empty();
}

// ---- reading ----------------------------------------------------------------------------

tl::expected<Machine, RecordRefusal> read_machine_record(const Json& value) {
    MachineWire wire = TRY(read_machine_wire(value));
    Machine machine = std::move(wire.machine);
    // An empty list counts as all current. Without a rating it is a current record; with one it
    // takes the legacy road and must carry the `NoGpu` rating.
    bool all_current = std::all_of(wire.gpus.begin(), wire.gpus.end(),
                                   [](const GpuWire& gpu) { return std::holds_alternative<Gpu>(gpu); });
    if (all_current && !wire.gpu_strength) {
        // The number of current entries is not limited on this road; `machine_record_valid` does
        // that for the finished record.
        for (GpuWire& gpu : wire.gpus)
            machine.gpus.push_back(std::move(std::get<Gpu>(gpu)));
        return machine;
    }
    // The legacy road: the whole list must be legacy and agree with its stored rating.
    if (wire.gpus.size() > kMostGpus) return refuse("more than eight legacy GPUs");
    // The entries are gathered before any is converted, because the rating has to be recomputed
    // from their legacy memory fields, which conversion drops.
    std::vector<LegacyGpu> legacy;
    for (const GpuWire& gpu : wire.gpus) {
        const LegacyGpu* entry = std::get_if<LegacyGpu>(&gpu);
        // This also refuses a list made up wholly of current entries when a rating is stored
        // beside it.
        if (entry == nullptr) return refuse("a legacy GPU list mixed with a current entry");
        if (!is_valid_legacy_gpu(*entry)) return refuse("a legacy GPU fails its check");
        legacy.push_back(*entry);
    }
    if (!wire.gpu_strength) return refuse("legacy GPUs without their rating");
    // Tier, basis, index and `ruled` must all agree. A single dedicated GPU of 8 GiB, for example,
    // lies between the 6 and 12 GiB bounds and needs Capable, `DedicatedVram`, index 0 and false.
    if (!(*wire.gpu_strength == legacy_gpu_rating(legacy)))
        return refuse("the stored GPU rating does not agree");
    for (const LegacyGpu& entry : legacy)
        machine.gpus.push_back(convert_legacy_gpu(entry));
    // Set for an empty list with a rating too. The flag takes part in `Machine` equality, so a
    // converted record differs from a probed one with the same fields.
    machine.converted_from_legacy = true;
    return machine;
}

// `request_forms` changes only which spellings of `kind` are accepted. Label and address are read
// as text, with no length or content rule applied here.
tl::expected<Device, RecordRefusal> read_device(const Json& value, bool request_forms) {
    auto f = TRY(core_fields::record_fields(value, kDeviceFields));
    Device device;
    device.kind = TRY(core_fields::read_enum<DeviceKind>(
        f[0], kDeviceKindWords, request_forms ? WordForms::Request : WordForms::Stored));
    device.label = TRY(core_fields::required_text(f[1]));
    device.address = TRY(core_fields::required_text(f[2]));
    return device;
}

// Success means that the shape is right, not that the state is valid: the schema text is not
// compared with anything, and the limits of `machine_record_valid` are not applied.
tl::expected<Core, RecordRefusal> read_core_value(const Json& value) {
    auto f = TRY(core_fields::record_fields(value, kCoreFields));
    Core core;
    core.schema = TRY(core_fields::required_text(f[0]));
    core.phase = TRY(core_fields::read_enum<Phase>(f[1], kPhaseWords, WordForms::Stored));
    if (f[2] != nullptr && !f[2]->is_null()) core.machine = TRY(read_machine_record(*f[2]));
    // The pointer is tested first because `read_array_plan` takes a reference; a null value still
    // reaches that reader and is judged there.
    if (f[3] == nullptr) return refuse("array missing");
    core.array = TRY(read_array_plan(*f[3]));
    if (f[4] == nullptr || !f[4]->is_array()) return refuse("bundled must be an array");
    // Entries are taken over as they stand, whatever their JSON type;
    // `shipped_module_record_valid` is the check for their content.
    for (const Json& entry : *f[4])
        core.bundled.emplace_back(entry);
    return core;
}

// ---- writing ----------------------------------------------------------------------------

Json write_gpu(const Gpu& gpu) {
    Json out = Json::object();
    out["model"] = optional_to_json(gpu.model);
    out["vendor"] = optional_to_json(gpu.vendor);
    out["driver"] = optional_to_json(gpu.driver);
    out["vram_bytes"] = optional_to_json(gpu.vram_bytes);
    out["vram_source"] = optional_to_json(gpu.vram_source);
    out["compute_engines"] = optional_to_json(gpu.compute_engines);
    if (gpu.unified_memory) out["unified_memory"] = *gpu.unified_memory;
    return out;
}

// Neither a rating nor `converted_from_legacy` is written. A converted machine that is written out
// therefore reads back as a current record, and the mark of its legacy origin is gone.
Json write_machine(const Machine& machine) {
    Json out = Json::object();
    out["os"] = machine.os;
    out["os_version"] = optional_to_json(machine.os_version);
    out["architecture"] = machine.architecture;
    out["cpu_model"] = optional_to_json(machine.cpu_model);
    out["logical_cpus"] = optional_to_json(machine.logical_cpus);
    out["memory_bytes"] = optional_to_json(machine.memory_bytes);
    out["display_available"] = machine.display_available;
    out["display_backend"] = machine.display_backend;
    Json gpus = Json::array();
    for (const Gpu& gpu : machine.gpus)
        gpus.push_back(write_gpu(gpu));
    out["gpus"] = std::move(gpus);
    return out;
}

Json write_array_plan(const ArrayPlan& plan) {
    Json out = Json::object();
    out["mode"] = kArrayModeWords[static_cast<std::size_t>(plan.mode)];
    Json devices = Json::array();
    for (const Device& device : plan.devices)
        devices.push_back(write_device(device));
    out["devices"] = std::move(devices);
    return out;
}

// Writes what it is given without checking it, so the rules must be applied beforehand. A missing
// machine becomes null, which `read_core_value` reads back as none.
Json write_core(const Core& core) {
    Json out = Json::object();
    out["schema"] = core.schema;
    out["phase"] = phase_word(core.phase);
    out["machine"] = core.machine ? write_machine(*core.machine) : Json(nullptr);
    out["array"] = write_array_plan(core.array);
    Json bundled = Json::array();
    for (const JsonBox& entry : core.bundled)
        bundled.push_back(entry.get());
    out["bundled"] = std::move(bundled);
    return out;
}

// ---- rules ------------------------------------------------------------------------------

bool check_gpu_texts(const std::vector<Gpu>& gpus) {
    // True means broken here, the reverse of `machine_record_valid`, so callers must negate the
    // result.
    auto breaks_rules = [](const Gpu& gpu) {
        if (!optional_text_passes(gpu.model, 200, false)) return true;
        if (!optional_text_passes(gpu.vendor, 64, false)) return true;
        if (!optional_text_passes(gpu.driver, 64, false)) return true;
        // Unknown is treated as not unified, so an entry that leaves the field out may carry a
        // VRAM size.
        bool unified = gpu.unified_memory.value_or(false);
        if (gpu.vram_bytes && (*gpu.vram_bytes > kLargestExactDouble || unified)) return true;
        // Unified memory has no VRAM of its own to report, so a source is refused along with a
        // size.
        if (unified && (gpu.vram_bytes || gpu.vram_source)) return true;
        if (gpu.compute_engines && *gpu.compute_engines > kMostComputeEngines) return true;
        // A source may stand without a size, but it must be one of these two words exactly.
        if (gpu.vram_source && *gpu.vram_source != "drm-xe-memory-regions" && *gpu.vram_source != "sysfs")
            return true;
        return false;
    };
    return std::any_of(gpus.begin(), gpus.end(), breaks_rules);
}

bool machine_record_valid(const Machine& machine) {
    if (!passes_plain_text(machine.os, 80, true)) return false;
    if (!passes_plain_text(machine.architecture, 80, true)) return false;
    if (!optional_text_passes(machine.os_version, 200, false)) return false;
    if (!optional_text_passes(machine.cpu_model, 200, false)) return false;
    // An unknown count passes, but a known one must lie from 1 to 1,000,000, both included.
    if (machine.logical_cpus && (*machine.logical_cpus < 1 || *machine.logical_cpus > kMostLogicalCpus))
        return false;
    const std::string& backend = machine.display_backend;
    // The backend must fit the display flag and, for two of them, the system: "none" with a
    // display available fails, and so does "win32" when `os` is "linux". "x11" and "wayland" are
    // not tied to a system, and an unlisted backend is refused.
    bool display_agrees = (backend == "x11" || backend == "wayland") ? machine.display_available
                          : backend == "none"                        ? !machine.display_available
                          : backend == "win32" ? machine.os == "windows" && machine.display_available
                          : backend == "macos" ? machine.os == "macos" && machine.display_available
                                               : false;
    if (!display_agrees) return false;
    // Eight GPUs are still accepted, and so is an empty list.
    return machine.gpus.size() <= kMostGpus && !check_gpu_texts(machine.gpus);
}

// The caller makes sure that the value is an array first. An empty array answers false, so a
// module that asks for no permissions passes.
bool check_permission_texts(const Json& permissions) {
    return std::any_of(permissions.begin(), permissions.end(), [](const Json& permission) {
        return !permission.is_string() ||
               !passes_plain_text(permission.get_ref<const std::string&>(), 256, true);
    });
}

// Looks at five members and ignores others, so a record with additional members can still pass.
bool shipped_module_record_valid(const Json& record) {
    if (!record.is_object()) return false;
    // A missing member comes back as null and then fails its type test, so absence needs no
    // separate check here or below.
    const Json& verified = member_or_null(record, "verified");
    if (!verified.is_boolean() || !verified.get<bool>()) return false;
    const Json& module_id = member_or_null(record, "module_id");
    if (!module_id.is_string() || !passes_plain_text(module_id.get_ref<const std::string&>(), 128, true))
        return false;
    const Json& sha256 = member_or_null(record, "module_sha256");
    if (!sha256.is_string()) return false;
    const auto& digest = sha256.get_ref<const std::string&>();
    if (digest.size() != kSha256HexLength || !is_lower_hex(digest)) return false;
    const Json& assets = member_or_null(record, "asset_count");
    // The number kind is settled before the conversion, so a negative or fractional count is
    // refused rather than turned into some unsigned value.
    if (json_number_kind(assets) != JsonNumberKind::NonNegativeInteger) return false;
    auto count = assets.get<std::uint64_t>();
    // Both limits are allowed: 1 and 1024 pass, 0 and 1025 do not.
    if (count < kLeastAssets || count > kMostAssets) return false;
    const Json& permissions = member_or_null(record, "permissions");
    // The array test must come first, since `check_permission_texts` walks the elements without
    // testing the container.
    return permissions.is_array() && !check_permission_texts(permissions);
}

} // namespace selka

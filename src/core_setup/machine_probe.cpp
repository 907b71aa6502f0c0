/*
 * Builds one machine record from facts the operating system reports. A MachineSource delivers raw
 * texts and numbers, and probe_machine passes them through small parsers that return nothing for
 * unusable input, so a bad fact leaves its field unset or at a fallback word instead of stopping
 * the probe. The system source reads kernel and release files through one bounded reader. Limits
 * on length and count are applied in the parsers and the probe, so they hold for a substitute
 * source as well.
 */
#include "core_setup/machine_probe.hpp"

#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string_view>
#include <system_error>

#include "platform/unique_fd.hpp"
#include "platform/utf8.hpp"

namespace selka {
namespace {

constexpr std::size_t kMeminfoBound = 64 * 1024;
constexpr std::size_t kOsReleaseBound = 64 * 1024;
// The first processor's block sits at the start; the rest repeats it per processor.
constexpr std::size_t kCpuinfoBound = 64 * 1024;
// Applies to each single attribute file of a display card.
constexpr std::size_t kSysfsValueBound = 4096;
constexpr std::size_t kArchitectureCap = 80;
// A processor count above this is treated as unknown rather than lowered to the limit.
constexpr std::uint64_t kMostLogicalCpus = 1'000'000;
constexpr std::uint64_t kKibibyte = 1024;
constexpr std::string_view kDrmClassDir = "/sys/class/drm";

// A small file read whole up to `bound` bytes; nothing when it cannot be opened or read.
std::optional<std::string> read_small_file(const std::string& path, std::size_t bound) {
    // O_NOFOLLOW refuses a symbolic link only as the last part of the path; links among the
    // directories before it, as under /sys/class, are still followed. O_NONBLOCK keeps the open
    // from waiting if the path turns out to be a FIFO.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd) return std::nullopt;
    std::string text;
    char buffer[4096];
    // One read may return less than asked for, so reading goes on until end of file or the bound.
    // A longer file is cut at the bound, not refused.
    while (text.size() < bound) {
        ssize_t n = ::read(fd.get(), buffer, std::min(sizeof buffer, bound - text.size()));
        // A signal interrupted the read before any data arrived, so it is simply tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

// The number of a "cardN" node, or nothing for every other entry (connectors such as
// "card0-DP-1", render nodes, "version").
std::optional<unsigned> card_number(std::string_view name) {
    // The bare word "card" has no number and is refused here, before the digits are parsed.
    if (!name.starts_with("card") || name.size() == 4) return std::nullopt;
    std::string_view digits = name.substr(4);
    unsigned number = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    // The number must use up the whole rest of the name: "card10" gives 10, while "card0-DP-1"
    // stops at the hyphen and gives nothing.
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return number;
}

// Finds the first KEY=value line for `key` and returns what follows the equals sign, or an empty
// string when there is no such line.
std::string uevent_value(std::string_view uevent, std::string_view key) {
    std::size_t at = 0;
    while (at < uevent.size()) {
        std::size_t end = uevent.find('\n', at);
        if (end == std::string_view::npos) end = uevent.size();
        std::string_view line = uevent.substr(at, end - at);
        // The equals sign must come right after the key, so a longer key that merely begins with
        // the same letters does not match. The size test comes first because it keeps
        // line[key.size()] in range.
        if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == '=')
            return std::string(line.substr(key.size() + 1));
        at = end + 1;
    }
    return {};
}

// What the kernel says of a card's device: the product name where the driver publishes
// one, else the driver and the PCI id ("i915 8086:46A6"), the closest Linux has to an
// adapter's description without a device database.
std::string card_description(const std::string& card_dir) {
    if (auto product = read_small_file(card_dir + "/device/product_name", kSysfsValueBound)) {
        // The trimmed text only decides whether the name is blank. The raw text is returned, and
        // usable_gpu_name trims it later.
        if (!trim_unicode_whitespace(*product).empty()) return *product;
    }
    auto uevent = read_small_file(card_dir + "/device/uevent", kSysfsValueBound);
    if (!uevent) return {};
    std::string driver = uevent_value(*uevent, "DRIVER");
    std::string pci_id = uevent_value(*uevent, "PCI_ID");
    // Either part may be missing: the other then stands alone without a blank, and with both
    // missing the result is empty, which the probe skips.
    if (driver.empty()) return pci_id;
    return pci_id.empty() ? driver : driver + " " + pci_id;
}

// Each call asks the system afresh; the object holds no state of its own.
class SystemMachineSource final : public MachineSource {
public:
    std::optional<std::string> architecture() const override {
        struct utsname names {};
        if (::uname(&names) != 0) return std::nullopt;
        return std::string(names.machine);
    }

    // sysconf gives -1 on failure, which the probe takes as an unknown count.
    long logical_processors() const override { return ::sysconf(_SC_NPROCESSORS_ONLN); }

    std::optional<std::string> meminfo() const override {
        return read_small_file("/proc/meminfo", kMeminfoBound);
    }

    std::optional<std::string> os_release() const override {
        // On many distributions /etc/os-release is a symbolic link, which read_small_file refuses
        // to follow. The second path then supplies the text, so it is needed even where the first
        // one exists.
        if (auto text = read_small_file("/etc/os-release", kOsReleaseBound)) return text;
        return read_small_file("/usr/lib/os-release", kOsReleaseBound);
    }

    std::optional<std::string> cpuinfo() const override {
        return read_small_file("/proc/cpuinfo", kCpuinfoBound);
    }

    std::optional<std::string> environment(const char* name) const override {
        const char* value = std::getenv(name);
        if (value == nullptr) return std::nullopt;
        return std::string(value);
    }

    // Gathers the card numbers first and reads descriptions only for those kept, so `most` also
    // limits how many devices have their files read.
    std::vector<std::string> display_device_names(std::size_t most) const override {
        std::vector<unsigned> cards;
        std::error_code error;
        // The error_code forms do not throw on file system errors. A missing directory gives an
        // empty list, and an error midway ends the loop with the cards found so far.
        for (std::filesystem::directory_iterator it(kDrmClassDir, error), end; !error && it != end;
             it.increment(error)) {
            if (auto number = card_number(it->path().filename().string())) cards.push_back(*number);
        }
        // Directory order is unspecified, so the numbers are sorted before the cut. Sorting
        // numbers rather than names puts card2 before card10.
        std::sort(cards.begin(), cards.end());
        if (cards.size() > most) cards.resize(most);
        std::vector<std::string> names;
        for (unsigned card : cards)
            names.push_back(card_description(std::string(kDrmClassDir) + "/card" + std::to_string(card)));
        return names;
    }
};

// "MemTotal:  16303656 kB" in bytes; nothing when missing, zero or beyond 64 bits.
std::optional<std::uint64_t> total_memory_bytes(std::string_view meminfo) {
    constexpr std::string_view kKey = "MemTotal:";
    // The key counts only at the start of a line, hence the test for the very beginning and the
    // search with a line feed in front.
    std::size_t at = meminfo.starts_with(kKey) ? 0 : meminfo.find("\nMemTotal:");
    if (at == std::string_view::npos) return std::nullopt;
    // A match further on begins at the line feed, so one more byte has to be skipped than for a
    // match at the beginning.
    std::string_view rest = meminfo.substr(at + (at == 0 ? 0 : 1) + kKey.size());
    // With nothing but blanks left, find_first_not_of gives npos; the minimum turns that into the
    // remaining length, which empties the view.
    rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
    std::uint64_t kibibytes = 0;
    // Parsing stops at the first character that is not a digit, so the " kB" behind the number is
    // left unread: 16303656 becomes 16303656 * 1024 = 16694943744 bytes.
    auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), kibibytes);
    if (error != std::errc() || end == rest.data() || kibibytes == 0) return std::nullopt;
    // Tested by division before multiplying, because the unsigned product would wrap around
    // silently.
    if (kibibytes > std::numeric_limits<std::uint64_t>::max() / kKibibyte) return std::nullopt;
    return kibibytes * kKibibyte;
}

// A variable that is set but empty counts as not set.
bool is_set(const std::optional<std::string>& variable) {
    return variable && !variable->empty();
}

// A value as the record keeps it: valid UTF-8, trimmed, non-blank plain text within `cap`.
std::optional<std::string> usable_text(std::string_view raw, std::size_t cap) {
    // Invalid bytes are replaced before the length is checked, so `cap` applies to the text as
    // stored; a replacement character takes three bytes in UTF-8.
    std::string text = utf8_lossy(raw);
    std::string trimmed(trim_unicode_whitespace(text));
    if (trimmed.empty() || !passes_plain_text(trimmed, cap, true)) return std::nullopt;
    return trimmed;
}

// One os-release value: a shell-style word, double or single quoted or bare, with the
// backslash escapes of double quotes undone.
std::string os_release_value(std::string_view raw) {
    // Between single quotes a backslash is an ordinary character, so the inner text is returned
    // unchanged.
    if (raw.size() >= 2 && raw.front() == '\'' && raw.back() == '\'')
        return std::string(raw.substr(1, raw.size() - 2));
    // A bare word, or one whose quotes do not match, is kept exactly as written.
    if (raw.size() < 2 || raw.front() != '"' || raw.back() != '"') return std::string(raw);
    std::string value;
    std::string_view inner = raw.substr(1, raw.size() - 2);
    for (std::size_t i = 0; i < inner.size(); ++i) {
        // Skips the backslash and keeps the character after it, so a\"b becomes a"b. A backslash
        // at the very end has nothing to escape and is kept.
        if (inner[i] == '\\' && i + 1 < inner.size()) ++i;
        value.push_back(inner[i]);
    }
    return value;
}

// The lines of a text, one at a time, without their line feeds.
template <typename Visit>
void each_line(std::string_view text, Visit visit) {
    // A last line without a line feed is still visited, and a line feed at the end of the text
    // adds no empty line after it.
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        visit(text.substr(at, end - at));
        at = end + 1;
    }
}

} // namespace

std::shared_ptr<const MachineSource> system_machine_source() {
    return std::make_shared<SystemMachineSource>();
}

std::optional<std::string> usable_gpu_name(const std::string& raw) {
    std::string_view name(raw);
    // Cuts a fixed-size, zero-padded name at its first NUL. Without one, find gives npos and
    // substr keeps the whole name.
    name = name.substr(0, name.find('\0'));
    std::string text = utf8_lossy(name);
    std::string_view trimmed = trim_unicode_whitespace(text);
    if (trimmed.empty() || trimmed.size() > kGpuNameCap || has_control_char(trimmed)) return std::nullopt;
    return std::string(trimmed);
}

// Collects the three candidate values in one pass, then tries them from most to least specific. A
// key that appears twice counts with its later value.
std::optional<std::string> os_version_from_release(std::string_view os_release) {
    std::optional<std::string> pretty, name, version;
    each_line(os_release, [&](std::string_view line) {
        std::size_t equals = line.find('=');
        if (equals == std::string_view::npos || line.starts_with('#')) return;
        std::string_view key = line.substr(0, equals);
        std::string value = os_release_value(line.substr(equals + 1));
        if (key == "PRETTY_NAME")
            pretty = value;
        else if (key == "NAME")
            name = value;
        else if (key == "VERSION")
            version = value;
    });
    // A PRETTY_NAME that is present but blank, too long or not plain text does not end the search;
    // NAME and VERSION are still tried, for instance "Debian GNU/Linux" and "12 (bookworm)".
    if (pretty) {
        if (auto usable = usable_text(*pretty, kOsVersionCap)) return usable;
    }
    if (name && version) {
        if (auto usable = usable_text(*name + " " + *version, kOsVersionCap)) return usable;
    }
    return name ? usable_text(*name, kOsVersionCap) : std::nullopt;
}

std::optional<std::string> cpu_model_from_cpuinfo(std::string_view cpuinfo) {
    constexpr std::string_view kKey = "model name";
    std::optional<std::string> model;
    each_line(cpuinfo, [&](std::string_view line) {
        // Once a usable model is found, the remaining lines are passed over. If the first one is
        // unusable, the next processor's line gets its turn.
        if (model || !line.starts_with(kKey)) return;
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) return;
        // The kernel pads the key with a tab before the colon, so it is trimmed before the exact
        // comparison. That comparison also rejects longer keys that only begin with "model name".
        std::string_view key = trim_unicode_whitespace(line.substr(0, colon));
        if (key != kKey) return;
        model = usable_text(line.substr(colon + 1), kCpuModelCap);
    });
    return model;
}

// Fills the record field by field; no fact depends on another having been readable.
Machine probe_machine(const MachineSource& source) {
    Machine machine;
    machine.os = "linux";
    auto architecture = source.architecture();
    // The record must pass the machine rules whatever uname said, so an unusable
    // answer becomes a word that does.
    machine.architecture = architecture && passes_plain_text(*architecture, kArchitectureCap, true)
                               ? *architecture
                               : std::string("unknown");
    if (auto release = source.os_release()) machine.os_version = os_version_from_release(*release);
    if (auto cpuinfo = source.cpuinfo()) machine.cpu_model = cpu_model_from_cpuinfo(*cpuinfo);
    long processors = source.logical_processors();
    // The sign is tested before the cast, since -1 would otherwise turn into a huge unsigned
    // number.
    if (processors > 0 && static_cast<std::uint64_t>(processors) <= kMostLogicalCpus)
        machine.logical_cpus = static_cast<std::uint64_t>(processors);
    if (auto meminfo = source.meminfo()) machine.memory_bytes = total_memory_bytes(*meminfo);

    // Wayland is asked first because a Wayland session often sets DISPLAY as well, for X11
    // programs.
    if (is_set(source.environment("WAYLAND_DISPLAY")))
        machine.display_backend = "wayland";
    else if (is_set(source.environment("DISPLAY")))
        machine.display_backend = "x11";
    else
        machine.display_backend = "none";
    machine.display_available = machine.display_backend != "none";

    // Every device is looked at, in order, until eight usable names are kept; a name
    // that is blank, too long or holds a control character is skipped, not an end.
    std::vector<std::string> names = source.display_device_names(kMostDisplayDevicesRead);
    // Another source might return more names than it was asked for, so the limit is enforced here
    // too.
    if (names.size() > kMostDisplayDevicesRead) names.resize(kMostDisplayDevicesRead);
    for (const std::string& raw : names) {
        if (machine.gpus.size() == kMostProbedGpus) break;
        if (auto model = usable_gpu_name(raw)) {
            Gpu gpu;
            gpu.model = std::move(*model);
            machine.gpus.push_back(std::move(gpu));
        }
    }
    return machine;
}

} // namespace selka

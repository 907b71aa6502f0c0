#pragma once

// The machine probe: what kind of computer this is, as one machine record. The facts
// come from a MachineSource so that tests can describe any machine; the probe applies
// the rules (limits, trimming, unknown values) and never fails.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core_setup/core_records.hpp"

namespace selka {

// Display devices read at most, and GPU records kept at most.
inline constexpr std::size_t kMostDisplayDevicesRead = 64;
inline constexpr std::size_t kMostProbedGpus = 8;
// The longest adapter name kept, in bytes after trimming.
inline constexpr std::size_t kGpuNameCap = 200;
// The longest operating system version and processor model kept, in bytes.
inline constexpr std::size_t kOsVersionCap = 200;
inline constexpr std::size_t kCpuModelCap = 200;

// What the system reports, unfiltered.
class MachineSource {
public:
    virtual ~MachineSource() = default;
    // The processor architecture (uname's machine field); nothing when unreadable.
    virtual std::optional<std::string> architecture() const = 0;
    // The number of logical processors online; 0 or less when unknown.
    virtual long logical_processors() const = 0;
    // The text of /proc/meminfo; nothing when unreadable.
    virtual std::optional<std::string> meminfo() const = 0;
    // The text of the os-release file (/etc/os-release, else /usr/lib/os-release);
    // nothing when neither is readable.
    virtual std::optional<std::string> os_release() const = 0;
    // The start of /proc/cpuinfo (enough for the first processor); nothing when
    // unreadable.
    virtual std::optional<std::string> cpuinfo() const = 0;
    // A variable of the session's environment; nothing when unset.
    virtual std::optional<std::string> environment(const char* name) const = 0;
    // The names of the first `most` display devices in enumeration order, as raw bytes
    // (an unreadable name is empty).
    virtual std::vector<std::string> display_device_names(std::size_t most) const = 0;
};

// This computer: uname, sysconf, /proc/meminfo, os-release, /proc/cpuinfo, the process
// environment and the DRM card nodes under /sys/class/drm.
std::shared_ptr<const MachineSource> system_machine_source();

// `os` "linux"; the architecture; the distribution's own name for its release and the
// first processor's model name (unknown when unreadable or not plain text of at most 200
// bytes); logical processors and total memory (unknown when 0 or unreadable); "wayland" or "x11" from
// WAYLAND_DISPLAY / DISPLAY, else "none"; up to eight GPU records with only `model`, from the usable device
// names.
Machine probe_machine(const MachineSource& source);

// The GPU model a raw device name gives: invalid UTF-8 replaced, white space trimmed,
// 1..200 bytes and no control character; nothing when the name is not usable.
std::optional<std::string> usable_gpu_name(const std::string& raw);

// PRETTY_NAME of an os-release text ("Debian GNU/Linux 12 (bookworm)"), else NAME and
// VERSION joined by a blank, else NAME; quotes and escapes undone; nothing when none
// is usable.
std::optional<std::string> os_version_from_release(std::string_view os_release);

// The first "model name" of a /proc/cpuinfo text; nothing when there is none usable.
std::optional<std::string> cpu_model_from_cpuinfo(std::string_view cpuinfo);

} // namespace selka

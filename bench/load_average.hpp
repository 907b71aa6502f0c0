#pragma once

// The machine's load, printed with a benchmark's figures: on a shared machine they move
// with it.

#include <fstream>
#include <string>

namespace selka::bench {

// The first figure of /proc/loadavg (the load over the last minute); "?" where it
// cannot be read.
inline std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string first;
    if (!(in >> first)) return "?";
    return first;
}

} // namespace selka::bench

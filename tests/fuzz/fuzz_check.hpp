#pragma once

// What every harness uses to stop on a broken property: the condition, where it sits,
// and the texts involved with their unprintable bytes shown as \xNN, then abort() so
// that libFuzzer (or the replay runner) records the input that broke it.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace selka::fuzz {

// The text with every byte outside printable ASCII (and the backslash) written as \xNN.
inline std::string printable(std::string_view text) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7f && c != '\\') {
            out.push_back(c);
            continue;
        }
        out += "\\x";
        out.push_back(kDigits[byte >> 4]);
        out.push_back(kDigits[byte & 0xf]);
    }
    return out;
}

[[noreturn]] inline void check_failed(const char* condition, const char* file, int line,
                                      const std::string& detail) {
    std::fprintf(stderr, "%s:%d: property broken: %s\n", file, line, condition);
    if (!detail.empty()) std::fprintf(stderr, "  %s\n", detail.c_str());
    std::fflush(stderr);
    std::abort();
}

} // namespace selka::fuzz

// FUZZ_CHECK(condition, detail): `detail` is any expression convertible to std::string,
// evaluated only when the condition fails.
#define FUZZ_CHECK(condition, detail)                                                                        \
    do {                                                                                                     \
        if (!(condition)) ::selka::fuzz::check_failed(#condition, __FILE__, __LINE__, (detail));             \
    } while (false)

/*
 * Splits a policy at "; " and rebuilds it in order, appending to each directive the hash sources
 * whose kind maps to that directive's name.
 */
#include "context/page_policy.hpp"

#include <vector>

namespace selka {
namespace {

constexpr std::string_view kSeparator = "; ";

std::string_view directive_of(CspHashKind kind) {
    return kind == CspHashKind::Script ? "script-src" : "style-src";
}

} // namespace

std::string page_content_security_policy(std::string_view policy, std::span<const CspHash> hashes) {
    std::string result;
    std::size_t start = 0;
    while (start <= policy.size()) {
        std::size_t end = policy.find(kSeparator, start);
        if (end == std::string_view::npos) end = policy.size();
        std::string_view directive = policy.substr(start, end - start);
        if (!result.empty()) result += kSeparator;
        result += directive;
        std::string_view name = directive.substr(0, directive.find(' '));
        for (const CspHash& hash : hashes)
            if (directive_of(hash.kind) == name) result.append(" ").append(hash.source);
        // After the last directive end equals policy.size(), so this passes the end and stops the
        // loop: size 10 gives start 12.
        start = end + kSeparator.size();
    }
    return result;
}

} // namespace selka

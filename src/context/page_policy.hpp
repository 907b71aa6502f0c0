#pragma once

#include <span>
#include <string>
#include <string_view>

#include "context/asset_table.hpp"

namespace selka {

// The content security policy of one served page: the application's policy with every
// hash source of the page added to its directive (script hashes to script-src, style
// hashes to style-src). Directives keep their order; a hash whose directive the policy
// lacks is not added, so the policy is never widened beyond its own directives.
std::string page_content_security_policy(std::string_view policy, std::span<const CspHash> hashes);

} // namespace selka

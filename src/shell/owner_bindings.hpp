#pragma once

#include <string>

namespace selka {

class ManorClient;

// The SHA-256 (64 lower-case hex digits) of the compact JSON array [device_id,
// manor_id or null]: the routing stores belong to this device and the Manor it is
// paired with, and to no other pair.
std::string build_routing_owner_binding(const ManorClient& client);

} // namespace selka

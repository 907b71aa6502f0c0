/*
 * Hashes a client's stored device and Manor ids into one text; without a Manor, null keeps the
 * array at two elements.
 */
#include "shell/owner_bindings.hpp"
#include "platform/json_full.hpp"

#include "manor_client/digests.hpp"
#include "manor_client/identity.hpp"

namespace selka {

std::string build_routing_owner_binding(const ManorClient& client) {
    const Store& store = client.store();
    Json pair = Json::array({store.device_id, store.manor_id ? Json(*store.manor_id) : Json(nullptr)});
    return json_sha256_hex(pair);
}

} // namespace selka

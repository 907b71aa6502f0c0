/*
 * Builds the JSON records that outgoing answers start from, each as a new object that the caller
 * may extend, and wraps raw bytes as an exportable file.
 */
#include "outgoing/outgoing_record.hpp"

#include <string>

#include "mail/gmail_address.hpp"
#include "platform/base64.hpp"
#include "platform/json_full.hpp"

namespace selka::outgoing {

Json postwell_outgoing_record(const Json& action) {
    return Json{{"schema", kPostwellOutgoingSchema},
                {"ok", true},
                {"source", kLocalGmailSource},
                {"action", action},
                {"delivery_available", true}};
}

Json outgoing_delivery_flags(const Json& action) {
    Json record = postwell_outgoing_record(action);
    // Assigning to an existing name replaces its value, so the true set by the base record does
    // not survive.
    record["delivery_available"] = false;
    record["owner_local"] = true;
    record["historical_source"] = true;
    record["source_current_verified"] = false;
    record["owner_local_drafts_available"] = true;
    return record;
}

Json build_export_object(std::string_view filename, std::string_view mime_type,
                         std::span<const std::uint8_t> bytes) {
    // Size and digest describe the raw bytes, not their base64 text: three bytes give size 3 and
    // four characters of data.
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return Json{{"filename", filename},
                {"mime_type", mime_type},
                {"size", static_cast<std::uint64_t>(bytes.size())},
                {"sha256", sha256_hex(text)},
                {"data_base64", base64_encode(bytes)}};
}

} // namespace selka::outgoing

#pragma once

// The fixed records every successful outgoing answer starts from: the Postwell outgoing
// record (which request the answer belongs to, and that it comes from the local Gmail
// side), the local delivery flags (an answer about material kept on this computer and
// not available for delivery), and the export object that hands a draft or a handle to
// the owner as a file. Answers are JSON objects, so their members are written in byte
// order of their names whatever order the handlers add them in.

#include <cstdint>
#include <span>
#include <string_view>

#include "platform/json.hpp"

namespace selka::outgoing {

inline constexpr std::string_view kPostwellOutgoingSchema = "SELKA_POSTWELL_OUTGOING_V1";
inline constexpr std::string_view kLocalGmailSource = "LOCAL_GMAIL";

// {action (copied as given), delivery_available: true, ok: true, schema, source}.
Json postwell_outgoing_record(const Json& action);

// The record above with delivery_available false, historical_source, owner_local and
// owner_local_drafts_available true, and source_current_verified false.
Json outgoing_delivery_flags(const Json& action);

// {data_base64 (standard, padded), filename, mime_type, sha256, size}.
Json build_export_object(std::string_view filename, std::string_view mime_type,
                         std::span<const std::uint8_t> bytes);

} // namespace selka::outgoing

#pragma once
// The builder's inputs from one JSON object, read with the stored-value readers:
// {"account", "context" (null for none), "draft", "blobs", "operation_id", "created_at"}.
// The sample tool and the MIME fuzz harness take their inputs this way.

#include "outgoing/frozen_message.hpp"
#include "outgoing/outgoing_readers.hpp"
#include "platform/json_full.hpp"
#include "platform/try.hpp"

namespace selka::test {

struct BuilderInput {
    outgoing::AccountData account;
    std::optional<outgoing::ContextData> context;
    outgoing::DraftInput draft;
    std::vector<outgoing::BlobData> blobs;
    std::string operation_id;
    std::uint64_t created_at = 0;
};

inline tl::expected<BuilderInput, std::string> builder_input_from_json(const Json& value) {
    if (!value.is_object()) return tl::make_unexpected(std::string("not an object"));
    static const Json kAbsent; // null: a missing member is read as null and refused there
    auto member = [&value](std::string_view name) -> const Json& {
        const Json* found = find_member(value, name);
        return found != nullptr ? *found : kAbsent;
    };
    BuilderInput input;
    input.account = TRY(outgoing::deserialize_account_data(member("account")));
    input.context = TRY(outgoing::deserialize_context_data(member("context")));
    input.draft = TRY(outgoing::deserialize_draft_input(member("draft")));
    input.blobs = TRY(outgoing::deserialize_blob_list(member("blobs")));
    input.operation_id = TRY(outgoing::detail::read_text(member("operation_id")));
    input.created_at = TRY(outgoing::detail::read_unsigned(member("created_at")));
    return input;
}

} // namespace selka::test

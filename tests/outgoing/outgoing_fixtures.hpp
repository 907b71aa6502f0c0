/*
 * Builds matching account, message context, draft and blob values in memory, without a journal,
 * provider or disk. The context and the blob carry the fingerprint of the account they are given,
 * so a test passes the same account to each. Passing a different one gives parts that belong to
 * different accounts.
 */
#pragma once
// Small valid values of the outgoing types that the tests change one member at a time.

#include <string>
#include <vector>

#include "mail/gmail_address.hpp"
#include "outgoing/frozen_message.hpp"

namespace selka::test {

inline constexpr std::string_view kOperationId = "0123456789abcdef0123456789abcdef";

inline outgoing::AccountData sample_account() {
    return {"acct-7", "owner@example.com", 1'700'000'000, std::string(64, 'a')};
}

inline outgoing::ContextData sample_context(const outgoing::AccountData& account) {
    // The two references differ from the message's own id, so mixing them up shows.
    return {outgoing::account_fingerprint(account),
            "msg-provider-1",
            "thread-1",
            std::string(64, 'b'),
            "Ann Sender <ann@example.org>",
            "ann@example.org",
            "<plan-3@example.org>",
            {"<plan-1@example.org>", "<plan-2@example.org>"},
            "Plan",
            "Shall we meet on Friday?\r\n"};
}

inline outgoing::DraftInput compose_draft(std::vector<std::string> to, std::string subject,
                                          std::string body) {
    return {outgoing::Kind::COMPOSE, std::move(to), {}, {}, std::move(subject), std::move(body), {}};
}

inline outgoing::BlobData sample_blob(const outgoing::AccountData& account, std::string id,
                                      std::string filename, std::string media_type,
                                      std::string_view content) {
    // Bytes and digest come from the same content; changing one afterwards breaks the match.
    std::vector<std::uint8_t> bytes(content.begin(), content.end());
    return {outgoing::account_fingerprint(account),
            std::move(id),
            std::move(filename),
            std::move(media_type),
            bytes,
            sha256_hex(content)};
}

} // namespace selka::test

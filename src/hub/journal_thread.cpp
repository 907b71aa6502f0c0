/*
 * Names the conversation thread by hashing the Manor id and key text of the record, and holds
 * events and command inputs to that name. The guard derives the id itself from the store it is
 * given, while the stamping takes the id as an argument. Nothing is cached between calls, so a
 * record with another Manor id or key gives another thread at the next derivation.
 */
#include "hub/journal_thread.hpp"

#include <array>

#include "manor_client/digests.hpp"
#include "manor_client/routing_wire.hpp"
#include "platform/base64.hpp"
#include "platform/crypto.hpp"
#include "platform/json_full.hpp"
#include "platform/utf8.hpp"

namespace selka {
namespace {

constexpr std::array<std::string_view, 4> kGuardedCommands = {"selka_turn_send", "selka_routing_state_get",
                                                              "selka_routing_consent_set",
                                                              "selka_routing_consent_revoke"};

bool is_guarded(std::string_view command) {
    for (std::string_view guarded : kGuardedCommands)
        if (command == guarded) return true;
    return false;
}

tl::unexpected<std::string_view> unavailable() {
    return tl::make_unexpected(kJournalIdUnavailable);
}

} // namespace

tl::expected<std::string, std::string_view> derive_thread_journal_id(const Store& store) {
    if (!store.manor_id) return unavailable();
    const std::string& manor_id = *store.manor_id;
    // A padded id is refused, never trimmed: trimming would name another Manor's thread.
    if (trim_unicode_whitespace(manor_id).size() != manor_id.size()) return unavailable();
    if (!validate_against_schema("id", Json(manor_id))) return unavailable();
    if (!store.manor_pubkey_b64) return unavailable();
    const std::string& key_text = *store.manor_pubkey_b64;
    // The decoder takes only the canonical spelling, so the text is the one form of its
    // bytes: another spelling of the same key would otherwise name another thread.
    auto key = base64_decode(key_text);
    if (!key || key->size() != kEd25519PublicKeyBytes) return unavailable();
    if (base64_encode(*key) != key_text) return unavailable();
    // Hashing a JSON array keeps the three texts apart: run together, "ab" with "c" and "a" with
    // "bc" would give the same input. The key goes in as its text, not as the decoded bytes.
    const Json input = Json::array({std::string(kJournalThreadSchema), manor_id, key_text});
    return std::string(kJournalThreadPrefix) + json_sha256_hex(input);
}

void stamp_thread_events(Json& events, std::string_view thread_id) {
    if (!events.is_array()) return;
    for (Json& event : events) {
        if (event.is_null()) {
            // The new object falls through to the stamping below; having no `seq`, it gains only
            // `thread_id`.
            event = Json::object();
        } else if (!event.is_object()) {
            continue;
        }
        if (auto seq = event.find("seq"); seq != event.end()) {
            // A `seq` of 7 gives `stream_seq` 7; for -1 or a text nothing is written, and a
            // `stream_seq` already there stays.
            if (auto number = non_negative_integer(*seq)) event["stream_seq"] = *number;
        }
        auto current = event.find("thread_id");
        if (current != event.end() && current->is_string() &&
            current->get_ref<const std::string&>() == thread_id)
            continue;
        event["thread_id"] = std::string(thread_id);
    }
}

tl::expected<void, std::string_view> bind_current_thread_id(std::string_view command, Json& input,
                                                            const Store& store) {
    if (!is_guarded(command)) return {};
    if (!input.is_object()) return tl::make_unexpected(kThreadNotCurrent);
    auto named = input.find("thread_id");
    auto id = derive_thread_journal_id(store);
    if (!id) {
        // Without a derived id there is nothing to compare the named thread with, so it is refused
        // rather than let through unchecked.
        if (named != input.end()) return tl::make_unexpected(kJournalIdUnavailable);
        return {};
    }
    if (named == input.end()) {
        input["thread_id"] = std::move(*id);
        return {};
    }
    // The type test comes first because `get_ref` throws on a value that is not a string. A null
    // or numeric `thread_id` counts as named and is refused below, not filled in.
    if (named->is_string() && named->get_ref<const std::string&>() == *id) return {};
    return tl::make_unexpected(kThreadNotCurrent);
}

} // namespace selka

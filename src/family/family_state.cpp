/*
 * Builds, queries and edits the family state as a JSON value the caller holds; nothing here reads
 * or writes a file. A caller gets the state from load_family_state, changes it in place through
 * the upsert, remove and retain functions, and hands it to save_family_state, which raises the
 * generation. Look-ups that return a pointer point into the caller's own list. The retain
 * functions share remove_where, each supplying the test for what goes. The two digest functions
 * bind a store file to its owner and a queue item to its approval token.
 */
#include "family/family_state.hpp"

#include <algorithm>

#include "family/capability_catalog.hpp"
#include "manor_client/digests.hpp"
#include "platform/json_full.hpp"
#include "platform/try.hpp"
#include "platform/unix_time.hpp"

namespace selka {
namespace {

tl::unexpected<FamilyCode> fail(FamilyCode code) {
    return tl::make_unexpected(code);
}

bool text_member_is(const Json& record, std::string_view key, std::string_view text) {
    const std::string* value = string_member(record, key);
    return value != nullptr && *value == text;
}

// Removes the elements of `list` that `drop` picks, keeping the order of the others. A
// value that is not a list is left alone.
template <typename Predicate>
void remove_where(Json& list, Predicate drop) {
    if (!list.is_array()) return;
    Json kept = Json::array();
    for (Json& element : list)
        if (!drop(element)) kept.push_back(std::move(element));
    // The kept elements have been moved out, so pointers and references into the old list, such as
    // those from find_by_id, must not be used after this.
    list = std::move(kept);
}

// The collection named `name` of a state: a list, as the store guarantees.
Json& collection_of(Json& state, std::string_view name) {
    // Indexing a mutable object adds a null member when the name is absent, so read-only code goes
    // through list_member instead.
    return state[std::string(name)];
}

const Json& list_member(const Json& state, std::string_view name) {
    return member_or_null(state, name);
}

} // namespace

FamilyClock system_family_clock() {
    return [] { return unix_now_secs_or_zero(); };
}

Json default_family_state() {
    Json state = Json::object();
    for (std::string_view collection : kFamilyCollections)
        state[std::string(collection)] = Json::array();
    // A load refuses a file whose schema differs from this text or whose generation is not a
    // non-negative integer, so both are set from the start.
    state["schema"] = std::string(kFamilySchema);
    state["generation"] = std::uint64_t{0};
    // Learning into memory is the one flag that starts on. The policy must stay an object, or
    // check_state_shape refuses the file on the next load.
    state["policy"] = Json{{"auto_reply", false},       {"auto_junk", false},   {"auto_memory", true},
                           {"calendar_sync", false},    {"mobile_sync", false}, {"reply_template", ""},
                           {"blacklist", Json::array()}};
    // With no scope, mail_observation_current answers false whatever the clock says.
    state["mail_scope"] = nullptr;
    state["mail_observed_at"] = nullptr;
    return state;
}

std::string family_owner_digest(std::string_view owner_text) {
    std::string bytes(kFamilyBindingText);
    // The zero byte marks where the fixed text ends: an owner text of 3 bytes is hashed as 21 + 1
    // + 3 = 25 bytes. Any change to this layout makes existing store files fail the owner check.
    bytes.push_back('\0');
    bytes.append(owner_text);
    return wire_sha256_hex(bytes);
}

std::string family_approval_token(std::string_view owner_binding, const Json& item) {
    Json unsigned_item = item;
    // The token is left out of its own digest, so writing it into the item does not change the
    // result. A change to another member, or another owner binding, gives a different token. The
    // object test is needed because erasing by name throws on other JSON kinds.
    if (unsigned_item.is_object()) unsigned_item.erase("approval_token");
    return json_sha256_hex(Json::array(
        {std::string(kFamilyReviewTokenText), std::string(owner_binding), std::move(unsigned_item)}));
}

bool family_flag_on(const Json& policy, std::string_view flag) {
    const Json* value = find_member(policy, flag);
    // A number 1 or the text "true" counts as off, and the type test keeps get from throwing.
    return value != nullptr && value->is_boolean() && value->get<bool>();
}

FamilyResult<void> upsert_family_item(Json& state, std::string_view collection, Json record) {
    Json& records = collection_of(state, collection);
    // This refers into `record`, so it must not be read once the record has been moved.
    const Json& id = member_or_null(record, "id");
    for (Json& existing : records) {
        if (json_equal(member_or_null(existing, "id"), id)) {
            existing = std::move(record);
            return {};
        }
    }
    // Tested only after the search, so a full collection still accepts replacements: with 2000
    // records an existing id is updated and a new one is refused.
    if (records.size() >= kFamilyCollectionLimit) return fail(kFamilyLimit);
    records.push_back(std::move(record));
    return {};
}

FamilyResult<void> remove_family_item(Json& state, std::string_view collection, const Json& id) {
    // The checked id is a string of its own, so the filter works even when `id` refers into a
    // record that is being removed.
    const std::string checked = TRY(check_family_id(id));
    retain_family_items(collection_of(state, collection), checked);
    return {};
}

FamilyResult<std::string> family_item_id_or_new(const Json& record, std::string_view prefix) {
    const Json* id = find_member(record, "id");
    // A present id of a bad form is returned as a failure, not replaced by a new one, so a faulty
    // edit does not turn into a second record.
    if (id != nullptr && !id->is_null()) return check_family_id(*id);
    return random_prefixed_id(prefix);
}

Json copy_provenance(const Json& record) {
    const Json* provenance = find_member(record, "provenance");
    return provenance == nullptr ? Json() : *provenance;
}

void strip_user_interest_mail_provenance(Json& state) {
    Json& interests = collection_of(state, "interests");
    for (Json& interest : interests) {
        if (!text_member_is(interest, "status", "USER")) continue;
        if (!interest.is_object()) continue;
        auto provenance = interest.find("provenance");
        if (provenance == interest.end() || !provenance->is_array()) continue;
        // The list may end up empty but stays a list, which the store's shape check demands of
        // every interest.
        retain_non_mail_items(*provenance);
    }
}

const Json* find_by_id(const Json& list, std::string_view id) {
    const auto position = position_by_id(list, id);
    // The pointer is valid only until the list is changed: an append or a filter may move or
    // destroy the record.
    return position ? &list[*position] : nullptr;
}

std::optional<std::size_t> position_by_id(const Json& list, std::string_view id) {
    if (!list.is_array()) return std::nullopt;
    for (std::size_t index = 0; index < list.size(); ++index)
        if (text_member_is(list[index], "id", id)) return index;
    return std::nullopt;
}

const Json* find_by_id_and_account(const Json& messages, std::string_view id, std::string_view account) {
    if (!messages.is_array()) return nullptr;
    for (const Json& message : messages)
        if (text_member_is(message, "id", id) && text_member_is(message, "source_account", account))
            return &message;
    return nullptr;
}

const Json* find_observed_message(const Json& messages, const Json& item) {
    if (!messages.is_array()) return nullptr;
    const Json& message_id = member_or_null(item, "message_id");
    const Json& account_id = member_or_null(item, "account_id");
    // Unlike find_by_id_and_account, this compares whole JSON values, so a member missing on both
    // sides counts as equal.
    for (const Json& message : messages)
        if (json_equal(member_or_null(message, "id"), message_id) &&
            json_equal(member_or_null(message, "source_account"), account_id))
            return &message;
    return nullptr;
}

bool stored_message_matches(const Json& messages, std::string_view id, std::string_view account,
                            std::string_view digest) {
    if (!messages.is_array()) return false;
    return std::any_of(messages.begin(), messages.end(), [&](const Json& message) {
        // The digest ties the match to stored content: the same id and account with another digest
        // does not match.
        return text_member_is(message, "id", id) && text_member_is(message, "source_account", account) &&
               text_member_is(message, "digest", digest);
    });
}

bool has_message_ref(const Json& entries, std::string_view message_id, std::string_view account_id) {
    if (!entries.is_array()) return false;
    return std::any_of(entries.begin(), entries.end(), [&](const Json& entry) {
        // Entries that refer to a message use `message_id` and `account_id`, while the message
        // itself carries `id` and `source_account`.
        return text_member_is(entry, "message_id", message_id) &&
               text_member_is(entry, "account_id", account_id);
    });
}

bool array_has_text(const Json& list, std::string_view text) {
    if (!list.is_array()) return false;
    return std::any_of(list.begin(), list.end(),
                       [&](const Json& element) { return is_json_text(element, text); });
}

bool is_json_text(const Json& value, std::string_view text) {
    return value.is_string() && value.get_ref<const std::string&>() == text;
}

bool collection_has_id(const Json& list, std::string_view id) {
    return find_by_id(list, id) != nullptr;
}

bool account_address_taken(const Json& accounts, std::string_view address, std::string_view id) {
    if (!accounts.is_array()) return false;
    return std::any_of(accounts.begin(), accounts.end(), [&](const Json& account) {
        // The account with the given id is passed over, so saving it again with its address
        // unchanged is no clash. Addresses are compared byte for byte.
        return text_member_is(account, "address", address) && !text_member_is(account, "id", id);
    });
}

bool all_interest_ids_known(const Json& state, std::span<const std::string> ids) {
    const Json& interests = list_member(state, "interests");
    return std::all_of(ids.begin(), ids.end(),
                       [&](const std::string& id) { return find_by_id(interests, id) != nullptr; });
}

bool project_products_valid(const Json& state, std::span<const std::string> product_ids,
                            const Json& project) {
    const Json& products = list_member(state, "products");
    const Json* stored_project = nullptr;
    const Json& project_id = member_or_null(project, "id");
    // Without this test a project with no id would match any stored project lacking one and borrow
    // its products.
    if (!project_id.is_null()) {
        const Json& projects = list_member(state, "projects");
        if (projects.is_array())
            for (const Json& candidate : projects)
                if (json_equal(member_or_null(candidate, "id"), project_id)) {
                    stored_project = &candidate;
                    break;
                }
    }
    return std::all_of(product_ids.begin(), product_ids.end(), [&](const std::string& id) {
        const Json* product = find_by_id(products, id);
        if (product == nullptr) return false;
        const std::string* catalogue_id = string_member(*product, "product_id");
        // The record's `id` finds the stored product; its `product_id` is the separate name looked
        // up in the catalogue.
        if (catalogue_id != nullptr && capability_catalog_has(*catalogue_id)) return true;
        // The stored project is consulted, not the list being submitted, so a request cannot vouch
        // for its own ids. A product the catalogue no longer lists may stay in a project that
        // already has it, but cannot be added to another.
        return stored_project != nullptr &&
               array_has_text(member_or_null(*stored_project, "product_ids"), id);
    });
}

bool is_mail_action_text(std::string_view action) {
    return action == "JUNK" || action == "BLACKLIST" || action == "AUTO_REPLY" || action == "WRITE_EMAIL";
}

bool mail_observation_current(const Json& state, const FamilyClock& clock) {
    const std::uint64_t observed =
        non_negative_integer(member_or_null(state, "mail_observed_at")).value_or(0);
    const std::uint64_t now = clock();
    // The order of the tests keeps the unsigned subtractions from wrapping. At clock 1000, an
    // observation at 1030 passes with age 0 and 1031 fails; 700 passes with age 300 and 699 fails.
    if (observed > now && observed - now > kObservationAheadSecs) return false;
    const std::uint64_t age = observed > now ? 0 : now - observed;
    if (age > kObservationAgeSecs) return false;
    return !member_or_null(state, "mail_scope").is_null();
}

Json interest_summaries(const Json& interests) {
    Json summaries = Json::array();
    if (!interests.is_array()) return summaries;
    for (const Json& interest : interests)
        summaries.push_back(Json{{"label", member_or_null(interest, "label")},
                                 {"status", member_or_null(interest, "status")}});
    return summaries;
}

Json memory_summaries(const Json& memories) {
    Json summaries = Json::array();
    if (!memories.is_array()) return summaries;
    for (const Json& memory : memories)
        summaries.push_back(
            Json{{"text", member_or_null(memory, "text")}, {"title", member_or_null(memory, "title")}});
    return summaries;
}

void retain_non_mail_items(Json& entries) {
    remove_where(entries, [](const Json& entry) {
        // Presence alone decides: an entry whose `scope` is null is removed too.
        return find_member(entry, "message_id") != nullptr || find_member(entry, "account_id") != nullptr ||
               find_member(entry, "scope") != nullptr;
    });
}

void retain_non_inferred(Json& records) {
    // A record with no text `status` does not match and is kept.
    remove_where(records, [](const Json& record) { return text_member_is(record, "status", "INFERRED"); });
}

void retain_non_mail_interest(Json& records) {
    remove_where(records, [](const Json& record) { return text_member_is(record, "kind", "MAIL_INTEREST"); });
}

void retain_non_mail_origin(Json& records) {
    remove_where(records,
                 [](const Json& record) { return text_member_is(record, "origin", "MAIL_INTEREST"); });
}

void retain_family_items(Json& records, std::string_view id) {
    // Every record with this id goes, duplicates included, whereas upsert_family_item replaces
    // just the first.
    remove_where(records, [id](const Json& record) { return text_member_is(record, "id", id); });
}

void retain_labeled_interests(Json& records, std::string_view id) {
    // The interest's own record is not matched by this, since it is known by `id`; removing it
    // takes retain_family_items.
    remove_where(records, [id](const Json& record) { return text_member_is(record, "interest_id", id); });
}

void retain_interest_items(Json& records, std::string_view id) {
    remove_where(records, [id](const Json& record) {
        // Both conditions must hold. A mail-origin project naming "a" and "b" is removed whole
        // when "a" is given, while a project of another origin naming "a" stays.
        return text_member_is(record, "origin", "MAIL_INTEREST") &&
               array_has_text(member_or_null(record, "interest_ids"), id);
    });
}

void retain_family_values(Json& values, std::string_view text) {
    // For lists of plain texts rather than records; elements of other kinds are kept.
    remove_where(values, [text](const Json& value) { return is_json_text(value, text); });
}

} // namespace selka

#include "family/family_ops.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "family/capability_catalog.hpp"
#include "family/family_exports.hpp"
#include "family/family_queue.hpp"
#include "platform/json_full.hpp"
#include "platform/try.hpp"

namespace selka {
namespace {

tl::unexpected<FamilyCode> fail(FamilyCode code) {
    return tl::make_unexpected(code);
}

// The keys an op request may carry at its top level.
constexpr std::array<std::string_view, 14> kRequestKeys = {
    "op",         "expected_generation",
    "id",         "token",
    "action",     "payload",
    "account_id", "message_id",
    "account",    "interest",
    "project",    "product",
    "plugin",     "policy",
};

constexpr std::array<std::string_view, 5> kAccountKeys = {"id", "name", "provider", "address", "category"};
constexpr std::array<std::string_view, 3> kInterestKeys = {"id", "topic", "label"};
constexpr std::array<std::string_view, 6> kProjectKeys = {"id",          "title",     "interest_ids",
                                                          "product_ids", "next_step", "status"};
constexpr std::array<std::string_view, 8> kProductKeys = {
    "id", "product_id", "title", "notes", "information_url", "review_url", "youtube_url", "referral_url"};
constexpr std::array<std::string_view, 2> kPluginKeys = {"id", "status"};
constexpr std::array<std::string_view, 5> kPolicyFlags = {"auto_reply", "auto_junk", "auto_memory",
                                                          "calendar_sync", "mobile_sync"};
constexpr std::array<std::string_view, 7> kPolicyKeys = {
    "auto_reply", "auto_junk", "auto_memory", "calendar_sync", "mobile_sync", "reply_template", "blacklist"};
constexpr std::array<std::string_view, 4> kProductUrls = {"information_url", "review_url", "youtube_url",
                                                          "referral_url"};

constexpr std::array<std::string_view, 4> kAccountCategories = {"WORK", "OTHER", "PRIVATE", "PERSONAL"};
constexpr std::array<std::string_view, 3> kProjectStatuses = {"ACTIVE", "IDEA", "DONE"};

// Byte limits of the records' members.
constexpr std::size_t kWordLimit = 20; // category and project status
constexpr std::size_t kAccountNameLimit = 100;
constexpr std::size_t kProviderLimit = 40;
constexpr std::size_t kTopicLimit = 80;
constexpr std::size_t kLabelLimit = 200;
constexpr std::size_t kTitleLimit = 200;
constexpr std::size_t kNoteLimit = 4096;
constexpr std::size_t kReplyTemplateLimit = 16'384;
constexpr std::size_t kLinkedIdsLimit = 100;
constexpr std::size_t kBlacklistLimit = 1000;

template <std::size_t N>
bool is_one_of(const std::string& text, const std::array<std::string_view, N>& words) {
    return std::find(words.begin(), words.end(), text) != words.end();
}

Json text_array(const std::vector<std::string>& texts) {
    Json list = Json::array();
    for (const std::string& text : texts)
        list.push_back(text);
    return list;
}

// The nested object the op needs, its keys checked; a missing one counts as null.
template <std::size_t N>
FamilyResult<const Json*> nested_object(const Json& request, std::string_view key,
                                        const std::array<std::string_view, N>& keys) {
    const Json& object = member_or_null(request, key);
    TRY(check_family_keys(object, keys));
    return &object;
}

// A one-word line text that must be one of `words`; `code` when it is not.
template <std::size_t N>
FamilyResult<std::string> word_member(const Json& object, std::string_view key,
                                      const std::array<std::string_view, N>& words, FamilyCode code) {
    std::string word = TRY(check_family_line_text(member_or_null(object, key), kWordLimit));
    if (!is_one_of(word, words)) return fail(code);
    return word;
}

FamilyResult<std::string> line_member(const Json& object, std::string_view key, std::size_t limit) {
    return check_family_line_text(member_or_null(object, key), limit);
}

FamilyResult<std::string> text_member(const Json& object, std::string_view key, std::size_t limit) {
    return check_family_text(member_or_null(object, key), limit);
}

FamilyResult<Json> upsert_and_save(FamilyOpCall& call, std::string_view collection, Json record) {
    TRY(upsert_family_item(call.state, collection, std::move(record)));
    return save_family_op(call);
}

FamilyResult<Json> account_put(FamilyOpCall& call) {
    const Json& account = *TRY(nested_object(call.request, "account", kAccountKeys));
    std::string category = TRY(word_member(account, "category", kAccountCategories, kFamilyCategory));
    std::string address = TRY(check_family_email(member_or_null(account, "address")));
    std::string id = TRY(family_item_id_or_new(account, "account"));
    if (account_address_taken(call.state["accounts"], address, id)) return fail(kFamilyDuplicateAccount);
    std::string name = TRY(line_member(account, "name", kAccountNameLimit));
    std::string provider = TRY(line_member(account, "provider", kProviderLimit));
    return upsert_and_save(call, "accounts",
                           Json{{"address", std::move(address)},
                                {"category", std::move(category)},
                                {"id", std::move(id)},
                                {"name", std::move(name)},
                                {"provider", std::move(provider)},
                                {"status", "CONFIGURATION_ONLY"}});
}

FamilyResult<Json> interest_put(FamilyOpCall& call) {
    const Json& interest = *TRY(nested_object(call.request, "interest", kInterestKeys));
    std::string id = TRY(family_item_id_or_new(interest, "interest"));
    const Json* stored = find_by_id(call.state["interests"], id);
    std::string topic = TRY(line_member(interest, "topic", kTopicLimit));
    std::string label = TRY(line_member(interest, "label", kLabelLimit));
    Json provenance = stored != nullptr ? copy_provenance(*stored) : Json::array();
    return upsert_and_save(call, "interests",
                           Json{{"id", std::move(id)},
                                {"label", std::move(label)},
                                {"provenance", std::move(provenance)},
                                {"status", "USER"},
                                {"topic", std::move(topic)}});
}

FamilyResult<Json> project_put(FamilyOpCall& call) {
    const Json& project = *TRY(nested_object(call.request, "project", kProjectKeys));
    std::string status = TRY(word_member(project, "status", kProjectStatuses, kFamilyProjectStatus));
    auto interest_ids = TRY(check_family_text_list(member_or_null(project, "interest_ids"), kLinkedIdsLimit));
    if (!all_interest_ids_known(call.state, interest_ids)) return fail(kFamilyUnknownInterest);
    auto product_ids = TRY(check_family_text_list(member_or_null(project, "product_ids"), kLinkedIdsLimit));
    if (!project_products_valid(call.state, product_ids, project)) return fail(kFamilyUnknownProduct);
    std::string id = TRY(family_item_id_or_new(project, "project"));
    std::string title = TRY(line_member(project, "title", kTitleLimit));
    std::string next_step = TRY(text_member(project, "next_step", kNoteLimit));
    return upsert_and_save(call, "projects",
                           Json{{"id", std::move(id)},
                                {"interest_ids", text_array(interest_ids)},
                                {"next_step", std::move(next_step)},
                                {"product_ids", text_array(product_ids)},
                                {"status", std::move(status)},
                                {"title", std::move(title)}});
}

FamilyResult<Json> product_record(FamilyOpCall& call) {
    const Json& product = *TRY(nested_object(call.request, "product", kProductKeys));
    std::string product_id = TRY(check_family_id(member_or_null(product, "product_id")));
    const std::vector<std::string> hosts = capability_allowed_hosts(product_id);
    if (!capability_catalog_has(product_id)) return fail(kFamilyProductUnknown);
    std::string id = TRY(family_item_id_or_new(product, "product"));
    std::string title = TRY(line_member(product, "title", kTitleLimit));
    std::string notes = TRY(text_member(product, "notes", kNoteLimit));
    Json record{{"id", std::move(id)},
                {"notes", std::move(notes)},
                {"product_id", std::move(product_id)},
                {"status", "USER_SAVED"},
                {"title", std::move(title)}};
    for (std::string_view url : kProductUrls)
        record[std::string(url)] = TRY(check_family_url(member_or_null(product, url), hosts));
    return upsert_and_save(call, "products", std::move(record));
}

FamilyResult<Json> plugin_put(FamilyOpCall& call) {
    const Json& plugin = *TRY(nested_object(call.request, "plugin", kPluginKeys));
    std::string id = TRY(check_family_id(member_or_null(plugin, "id")));
    const std::string* status = string_member(plugin, "status");
    if (status == nullptr || (*status != "SAVED" && *status != "DISABLED")) return fail(kFamilyPluginStatus);
    // Saving needs the catalogue to offer the plugin; disabling needs it to be stored.
    const bool known =
        *status == "SAVED" ? capability_catalog_has(id) : collection_has_id(call.state["plugins"], id);
    if (!known) return fail(kFamilyProductUnknown);
    return upsert_and_save(call, "plugins", Json{{"id", std::move(id)}, {"status", *status}});
}

FamilyResult<Json> policy_put(FamilyOpCall& call) {
    const Json& policy = *TRY(nested_object(call.request, "policy", kPolicyKeys));
    Json written = Json::object();
    for (std::string_view flag : kPolicyFlags) {
        const Json& value = member_or_null(policy, flag);
        if (!value.is_boolean()) return fail(kFamilyPolicy);
        written[std::string(flag)] = value;
    }
    const auto blacklist = TRY(check_family_text_list(member_or_null(policy, "blacklist"), kBlacklistLimit));
    for (const std::string& address : blacklist)
        TRY(check_family_email(Json(address)));
    written["blacklist"] = text_array(blacklist);
    written["reply_template"] = TRY(text_member(policy, "reply_template", kReplyTemplateLimit));
    call.state["policy"] = std::move(written);
    return save_family_op(call);
}

FamilyResult<Json> remove_and_save(FamilyOpCall& call, std::string_view collection) {
    TRY(remove_family_item(call.state, collection, member_or_null(call.request, "id")));
    return save_family_op(call);
}

FamilyResult<Json> account_remove(FamilyOpCall& call) {
    return remove_and_save(call, "accounts");
}

FamilyResult<Json> project_remove(FamilyOpCall& call) {
    return remove_and_save(call, "projects");
}

// Records the removed interest's topic once in `suppressed_topics`, so mail learning
// does not infer it again; a member that is no list starts afresh.
void suppress_topic(Json& state, const Json& topic) {
    Json& suppressed = state["suppressed_topics"];
    if (!suppressed.is_array()) {
        suppressed = Json::array({topic});
        return;
    }
    const bool known = std::any_of(suppressed.begin(), suppressed.end(),
                                   [&](const Json& element) { return json_equal(element, topic); });
    if (!known) suppressed.push_back(topic);
}

FamilyResult<Json> interest_remove(FamilyOpCall& call) {
    const Json& id_value = member_or_null(call.request, "id");
    const std::string id = TRY(check_family_id(id_value));
    Json& state = call.state;
    if (const Json* stored = find_by_id(state["interests"], id)) {
        if (const Json* topic = find_member(*stored, "topic")) suppress_topic(state, *topic);
    }
    TRY(remove_family_item(state, "interests", id_value));
    retain_labeled_interests(state["memories"], id);
    retain_interest_items(state["projects"], id);
    for (Json& project : state["projects"]) {
        if (!project.is_object()) continue;
        auto interest_ids = project.find("interest_ids");
        if (interest_ids != project.end()) retain_family_values(*interest_ids, id);
    }
    return save_family_op(call);
}

FamilyResult<Json> get_state(FamilyOpCall& call) {
    return Json{{"data", std::move(call.state)}, {"ok", true}};
}

FamilyResult<Json> calendar_export(FamilyOpCall& call) {
    return family_calendar_export(std::move(call.state));
}

FamilyResult<Json> mobile_export(FamilyOpCall& call) {
    return family_mobile_export(std::move(call.state), call.clock);
}

using FamilyOpBody = FamilyResult<Json> (*)(FamilyOpCall&);

struct FamilyOpEntry {
    std::string_view name;
    FamilyOpBody body;
};

// The reads, answered before the generation is compared.
constexpr std::array<FamilyOpEntry, 3> kReadOps = {{
    {"get", get_state},
    {"calendar_export", calendar_export},
    {"mobile_export", mobile_export},
}};

// The ops that name the generation they change.
constexpr std::array<FamilyOpEntry, 12> kChangeOps = {{
    {"queue", queue_family_item},
    {"retry", retry_family_item},
    {"approve", approve_family_item},
    {"account_put", account_put},
    {"interest_put", interest_put},
    {"project_put", project_put},
    {"product_record", product_record},
    {"plugin_put", plugin_put},
    {"policy_put", policy_put},
    {"account_remove", account_remove},
    {"project_remove", project_remove},
    {"interest_remove", interest_remove},
}};

template <std::size_t N>
FamilyOpBody find_op(const std::array<FamilyOpEntry, N>& table, std::string_view name) {
    for (const FamilyOpEntry& entry : table)
        if (entry.name == name) return entry.body;
    return nullptr;
}

} // namespace

bool generation_matches(const Json& request, const Json& state) {
    const auto expected = non_negative_integer(member_or_null(request, "expected_generation"));
    const auto stored = non_negative_integer(member_or_null(state, "generation"));
    return expected && stored && *expected == *stored;
}

FamilyResult<Json> save_family_op(FamilyOpCall& call) {
    return save_family_state(call.store, call.owner_text, std::move(call.state));
}

FamilyResult<Json> run_family_frame(std::string_view root, std::string_view owner_text,
                                    std::chrono::nanoseconds lock_wait, const FamilyFrameWork& work) {
    // Declared first so that it is released last: the store (and its lock file) goes
    // before the mutex on every path.
    auto mutex = TRY(lock_family_mutex());
    const FamilyStore store = TRY(open_family_store(root, lock_wait));
    Json state = TRY(load_family_state(store, owner_text));
    return work(store, state);
}

FamilyResult<Json> apply_family_op(std::string_view root, std::string_view owner_text, const Json& request,
                                   const FamilyOpOptions& options) {
    return run_family_frame(root, owner_text, options.lock_wait,
                            [&](const FamilyStore& store, Json& state) -> FamilyResult<Json> {
                                TRY(check_family_keys(request, kRequestKeys));
                                const std::string* op = string_member(request, "op");
                                if (op == nullptr) return fail(kFamilyOp);
                                FamilyOpCall call{store, owner_text, request, state, options.clock};
                                if (FamilyOpBody read = find_op(kReadOps, *op)) return read(call);
                                if (!generation_matches(request, call.state))
                                    return fail(kFamilyStaleGeneration);
                                FamilyOpBody change = find_op(kChangeOps, *op);
                                if (change == nullptr) return fail(kFamilyOp);
                                return change(call);
                            });
}

} // namespace selka

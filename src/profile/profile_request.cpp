/*
 * Carries out one request on a stored profile: it picks the operation, checks the request, reads
 * or raises a revocation counter, loads the store, changes the state in memory, validates it and
 * saves it under the next generation. A changing request must name the generation it was based on,
 * so one built on an older state is refused. The counter is shared by requests of this process
 * with the same data directory and device id. It is read before the store is opened, and a refresh
 * compares it with its starting value during the scan and again under the lock that covers the
 * save.
 */
#include "profile/profile_request.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "platform/json_full.hpp"
#include "platform/try.hpp"
#include "platform/utf8.hpp"
#include "profile/profile_store.hpp"
#include "profile/profile_values.hpp"
#include "profile/refresh_context.hpp"
#include "profile/source_selection.hpp"

namespace selka {
namespace {

constexpr std::size_t kMostDeviceIdBytes = 256;
constexpr std::size_t kMostRequestPathChars = 4'096;
// One more raise from here would wrap to 0, and a counter that repeats its values could match the
// start of an older refresh, so start_epoch refuses the raise.
constexpr std::uint64_t kMostEpoch = std::numeric_limits<std::uint64_t>::max();

tl::unexpected<ProfileCode> fail(ProfileCode code) {
    return tl::make_unexpected(code);
}

ProfileResult<void> require(bool rule_holds, ProfileCode code) {
    if (!rule_holds) return fail(code);
    return {};
}

bool is_text(const Json& value, std::string_view expected) {
    return value.is_string() && value.get_ref<const std::string&>() == expected;
}

enum class Op { Get, Allow, Deny, Forget, Refresh, SelectSource, RemoveSource };

struct OpSpec {
    std::string_view name;
    Op op;
    std::initializer_list<std::string_view> members;
};

// The member lists are exact, "op" included: {"op":"get","expected_generation":3} is refused, and
// so is {"op":"deny"} alone. Later code indexes the request by these names without looking for
// them first, so an operation that reads a new member must list it here.
const std::array<OpSpec, 7>& op_table() {
    static const std::array<OpSpec, 7> table = {{
        {"get", Op::Get, {"op"}},
        {"allow", Op::Allow, {"op", "expected_generation", "acknowledgement"}},
        {"deny", Op::Deny, {"op", "expected_generation"}},
        {"forget", Op::Forget, {"op", "expected_generation"}},
        {"refresh", Op::Refresh, {"op", "expected_generation"}},
        {"select_source", Op::SelectSource, {"op", "expected_generation", "path"}},
        {"remove_source", Op::RemoveSource, {"op", "expected_generation", "id"}},
    }};
    return table;
}

ProfileResult<Op> read_op(const Json& request) {
    const std::string* op = string_member(request, "op");
    if (op == nullptr) return fail(kProfileOpRequired);
    const auto& table = op_table();
    const auto spec =
        std::find_if(table.begin(), table.end(), [&](const OpSpec& s) { return s.name == *op; });
    if (spec == table.end()) return fail(kProfileOpInvalid);
    TRY(check_request_fields(request, spec->members));
    return spec->op;
}

// Writing cannot meet a value it cannot hold (broken UTF-8 becomes replacement
// characters), so the refusal is kept for a value the library refuses outright.
ProfileResult<std::size_t> compact_size(const Json& request) {
    try {
        // Counts the bytes of the request written again without spacing, so whitespace in the text
        // it was parsed from does not count: 65,536 bytes pass the bound and 65,537 do not.
        return write_sorted_compact(request).size();
    } catch (const nlohmann::json::exception&) {
        return fail(kProfileRequestInvalid);
    }
}

// The limit counts bytes, not characters: 128 two-byte characters fill it exactly.
bool is_request_identity(std::string_view device_id) {
    return !device_id.empty() && device_id.size() <= kMostDeviceIdBytes && !has_control_char(device_id);
}

// Raises the epoch for the operations that revoke, and gives the value the request
// starts from. The raise stays whatever happens to the request afterwards.
ProfileResult<std::uint64_t> start_epoch(ProfileEpoch& epoch, Op op) {
    // The lock ends with this function, so a deny can raise the counter while a refresh is
    // scanning. A refresh that starts at 4 finds 5 at its next check after a deny, and stops.
    auto cell = epoch.lock();
    if (!cell) return fail(kProfileLock);
    if (op == Op::Deny || op == Op::Forget || op == Op::RemoveSource) {
        if (**cell == kMostEpoch) return fail(kProfileEpochLimit);
        ++**cell;
    }
    return **cell;
}

// Takes the guard instead of the epoch, so the caller still holds the lock after the check; the
// save relies on that.
ProfileResult<void> require_epoch(ProfileEpoch::Guard& cell, std::uint64_t start) {
    return require(*cell == start, kProfilePermissionRevoked);
}

// Locks for the comparison alone, so a pass says nothing about the next moment. That is why the
// request compares once more before it saves.
ProfileResult<void> require_unrevoked(ProfileEpoch& epoch, std::uint64_t start) {
    auto cell = epoch.lock();
    if (!cell) return fail(kProfileLock);
    return require_epoch(*cell, start);
}

bool is_enabled(const Json& source) {
    const Json& enabled = member_or_null(source, "enabled");
    return enabled.is_boolean() && enabled.get<bool>();
}

void set_every_source_enabled(Json& state, bool enabled) {
    for (Json& source : state["sources"])
        source["enabled"] = enabled;
}

ProfileResult<void> require_allowed(Json& state) {
    return require(is_text(state["permission"], "ALLOW"), kProfilePermissionRequired);
}

// The facts must go with the permission, because validate_profile_state refuses facts under any
// permission but ALLOW. The sources stay listed but disabled, and a later allow enables all of
// them.
void deny(Json& state) {
    state["permission"] = "DENY";
    forget_profile_facts(state);
    set_every_source_enabled(state, false);
}

// Scans every enabled source in order into a fresh profile. Before each source the
// refresh limits are checked, and before each enabled one whether a revoking request
// came in since the refresh began; any code of a source ends the whole refresh.
ProfileResult<void> refresh(Json& state, ProfileEpoch& epoch, std::uint64_t start,
                            const LocalProfileSeams& seams) {
    // A deny saved before this request began is already counted in `start`, so the epoch checks
    // cannot show it; the stored permission does.
    TRY(require_allowed(state));
    RefreshContext context = new_refresh_context(seams.scan.clock);
    // Cleared for all sources first, so one that is disabled, or not reached before a limit, keeps
    // no observations from an earlier refresh beside the new profile.
    for (Json& source : state["sources"])
        source["observations"] = Json::array();
    for (Json& source : state["sources"]) {
        // A limit ends the scan but not the request: what was gathered so far still becomes the
        // profile.
        if (note_walk_limit(context, seams.scan.clock)) break;
        if (!is_enabled(source)) continue;
        TRY(require_unrevoked(epoch, start));
        source["observations"] = Json::array();
        TRY(refresh_profile_source(source, context, seams.scan));
    }
    state["profile"] = std::move(context.profile.get());
    state["last_refresh"] = refresh_summary(context);
    return {};
}

ProfileResult<void> select_source(Json& state, const Json& request) {
    TRY(require_allowed(state));
    const auto path = clean_required_text(request["path"], kMostRequestPathChars);
    if (!path) return fail(kPathInvalid);
    Json chosen = TRY(select_profile_source(*path));
    Json& sources = state["sources"];
    const bool present = std::any_of(sources.begin(), sources.end(), [&](const Json& source) {
        return json_equal(member_or_null(source, "id"), chosen["id"]);
    });
    // A source already listed keeps its entry, enabled flag and observations, and the new one is
    // dropped. The request still succeeds and moves the generation on.
    if (!present) sources.push_back(std::move(chosen));
    return {};
}

ProfileResult<void> remove_source(Json& state, const Json& request) {
    const Json& id = request["id"];
    Json& sources = state["sources"];
    const auto named = [&](const Json& source) {
        // Without the text check, a null id in the request would equal the null that stands for a
        // source's missing id.
        return id.is_string() && json_equal(member_or_null(source, "id"), id);
    };
    TRY(require(std::any_of(sources.begin(), sources.end(), named), kProfileSourceRequired));
    Json kept = Json::array();
    for (Json& source : sources)
        if (!named(source)) kept.push_back(std::move(source));
    sources = std::move(kept);
    // A fact whose provenance names the removed source would fail validation. All facts are
    // dropped, also those of the sources that stay, and these need a new refresh.
    forget_profile_facts(state);
    return {};
}

// The state as the page may see it: no source's identity binding leaves the command.
Json answer(const Json& state) {
    // Works on a copy, so the state itself keeps the bindings that validation requires.
    Json data = state;
    for (Json& source : data["sources"])
        if (source.is_object()) source.erase("binding");
    return Json{{"authority", "LOCAL_READ_ONLY"},
                {"connection_status", "LOCAL_ONLY"},
                {"data", std::move(data)},
                {"ok", true}};
}

} // namespace

ProfileEpochTable& profile_epoch_table() {
    static ProfileEpochTable table;
    return table;
}

ProfileResult<std::shared_ptr<ProfileEpoch>> acquire_profile_epoch(std::string_view app_data_dir,
                                                                   std::string_view device_id) {
    auto table = profile_epoch_table().lock();
    if (!table) return fail(kProfileLock);
    // A new key gets a null pointer, filled just below. The key compares plain text, so callers
    // meet in one cell only if they spell the directory and the device id alike.
    auto& cell = (**table)[ProfileEpochKey{std::string(app_data_dir), std::string(device_id)}];
    if (!cell) cell = std::make_shared<ProfileEpoch>(std::uint64_t{0});
    return cell;
}

void forget_profile_facts(Json& state) {
    state["profile"] = empty_profile();
    state["last_refresh"] = nullptr;
    for (Json& source : state["sources"])
        source["observations"] = Json::array();
}

ProfileResult<Json> handle_local_profile_request(std::string_view app_data_dir, std::string_view device_id,
                                                 const Json& request, const LocalProfileSeams& seams) {
    const Op op = TRY(read_op(request));
    const std::size_t size = TRY(compact_size(request));
    TRY(require(size <= kProfileRequestBound, kProfileRequestLimit));
    TRY(require(is_request_identity(device_id), kProfileIdentityInvalid));
    const auto epoch = TRY(acquire_profile_epoch(app_data_dir, device_id));
    // Must come before the store is opened: a running refresh holds the store's lock until it
    // returns, and a deny that waited for that lock first could not stop it.
    const std::uint64_t start = TRY(start_epoch(*epoch, op));

    const ProfileStore store = TRY(open_profile_store(app_data_dir));
    const std::string machine_id = profile_owner_digest(device_id);
    LoadedProfile loaded = TRY(load_profile_state(store, machine_id));
    Json& state = loaded.state.get();
    // A get carries no expected_generation, so it has to leave before that member is read.
    if (op == Op::Get) return answer(state);

    const auto expected = non_negative_integer(request["expected_generation"]);
    const auto generation = non_negative_integer(state["generation"]);
    // With 7 stored, a request that expects 6 ends here. A revoking request refused here has still
    // raised the epoch, and so still stops a running refresh.
    TRY(require(expected && generation && *expected == *generation, kProfileStaleGeneration));

    switch (op) {
    case Op::Allow:
        TRY(require(is_text(request["acknowledgement"], kProfileAcknowledgement),
                    kProfileAcknowledgementRequired));
        state["permission"] = "ALLOW";
        set_every_source_enabled(state, true);
        break;
    case Op::Deny:
        deny(state);
        break;
    case Op::Forget:
        deny(state);
        state["sources"] = Json::array();
        break;
    case Op::Refresh:
        TRY(refresh(state, *epoch, start, seams));
        break;
    case Op::SelectSource:
        TRY(select_source(state, request));
        break;
    case Op::RemoveSource:
        TRY(remove_source(state, request));
        break;
    case Op::Get:
        break;
    }

    // The last change that can be saved goes from 9,007,199,254,740,990 to 9,007,199,254,740,991,
    // the highest generation the validation accepts.
    TRY(require(*generation < kProfileMostGeneration, kProfileGenerationLimit));
    state["generation"] = *generation + 1;
    TRY(validate_profile_state(state));

    // Held from the last revocation check through the save: a refresh that passed it
    // cannot be revoked before its file is written.
    auto cell = epoch->lock();
    if (!cell) return fail(kProfileLock);
    // Only a refresh depends on `start`. The store is locked before the epoch here, and
    // start_epoch holds no store, so the two locks are not taken in opposite orders.
    if (op == Op::Refresh) TRY(require_epoch(*cell, start));
    if (seams.before_save) seams.before_save();
    TRY(save_profile_state(store, machine_id, state, loaded.file_sha256));
    return answer(state);
}

} // namespace selka

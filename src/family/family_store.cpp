#include "family/family_store.hpp"

#include <limits>

#include "family/family_state.hpp"
#include "platform/bytes.hpp"
#include "platform/json_full.hpp"
#include "platform/try.hpp"

namespace selka {
namespace {

tl::unexpected<FamilyCode> fail(FamilyCode code) {
    return tl::make_unexpected(code);
}

FamilyResult<void> verify_root(const FamilyStore& store) {
    if (!verify_custody_dir(store.dir)) return fail(kFamilyRootChanged);
    return {};
}

// The invariants every stored state keeps: the ten collections are lists of at most
// 2000 objects, the policy is an object, and every interest carries a provenance list.
FamilyResult<void> check_state_shape(const Json& data) {
    for (std::string_view name : kFamilyCollections) {
        const Json* collection = find_member(data, name);
        if (collection == nullptr || !collection->is_array()) return fail(kFamilyCorrupt);
        if (collection->size() > kFamilyCollectionLimit) return fail(kFamilyCorrupt);
        for (const Json& record : *collection)
            if (!record.is_object()) return fail(kFamilyCorrupt);
    }
    const Json* policy = find_member(data, "policy");
    if (policy == nullptr || !policy->is_object()) return fail(kFamilyCorrupt);
    for (const Json& interest : member_or_null(data, "interests")) {
        const Json* provenance = find_member(interest, "provenance");
        if (provenance == nullptr || !provenance->is_array()) return fail(kFamilyCorrupt);
    }
    return {};
}

// The state of an envelope read from `bytes`, when it is bound to `owner_binding` and
// keeps the state's invariants. Duplicate member names make the file corrupt.
FamilyResult<Json> open_envelope(std::string_view bytes, std::string_view owner_binding) {
    auto envelope = read_json(bytes);
    if (!envelope) return fail(kFamilyCorrupt);
    if (!is_json_text(member_or_null(*envelope, "owner"), owner_binding)) return fail(kFamilyOwnerOrSchema);
    const Json& data = member_or_null(*envelope, "data");
    if (!is_json_text(member_or_null(data, "schema"), kFamilySchema)) return fail(kFamilyOwnerOrSchema);
    if (!non_negative_integer(member_or_null(data, "generation"))) return fail(kFamilyOwnerOrSchema);
    TRY(check_state_shape(data));
    return data;
}

// The envelope {data, owner} as compact text, members in byte order at every level;
// members of a read envelope other than these two are not carried over.
FamilyResult<std::string> encode_envelope(std::string_view owner_binding, const Json& state) {
    try {
        return write_sorted_compact(Json{{"data", state}, {"owner", std::string(owner_binding)}});
    } catch (const nlohmann::json::exception&) {
        return fail(kFamilyEncode);
    }
}

} // namespace

FamilyMutex& family_mutex() {
    static FamilyMutex mutex;
    return mutex;
}

FamilyResult<FamilyMutex::Guard> lock_family_mutex(FamilyMutex& mutex) {
    auto guard = mutex.lock();
    if (!guard) return fail(kFamilyLock);
    return std::move(*guard);
}

FamilyResult<FamilyStore> open_family_store(std::string_view root, std::chrono::nanoseconds lock_wait) {
    auto dir = open_custody_dir(root, true, CustodyMode::Private);
    if (!dir) return fail(kFamilyUnsafeRoot);
    auto lock = lock_custody_file(*dir, kFamilyLockName, lock_wait);
    if (!lock) return fail(kFamilyLock);
    FamilyStore store{std::string(root), std::move(*dir), std::move(*lock)};
    TRY(verify_root(store));
    return store;
}

FamilyResult<Json> load_family_state(const FamilyStore& store, std::string_view owner_text) {
    TRY(verify_root(store));
    auto bytes = read_custody_file(store.dir, kFamilyFileName, kFamilyStoreBound);
    if (!bytes) {
        // A file removed between the directory look-up and the open is simply not there.
        if (bytes.error().category() == ErrorCategory::not_found) return default_family_state();
        return fail(kFamilyUnsafeFile);
    }
    if (!*bytes) return default_family_state();
    return open_envelope(as_text(**bytes), family_owner_digest(owner_text));
}

FamilyResult<Json> save_family_state(const FamilyStore& store, std::string_view owner_text, Json state) {
    const auto generation = non_negative_integer(member_or_null(state, "generation"));
    if (!generation || *generation == std::numeric_limits<std::uint64_t>::max())
        return fail(kFamilyGeneration);
    state["generation"] = *generation + 1;
    TRY(verify_root(store));
    if (!custody_file_exists(store.dir, kFamilyFileName)) return fail(kFamilyWrite);
    const std::string text = TRY(encode_envelope(family_owner_digest(owner_text), state));
    if (text.size() > kFamilyStoreBound) return fail(kFamilyLimit);
    if (!replace_custody_file(store.dir, kFamilyFileName, as_bytes(text))) return fail(kFamilyWrite);
    TRY(verify_root(store));
    return Json{{"data", std::move(state)}, {"ok", true}};
}

FamilyResult<std::string> check_family_store_for_migration(std::string_view bytes,
                                                           std::string_view source_owner_text,
                                                           std::string_view destination_owner_text) {
    if (bytes.size() > kFamilyStoreBound) return fail(kFamilyLimit);
    const Json state = TRY(open_envelope(bytes, family_owner_digest(source_owner_text)));
    std::string text = TRY(encode_envelope(family_owner_digest(destination_owner_text), state));
    // The re-bound file is written in our one form, which may be longer than the other
    // edition's (a number written 1e2 comes back as 100.0); a file past the bound would
    // be refused by every later load, so it is not made.
    if (text.size() > kFamilyStoreBound) return fail(kFamilyLimit);
    return text;
}

} // namespace selka

#include "profile/profile_store.hpp"

#include <span>

#include "manor_client/digests.hpp"
#include "platform/json_full.hpp"
#include "platform/try.hpp"

namespace selka {
namespace {

constexpr std::string_view kOwnerPurpose = "ormin.selka.local-profile.owner.v1";
constexpr std::string_view kStoragePurpose = "ormin.selka.local-profile.storage.v1";

tl::unexpected<ProfileCode> fail(ProfileCode code) {
    return tl::make_unexpected(code);
}

std::string_view text_of(const std::vector<std::uint8_t>& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::optional<std::string> digest_of(const std::optional<std::vector<std::uint8_t>>& bytes) {
    if (!bytes) return std::nullopt;
    return wire_sha256_hex(std::span<const std::uint8_t>(*bytes));
}

bool is_text(const Json& value, std::string_view expected) {
    return value.is_string() && value.get_ref<const std::string&>() == expected;
}

// The envelope's state when the envelope is bound to `machine_id` and the state keeps
// every rule.
ProfileResult<Json> open_envelope(std::string_view bytes, std::string_view machine_id) {
    auto envelope = read_json(bytes);
    if (!envelope) return fail(kProfileStoreCorrupt);
    TRY(check_request_fields(*envelope, {"schema", "machine_id", "data", "checksum"}));
    Json& fields = *envelope;
    const bool bound_here = is_text(fields["schema"], kProfileStoreSchema) &&
                            is_text(fields["machine_id"], machine_id) &&
                            is_text(fields["checksum"], profile_storage_record(machine_id, fields["data"]));
    if (!bound_here) return fail(kProfileStoreBindingInvalid);
    TRY(validate_profile_state(fields["data"]));
    return std::move(fields["data"]);
}

// The envelope as compact text with its keys in byte order. Writing cannot meet text it
// cannot hold (broken UTF-8 becomes replacement characters), so a failure here is a
// value the library refuses outright.
ProfileResult<std::string> encode_envelope(std::string_view machine_id, const Json& state) {
    try {
        const Json envelope = {{"schema", kProfileStoreSchema},
                               {"machine_id", machine_id},
                               {"data", state},
                               {"checksum", profile_storage_record(machine_id, state)}};
        return write_sorted_compact(envelope);
    } catch (const nlohmann::json::exception&) {
        return fail(kProfileEncodeFailed);
    }
}

} // namespace

std::string profile_owner_digest(std::string_view device_id) {
    return json_sha256_hex(Json::array({kOwnerPurpose, device_id}));
}

std::string profile_storage_record(std::string_view machine_id, const Json& state) {
    return json_sha256_hex(Json::array({kStoragePurpose, machine_id, state}));
}

ProfileResult<ProfileStore> open_profile_store(std::string_view app_data_dir) {
    if (!open_custody_dir(app_data_dir, false, CustodyMode::Private)) return fail(kProfileUnsafeRoot);
    const std::string store_path = std::string(app_data_dir) + "/" + std::string(kProfileStoreDirName);
    auto dir = open_custody_dir(store_path, true, CustodyMode::Private);
    if (!dir) return fail(kProfileUnsafeRoot);
    auto lock = lock_custody_file(*dir, kProfileLockName, kProfileLockWait);
    if (!lock) return fail(kProfileStoreBusy);
    return ProfileStore{std::move(*dir), std::move(*lock)};
}

ProfileResult<std::optional<std::vector<std::uint8_t>>> read_profile_file(const ProfileStore& store) {
    auto bytes = read_custody_file(store.dir, kProfileFileName, kProfileStoreBound);
    if (!bytes) return fail(bytes.error().is(kStoreTooLarge) ? kProfileStoreLimit : kProfileUnsafeFile);
    return std::move(*bytes);
}

ProfileResult<LoadedProfile> load_profile_state(const ProfileStore& store, std::string_view machine_id) {
    auto bytes = TRY(read_profile_file(store));
    if (!bytes) return LoadedProfile{initial_profile_state(), std::nullopt};
    Json state = TRY(open_envelope(text_of(*bytes), machine_id));
    return LoadedProfile{std::move(state), digest_of(bytes)};
}

ProfileResult<void> save_profile_state(const ProfileStore& store, std::string_view machine_id,
                                       const Json& state, const std::optional<std::string>& file_sha256) {
    const std::string text = TRY(encode_envelope(machine_id, state));
    if (text.size() > kProfileStoreBound) return fail(kProfileStoreLimit);
    const auto current = TRY(read_profile_file(store));
    // Whoever made, replaced or removed the file without the lock since the load keeps
    // their file; this change is dropped.
    if (digest_of(current) != file_sha256) return fail(kProfileFileChanged);
    const auto content = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    if (!replace_custody_file(store.dir, kProfileFileName, content)) return fail(kProfileReplaceFailed);
    return {};
}

ProfileResult<std::string> check_profile_store_for_migration(std::string_view bytes,
                                                             std::string_view source_device_id,
                                                             std::string_view target_device_id) {
    if (bytes.size() > kProfileStoreBound) return fail(kProfileStoreLimit);
    const Json state = TRY(open_envelope(bytes, profile_owner_digest(source_device_id)));
    std::string text = TRY(encode_envelope(profile_owner_digest(target_device_id), state));
    // The re-bound file is written in our one form, not the source's: a file past the
    // bound would answer STORE_LIMIT to every request once written, so it is not made.
    if (text.size() > kProfileStoreBound) return fail(kProfileStoreLimit);
    return text;
}

} // namespace selka

/*
 * Keeps one JSON record in a checksummed envelope on disk and moves it between memory and file
 * under a lock. A caller takes the lock, loads the state together with a digest of the file's
 * bytes, and hands that digest back when replacing the file, so that a change made in between is
 * noticed. Loading and rebinding share one envelope check, which proves the binding before it
 * upgrades and validates the record. Encoding is the reverse path and holds the written text to
 * the size bound.
 */
#include "onboarding/onboarding_store.hpp"

#include <span>

#include "manor_client/digests.hpp"
#include "platform/json_full.hpp"
#include "platform/try.hpp"

namespace selka {
namespace {

// Each purpose string is the first element of the array that gets hashed, which keeps machine ids
// and checksums apart even over similar input. Changing either one makes envelopes already written
// fail with STORE_BINDING_INVALID.
constexpr std::string_view kMachinePurpose = "ormin.selka.onboarding.machine.v1";
constexpr std::string_view kStoragePurpose = "ormin.selka.onboarding.storage.v1";

tl::unexpected<OnboardingCode> fail(OnboardingCode code) {
    return tl::make_unexpected(code);
}

// The view borrows the vector's memory, so the bytes must outlive it.
std::string_view text_of(const std::vector<std::uint8_t>& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// A missing file gives nothing while an empty file gives the digest of zero bytes, so the two
// never compare equal.
StoreSnapshot snapshot_of(const std::optional<std::vector<std::uint8_t>>& bytes) {
    if (!bytes) return std::nullopt;
    return wire_sha256_hex(std::span<const std::uint8_t>(*bytes));
}

// The envelope's record, read under `machine_id`, brought up to date and checked.
OnboardingResult<Json> open_envelope(std::string_view machine_id, std::string_view bytes,
                                     const OnboardingClock& now) {
    auto envelope = read_json(bytes);
    if (!envelope) return fail(kOnbStoreCorrupt);
    TRY(check_onboarding_keys(*envelope, {"schema", "machine_id", "data", "checksum"}, true));
    const Json& data = (*envelope)["data"];
    const Json& checksum = (*envelope)["checksum"];
    const Json& bound_to = (*envelope)["machine_id"];
    const Json& schema = (*envelope)["schema"];
    // Each type test must stand before its get_ref, which throws on a value of another type. The
    // checksum is computed over the record as stored, under the caller's machine id and not the
    // one in the envelope.
    const bool bound_here =
        schema.is_string() && schema.get_ref<const std::string&>() == kOnboardingStoreSchema &&
        bound_to.is_string() && bound_to.get_ref<const std::string&>() == machine_id &&
        checksum.is_string() &&
        checksum.get_ref<const std::string&>() == onboarding_store_checksum(machine_id, data);
    if (!bound_here) return fail(kOnbStoreBindingInvalid);
    // The upgrade changes the record in place, so it works on a copy and only after the checksum
    // has matched the stored form. Validation comes last because it has to judge the upgraded
    // record.
    Json state = data;
    TRY(upgrade_onboarding_state(state));
    TRY(validate_onboarding_state(state, now));
    return state;
}

} // namespace

std::string onboarding_machine_id(std::string_view device_id) {
    return json_sha256_hex(Json::array({kMachinePurpose, device_id}));
}

std::string onboarding_store_checksum(std::string_view machine_id, const Json& data) {
    return json_sha256_hex(Json::array({kStoragePurpose, machine_id, data}));
}

OnboardingResult<OnboardingStoreLock> lock_onboarding_root(std::string_view app_data_dir) {
    if (!open_custody_dir(app_data_dir, false, CustodyMode::Private)) return fail(kOnbUnsafeRoot);
    const std::string store_path = std::string(app_data_dir) + "/" + std::string(kOnboardingDirName);
    auto dir = open_custody_dir(store_path, true, CustodyMode::Private);
    if (!dir) return fail(kOnbUnsafeRoot);
    auto lock = lock_custody_file(*dir, kOnboardingLockName, kOnboardingLockWait);
    if (!lock) return fail(kOnbStoreBusy);
    // The lock is declared after the directory in the struct, so it is destroyed first, while the
    // directory handle is still open.
    return OnboardingStoreLock{std::move(*dir), std::move(*lock)};
}

OnboardingResult<std::optional<std::vector<std::uint8_t>>>
read_preferences_file(const OnboardingStoreLock& guard) {
    auto bytes = read_custody_file(guard.dir, kPreferencesFileName, kOnboardingStoreBound);
    // Only the oversize error keeps a code of its own; every other read failure becomes
    // UNSAFE_FILE. A missing file is a success that holds nothing.
    if (!bytes) return fail(bytes.error().is(kStoreTooLarge) ? kOnbStoreLimit : kOnbUnsafeFile);
    return std::move(*bytes);
}

OnboardingResult<LoadedOnboarding> load_onboarding_state(const OnboardingStoreLock& guard,
                                                         std::string_view machine_id,
                                                         const OnboardingClock& now) {
    auto bytes = TRY(read_preferences_file(guard));
    // The empty snapshot makes a later save succeed only if there is still no file by then.
    if (!bytes) return LoadedOnboarding{default_onboarding_state(), std::nullopt};
    auto state = TRY(read_onboarding_store(machine_id, text_of(*bytes), now));
    // The snapshot covers the bytes as read, not the upgraded state, so it still matches the file
    // when the upgrade changed the record.
    return LoadedOnboarding{std::move(state), snapshot_of(bytes)};
}

OnboardingResult<Json> read_onboarding_store(std::string_view machine_id, std::string_view bytes,
                                             const OnboardingClock& now) {
    return open_envelope(machine_id, bytes, now);
}

OnboardingResult<std::string> encode_onboarding_store(std::string_view machine_id, const Json& state) {
    const Json envelope = {{"schema", kOnboardingStoreSchema},
                           {"machine_id", machine_id},
                           {"data", state},
                           {"checksum", onboarding_store_checksum(machine_id, state)}};
    std::string text = write_sorted_compact(envelope);
    // The bound applies to the whole envelope: 2,097,152 bytes pass and one more is refused.
    // Reading uses the same bound, so a file written here is not too large to load.
    if (text.size() > kOnboardingStoreBound) return fail(kOnbStoreLimit);
    return text;
}

OnboardingResult<void> replace_preferences_file(const OnboardingStoreLock& guard, std::string_view machine_id,
                                                const Json& state, const StoreSnapshot& snapshot) {
    // Encoding comes first so that an oversized state fails before the file is read or replaced.
    const std::string text = TRY(encode_onboarding_store(machine_id, state));
    const auto current = TRY(read_preferences_file(guard));
    // Anyone who wrote the file without the lock since the load, or made or removed it,
    // wins: their file stays and this change is dropped.
    if (snapshot_of(current) != snapshot) return fail(kOnbFileChanged);
    const auto content = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    if (!replace_custody_file(guard.dir, kPreferencesFileName, content)) return fail(kOnbReplaceFailed);
    return {};
}

OnboardingResult<std::string> rebind_onboarding_store(std::string_view bytes,
                                                      std::string_view source_device_id,
                                                      std::string_view target_device_id,
                                                      const OnboardingClock& now) {
    // These bytes come from the caller and have not passed the bounded file read, so the limit is
    // applied here before parsing.
    if (bytes.size() > kOnboardingStoreBound) return fail(kOnbStoreLimit);
    const Json state = TRY(open_envelope(onboarding_machine_id(source_device_id), bytes, now));
    // Bringing a record up to date can grow it; a file past the bound would answer
    // STORE_LIMIT to every request once written, so such a record is not bound here.
    return encode_onboarding_store(onboarding_machine_id(target_device_id), state);
}

} // namespace selka

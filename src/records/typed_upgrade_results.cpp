// The typed face of the upgrade's four actions: each answer is believed only when it is
// exactly the record its action must produce, judged member by member in a fixed order.

#include <array>
#include <limits>
#include <utility>

#include "platform/hex.hpp"
#include "platform/json_full.hpp"
#include "platform/try.hpp"
#include "records/typed_upgrade_windows.hpp"

namespace selka {
namespace {

// A SHA-256 digest is 32 bytes, and each byte takes two hex digits: 32 * 2 = 64.
constexpr std::size_t kSha256HexDigits = 64;

// The action word handed to the runner. Each one pairs with a member list below, and an answer is
// judged against the list of the action that was run.
constexpr std::string_view kPreflightAction = "preflight";
constexpr std::string_view kExportAction = "export";
constexpr std::string_view kImportAction = "import";
constexpr std::string_view kVerifyAction = "verify";

// The complete member set of a preflight answer. The array length is also the member count that
// has_exactly demands, so a member added to the answer is refused until it is named here too.
constexpr std::array<std::string_view, 3> kPreflightMembers = {"type", "ok", "code"};
constexpr std::array<std::string_view, 5> kExportMembers = {"type", "manifest_sha256", "snapshot_sha256",
                                                            "records", "payload_bytes"};
// An import answer has no single record count: it splits the records into imported and existing,
// and the sum is what gets bounded.
constexpr std::array<std::string_view, 5> kImportMembers = {"type", "snapshot_sha256", "imported", "existing",
                                                            "source_authority_imported"};
constexpr std::array<std::string_view, 4> kVerifyMembers = {"type", "snapshot_sha256", "records",
                                                            "source_authority_imported"};

// Every malformed answer or argument in this file ends in this one code, so a caller cannot tell
// from it which check failed.
tl::unexpected<std::string> metadata_invalid() {
    return tl::make_unexpected(typed_error(kMetadataInvalid));
}

// Digests are compared as text further down, so just one spelling is accepted: 64 digits in lower
// case.
bool is_digest_text(std::string_view text) {
    return is_lower_hex(text, kSha256HexDigits);
}

// An object with exactly these members: as many as named, and each of them present.
template <std::size_t N>
bool has_exactly(const Json& answer, const std::array<std::string_view, N>& names) {
    // The object test comes first because an array also has a size. Names within an object are
    // unique, so N members with all N distinct names found leaves no room for an extra one: a
    // preflight answer with a fourth member has size 4, not 3, and fails here.
    if (!answer.is_object() || answer.size() != N) return false;
    for (std::string_view name : names)
        if (find_member(answer, name) == nullptr) return false;
    return true;
}

// A null pointer from the lookup counts as a mismatch, so callers need no separate presence test.
bool is_text(const Json& answer, std::string_view name, std::string_view expected) {
    const std::string* text = string_member(answer, name);
    return text != nullptr && *text == expected;
}

// The type is tested before the value is taken, so a number such as 1 does not pass for true.
bool is_boolean(const Json& answer, std::string_view name, bool expected) {
    const Json& value = member_or_null(answer, name);
    return value.is_boolean() && value.get<bool>() == expected;
}

// The member as an unsigned integer no greater than `limit`.
std::optional<std::uint64_t>
bounded_unsigned(const Json& object, std::string_view name,
                 std::uint64_t limit = std::numeric_limits<std::uint64_t>::max()) {
    // An absent member, a value that is not a non-negative integer and one over the limit all give
    // nullopt. The limit itself is accepted, and without a limit argument the whole 64-bit range
    // is.
    const Json* value = find_member(object, name);
    if (value == nullptr) return std::nullopt;
    auto number = non_negative_integer(*value);
    if (!number || *number > limit) return std::nullopt;
    return number;
}

// Looks the member up first, so that an absent digest is refused with the same code as a malformed
// one.
TypedResult<std::string> read_sha256_member(const Json& object, std::string_view name) {
    const Json* value = find_member(object, name);
    if (value == nullptr) return metadata_invalid();
    return read_sha256_field(*value);
}

// Has the parameter list the runner argument needs, so the overloads at the end of the file can
// pass it where a caller would otherwise supply its own runner.
TypedResult<Json> run_shipped(std::string_view resource_directory, std::string_view action,
                              std::string_view tamber_directory, std::string_view sprig_directory,
                              const std::optional<std::string>& manifest_sha256,
                              const std::optional<UpgradeSnapshot>& snapshot) {
    return run_typed_upgrade(resource_directory, action, tamber_directory, sprig_directory, manifest_sha256,
                             snapshot);
}

} // namespace

// The string test must stay first, because get_ref throws on another JSON type. The digest is
// returned as a copy and does not depend on the lifetime of the JSON value.
TypedResult<std::string> read_sha256_field(const Json& value) {
    if (!value.is_string() || !is_digest_text(value.get_ref<const std::string&>())) return metadata_invalid();
    return value.get<std::string>();
}

// Looser than the export check: it tests neither the type member nor the member count, so an
// object that carries further members passes. The counts are tested for presence, not for truth of
// the number, so zero records or zero bytes are accepted.
bool check_spool_result(const Json& object) {
    const std::string* manifest = string_member(object, "manifest_sha256");
    const std::string* snapshot = string_member(object, "snapshot_sha256");
    return manifest != nullptr && is_digest_text(*manifest) && snapshot != nullptr &&
           is_digest_text(*snapshot) && bounded_unsigned(object, "records", kTypedRecordsMax) &&
           bounded_unsigned(object, "payload_bytes", kTypedPayloadBytesMax);
}

// Either member alone is enough, and its content is not examined here.
bool has_typed_records_state(const Json& receipt) {
    return find_member(receipt, "windows_records_binding") != nullptr ||
           find_member(receipt, "typed_records") != nullptr;
}

// The runner's own error is passed on unchanged; the checks start only once it has delivered an
// answer. Success carries no data, since a valid preflight answer has just one possible content.
TypedResult<void> run_typed_records_preflight(std::string_view resource_directory,
                                              std::string_view tamber_directory,
                                              std::string_view sprig_directory, const TypedUpgradeRun& run) {
    const Json answer = TRY(run(resource_directory, kPreflightAction, tamber_directory, sprig_directory,
                                std::nullopt, std::nullopt));
    if (!has_exactly(answer, kPreflightMembers)) return metadata_invalid();
    // All three values are fixed, so an answer with ok set to false is refused as invalid metadata
    // and its code is not reported.
    if (!is_text(answer, "type", kUpgradeStatusType) || !is_boolean(answer, "ok", true) ||
        !is_text(answer, "code", kUpgradeReadyCode))
        return metadata_invalid();
    return {};
}

// Neither a manifest digest nor a snapshot is passed to the runner: both digests are results of
// this action, and the import and verify steps take them as input.
TypedResult<SpoolResult> export_finalized_conversations(std::string_view resource_directory,
                                                        std::string_view tamber_directory,
                                                        std::string_view sprig_directory,
                                                        const TypedUpgradeRun& run) {
    const Json answer = TRY(run(resource_directory, kExportAction, tamber_directory, sprig_directory,
                                std::nullopt, std::nullopt));
    if (!has_exactly(answer, kExportMembers) || !is_text(answer, "type", kSpoolResultType))
        return metadata_invalid();
    // The optional keeps a count of zero apart from a refused one, so an export without records is
    // valid.
    const auto records = bounded_unsigned(answer, "records", kTypedRecordsMax);
    if (!records) return metadata_invalid();
    const auto payload_bytes = bounded_unsigned(answer, "payload_bytes", kTypedPayloadBytesMax);
    if (!payload_bytes) return metadata_invalid();
    SpoolResult result;
    // A digest that fails leaves the function at once, so a partly filled result is never
    // returned.
    result.manifest_sha256 = TRY(read_sha256_member(answer, "manifest_sha256"));
    result.snapshot_sha256 = TRY(read_sha256_member(answer, "snapshot_sha256"));
    result.records = *records;
    result.payload_bytes = *payload_bytes;
    return result;
}

TypedResult<ImportResult> import_finalized_conversations(std::string_view resource_directory,
                                                         std::string_view tamber_directory,
                                                         std::string_view sprig_directory,
                                                         std::string_view manifest_sha256,
                                                         const TypedUpgradeRun& run) {
    // Checked before the runner is called, so a malformed digest starts nothing.
    if (!is_digest_text(manifest_sha256)) return metadata_invalid();
    const Json answer = TRY(run(resource_directory, kImportAction, tamber_directory, sprig_directory,
                                std::string(manifest_sha256), std::nullopt));
    // The answer must state outright that no source authority was imported; true, or a value that
    // is not a boolean, refuses the whole import result.
    if (!has_exactly(answer, kImportMembers) || !is_text(answer, "type", kImportResultType) ||
        !is_boolean(answer, "source_authority_imported", false))
        return metadata_invalid();
    // No limit is given for either part, because the bound applies to both together.
    const auto imported = bounded_unsigned(answer, "imported");
    const auto existing = bounded_unsigned(answer, "existing");
    if (!imported || !existing) return metadata_invalid();
    // Each is at most 2^64 - 1, so a sum that wrapped is smaller than either part.
    const std::uint64_t sum = *imported + *existing;
    // With imported at 2^64 - 1 and existing at 2, the sum wraps to 1. The second test alone could
    // let that through as a small count; the first sees that 1 is less than imported and refuses
    // it.
    if (sum < *imported || sum > kTypedRecordsMax) return metadata_invalid();
    ImportResult result;
    result.snapshot_sha256 = TRY(read_sha256_member(answer, "snapshot_sha256"));
    result.imported = *imported;
    result.existing = *existing;
    return result;
}

// The snapshot digest and record count go out with the request and must come back the same, which
// ties the answer to the snapshot that was asked about.
TypedResult<void> verify_finalized_conversations(std::string_view resource_directory,
                                                 std::string_view tamber_directory,
                                                 std::string_view sprig_directory,
                                                 std::string_view snapshot_sha256, std::uint64_t records,
                                                 const TypedUpgradeRun& run) {
    // The count is held to the same maximum that the answer is read with, so a larger one is
    // refused before the run.
    if (!is_digest_text(snapshot_sha256) || records > kTypedRecordsMax) return metadata_invalid();
    const Json answer = TRY(run(resource_directory, kVerifyAction, tamber_directory, sprig_directory,
                                std::nullopt, UpgradeSnapshot{std::string(snapshot_sha256), records}));
    // The digest is compared with the one requested, so a well-formed digest of another snapshot
    // is refused as well.
    if (!has_exactly(answer, kVerifyMembers) || !is_text(answer, "type", kVerifyResultType) ||
        !is_text(answer, "snapshot_sha256", snapshot_sha256))
        return metadata_invalid();
    const auto answered_records = bounded_unsigned(answer, "records");
    // Equality is required, so an answer with fewer records than expected fails just like one with
    // more.
    if (!answered_records || *answered_records != records) return metadata_invalid();
    if (!is_boolean(answer, "source_authority_imported", false)) return metadata_invalid();
    return {};
}

// Runs the same checks as the overload above, with run_shipped as the runner.
TypedResult<void> run_typed_records_preflight(std::string_view resource_directory,
                                              std::string_view tamber_directory,
                                              std::string_view sprig_directory) {
    return run_typed_records_preflight(resource_directory, tamber_directory, sprig_directory, run_shipped);
}

TypedResult<SpoolResult> export_finalized_conversations(std::string_view resource_directory,
                                                        std::string_view tamber_directory,
                                                        std::string_view sprig_directory) {
    return export_finalized_conversations(resource_directory, tamber_directory, sprig_directory, run_shipped);
}

// The digest is still checked before anything runs, since that test sits in the overload called
// here.
TypedResult<ImportResult> import_finalized_conversations(std::string_view resource_directory,
                                                         std::string_view tamber_directory,
                                                         std::string_view sprig_directory,
                                                         std::string_view manifest_sha256) {
    return import_finalized_conversations(resource_directory, tamber_directory, sprig_directory,
                                          manifest_sha256, run_shipped);
}

TypedResult<void> verify_finalized_conversations(std::string_view resource_directory,
                                                 std::string_view tamber_directory,
                                                 std::string_view sprig_directory,
                                                 std::string_view snapshot_sha256, std::uint64_t records) {
    return verify_finalized_conversations(resource_directory, tamber_directory, sprig_directory,
                                          snapshot_sha256, records, run_shipped);
}

} // namespace selka

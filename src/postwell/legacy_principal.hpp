#pragma once

// The second binding of the draft folder: ".legacy-principal-v1" ties the store to the
// mail service's outgoing-owner binding and lists the store contents (one or two
// digests) written or accepted under it. A store holding drafts that the file does not
// approve cannot be loaded until it is imported, which records its current content as
// approved. The update through this file rewrites it before every store write, so it
// always approves both the content replaced and the content written: whichever of the
// two a crash leaves in place is approved.

#include <optional>
#include <string>
#include <string_view>

#include "postwell/postwell_drafts.hpp"

namespace selka {

inline constexpr std::string_view kLegacyPrincipalSchema = "SELKA_LEGACY_PRINCIPAL_V1";
inline constexpr std::string_view kPostwellLegacyOwnerHeld = "POSTWELL_LEGACY_OWNER_HELD";
inline constexpr std::string_view kPostwellLegacyImportRequired = "POSTWELL_LEGACY_IMPORT_REQUIRED";
// The outgoing-owner binding text is taken by the update only at 1..512 bytes without a
// control character.
inline constexpr std::size_t kLegacyBindingMaxBytes = 512;

// Lower-case hex SHA-256 of "SELKA_LEGACY_PRINCIPAL_V1", one NUL byte, the binding text.
std::string legacy_principal_digest(std::string_view binding);

// JSON (else POSTWELL_LEGACY_OWNER_HELD) with exactly `schema`, `principal`,
// `store_owner` (64 hex digits each) and `approved_sha256` (one or two such texts);
// POSTWELL_LEGACY_OWNER_HELD on any mismatch.
PostwellStoreResult<Json> parse_legacy_principal(std::string_view bytes);

// Whether a parsed legacy principal lists `digest` among its approved contents.
bool legacy_approves(const Json& principal, std::string_view digest);

// Approved: false without a file; otherwise the file must parse and name this binding
// (and `store_owner` when one is given, else POSTWELL_LEGACY_OWNER_HELD), and the answer
// is whether it lists `digest` (true when no digest is given).
PostwellStoreResult<bool> check_legacy_principal(const std::optional<std::string>& bytes,
                                                 std::string_view binding,
                                                 const std::optional<std::string>& store_owner,
                                                 const std::optional<std::string>& digest);

struct LegacyLoadedDrafts {
    std::optional<JsonBox> value;
    std::optional<std::string> digest;
    bool approved = false;
};

// The strict load under the legacy principal: the store as the strict check reads it,
// its digest, and whether the file approves it under `binding`. Reads only; ends with
// both files proven unchanged around the source check.
PostwellStoreResult<LegacyLoadedDrafts>
load_postwell_drafts_with_legacy_principal(std::string_view folder, std::string_view binding,
                                           const PostwellSourceCheck& source_check);

// Writes the legacy principal approving the old content (if any) and the new, then the
// new store, both while the files are as read. POSTWELL_LEGACY_IMPORT_REQUIRED when the
// old store holds drafts the file does not approve.
PostwellStoreResult<void> update_postwell_drafts_with_legacy_principal(
    std::string_view folder, std::string_view owner, const Json& value,
    const std::optional<std::string>& expected_digest, std::string_view binding,
    const PostwellSourceCheck& source_check);

// What an import approves and under which conditions.
struct LegacyImport {
    std::optional<std::string> expected_digest; // the store content to approve (none: no store)
    std::optional<std::string> expected_owner;  // the store's owner, when the caller knows it
    bool allow_drafts = false;                  // approve a store that holds drafts
    std::optional<std::string> extra_digest;    // a further content to approve
};

// Records the store's current content as approved under `binding`. Writes only
// ".legacy-principal-v1", and nothing when the content is approved already.
PostwellStoreResult<void> import_legacy_postwell_drafts(std::string_view folder, std::string_view binding,
                                                        const LegacyImport& import,
                                                        const PostwellSourceCheck& source_check);

} // namespace selka

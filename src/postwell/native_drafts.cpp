/*
 * Finds the draft folder inside the mail source's folder and loads or saves the draft store there.
 * The store's owner is a digest made from the source's client id; when the source also gives an
 * owner binding, the legacy record must agree as well. Load and save both go through
 * open_native_drafts, which creates and checks the folder, and both end with another check that
 * the mail source is still current.
 */
#include "postwell/native_drafts.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "manor_client/digests.hpp"
#include "platform/json_full.hpp"
#include "platform/try.hpp"
#include "postwell/legacy_principal.hpp"
#include "postwell/postwell_message.hpp"
#include "postwell/postwell_request.hpp"

namespace selka {
namespace {

// This tag, the prefix below and the client id together determine the owner digest. Changing
// either constant gives a different owner, and existing stores would no longer match it.
constexpr std::string_view kPrincipalTag = "ORMIN.SELKA/postwell/v1";
constexpr std::string_view kOwnerPrefix = "LOCAL_GMAIL|";
constexpr std::size_t kStoreMembers = 4;
constexpr std::size_t kDigestDigits = 64;

tl::unexpected<std::string> fail(std::string_view code) {
    return tl::make_unexpected(std::string(code));
}

// The callable holds a reference to the source, so it must not outlive it; here it is passed only
// as an argument to the calls that use it.
PostwellSourceCheck source_check_of(const PostwellReadSource& source) {
    return [&source] { return source.check_mail_source_current(); };
}

// Makes the draft folder, owner-only, when the mail folder does not hold it yet; a
// concurrent maker's folder is taken as it is and judged by the storage check after.
PostwellStoreResult<void> ensure_drafts_folder(std::string_view mail_dir, const std::string& folder) {
    auto parent = open_custody_dir(mail_dir, false, CustodyMode::Private);
    if (!parent) return fail(kPostwellStorageCustody);
    struct stat info {};
    const std::string name(kNativeDraftsDirName);
    // Looks the name up relative to the opened mail folder and does not follow a link, so whatever
    // bears the name counts as present.
    if (::fstatat(parent->fd(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) return {};
    // Only a missing entry leads to creation; any other error leaves the state unknown and fails.
    if (errno != ENOENT) return fail(kPostwellStorageCustody);
    // The folder is made by its full path, not through the parent's descriptor, so the parent is
    // verified again afterwards.
    if (!open_custody_dir(folder, true, CustodyMode::Private) || !verify_custody_dir(*parent))
        return fail(kPostwellStorageCustody);
    return {};
}

// The owner-bound load's value must be a strict store in its form (its drafts are
// checked where they are used).
PostwellStoreResult<void> check_loaded_form(const LoadedPostwellDrafts& loaded) {
    if (!loaded.value) return {};
    const Json& store = loaded.value->get();
    const Json* generation = find_member(store, "generation");
    // Four members with all four names found excludes unknown ones. A missing store has already
    // passed above as a valid empty state.
    const bool formed = store.is_object() && store.size() == kStoreMembers && find_member(store, "schema") &&
                        find_member(store, "owner") && find_member(store, "drafts") && generation &&
                        is_prefixed_hex_member(*generation, "", kDigestDigits);
    if (!formed) return fail(kPostwellStoredDraftHeld);
    return {};
}

bool same_value(const std::optional<JsonBox>& a, const std::optional<JsonBox>& b) {
    // Two absent stores are equal; one absent and one present are not.
    if (!a || !b) return !a && !b;
    return json_equal(a->get(), b->get());
}

bool holds_drafts(const JsonBox& store) {
    const Json* drafts = find_member(store.get(), "drafts");
    return drafts != nullptr && drafts->is_array() && !drafts->empty();
}

} // namespace

std::string postwell_principal_digest(std::string_view text) {
    return tagged_sha256_hex(kPrincipalTag, text);
}

PostwellStoreResult<NativeDraftsLocation> open_native_drafts(const PostwellReadSource& source) {
    TRY(source.check_mail_source_current());
    const std::string mail_dir = source.mail_dir();
    std::string folder = mail_dir + "/" + std::string(kNativeDraftsDirName);
    TRY(ensure_drafts_folder(mail_dir, folder));
    // Runs after the creation step, so a folder just made and one found in place are judged alike.
    TRY(source.check_mail_storage_dir(folder));
    return NativeDraftsLocation{std::move(folder),
                                postwell_principal_digest(std::string(kOwnerPrefix) + source.client_id())};
}

PostwellStoreResult<LoadedPostwellDrafts> load_native_drafts(const PostwellReadSource& source) {
    TRY(source.check_mail_source_current());
    const NativeDraftsLocation location = TRY(open_native_drafts(source));
    LoadedPostwellDrafts loaded = TRY(load_postwell_drafts(location.folder, location.owner));
    TRY(check_loaded_form(loaded));
    // With a binding the folder is read a second time, through the legacy record. Both reads must
    // give the same value and digest, otherwise the approval would belong to other content than
    // the drafts returned.
    if (const auto binding = source.owner_binding()) {
        const LegacyLoadedDrafts legacy = TRY(
            load_postwell_drafts_with_legacy_principal(location.folder, *binding, source_check_of(source)));
        if (!same_value(loaded.value, legacy.value) || loaded.digest != legacy.digest)
            return fail(kPostwellStorageChanged);
        // A store without drafts loads even when it is not approved; one with drafts has to be
        // imported first.
        if (legacy.value && !legacy.approved && holds_drafts(*legacy.value))
            return fail(kPostwellLegacyImportRequired);
    }
    TRY(source.check_mail_source_current());
    return loaded;
}

PostwellStoreResult<void> save_native_drafts(const PostwellReadSource& source, const Json& value,
                                             const std::optional<std::string>& expected_digest) {
    TRY(source.check_mail_source_current());
    const NativeDraftsLocation location = TRY(open_native_drafts(source));
    // A bound store must be saved through the legacy update, which renews the record along with
    // the store. The plain update is given no binding, and content it wrote could be missing from
    // the approved list.
    if (const auto binding = source.owner_binding()) {
        TRY(update_postwell_drafts_with_legacy_principal(location.folder, location.owner, value,
                                                         expected_digest, *binding, source_check_of(source)));
    } else {
        TRY(update_postwell_drafts(location.folder, location.owner, value, expected_digest,
                                   source_check_of(source)));
    }
    // This check follows the write, so a failure here does not mean that the store was left
    // unchanged.
    return source.check_mail_source_current();
}

} // namespace selka

/*
 * Keeps one secret per target string, in the desktop keyring where it answers and otherwise in a
 * sealed file named after the target's hash. Reads ask the keyring first and turn to the file when
 * the keyring is unavailable or holds nothing for the target. A successful write clears the copy
 * in the other store, since a leftover could later be read in place of the new secret. Any keyring
 * failure other than Unavailable is returned as an error, so a keyring that answers but fails is
 * not papered over by the file.
 */
#include "manor_client/credential_vault.hpp"

#include <unistd.h>

#include "manor_client/custody.hpp"
#include "manor_client/sealed_store.hpp"
#include "platform/base64.hpp"
#include "platform/crypto.hpp"
#include "platform/hex.hpp"
#include "platform/json_full.hpp"
#include "platform/secret_service.hpp"

namespace selka {
namespace {

constexpr std::string_view kTargetAttribute = "target";
constexpr std::string_view kFileSchema = "SELKA_CREDENTIAL_FILE_V1";
constexpr std::string_view kFileSuffix = ".credential";
constexpr std::string_view kKeyringLabel = "Selka credential";

tl::unexpected<std::string> failure(std::string reason) {
    return tl::make_unexpected(std::move(reason));
}

// Reads, writes and removals all build their lookup key here, so a change to the schema or the
// attribute name would make items already stored impossible to find.
SecretKey key_for(std::string_view target) {
    return SecretKey{std::string(kCredentialSchema), {{std::string(kTargetAttribute), std::string(target)}}};
}

// Takes the item by mutable reference because the secret is moved out of it; the item's secret
// must not be used afterwards. Attributes besides the target are only counted: an item with the
// target and two more gives attribute_count 2, which is_plain then rejects.
CredentialRecord record_of(SecretItemFound& item) {
    CredentialRecord record;
    // Persistence here stands for where the item was found: the default collection counts as local
    // machine, any other collection as session.
    record.persist = item.in_default_collection ? kCredentialPersistLocalMachine : kCredentialPersistSession;
    for (const auto& [name, value] : item.attributes) {
        if (name == kTargetAttribute)
            record.target = value;
        else
            ++record.attribute_count;
    }
    record.blob = std::move(item.secret);
    return record;
}

bool is_plain(const CredentialRecord& record) {
    return record.attribute_count == 0 && record.persist == kCredentialPersistLocalMachine;
}

// ---- the owner-only files ----------------------------------------------------------

tl::expected<std::optional<DirCustody>, std::string> credentials_folder(bool create) {
    // Has three outcomes: an error, an empty optional when the folder does not exist and was not
    // to be created, or the open custody. Callers must test both layers before they use the
    // directory.
    auto local = local_app_data_dir();
    if (!local) return failure("no local data folder for credentials");
    auto dir = open_custody_dir(*local + std::string(kCredentialsDirSuffix), create, CustodyMode::Private);
    // Must come before the general error return below, or a user who has never stored a credential
    // file would get a failure instead of "nothing there".
    if (!dir && !create && dir.error().is(kCustodyMissing)) return std::nullopt;
    if (!dir) return failure("credentials folder: " + dir.error().text());
    return std::optional<DirCustody>(std::move(*dir));
}

// An empty optional means that the folder or the file is missing. A file that exists but cannot be
// unsealed, parsed or matched to the expected members is an error, so damage is not mistaken for
// absence.
tl::expected<std::optional<CredentialRecord>, std::string> read_file_record(std::string_view target) {
    auto dir = credentials_folder(false);
    if (!dir) return tl::make_unexpected(dir.error());
    if (!*dir) return std::nullopt;
    const std::string name = credential_file_name(target);
    auto exists = custody_file_exists(**dir, name);
    if (!exists) return failure("credential file: " + exists.error().text());
    if (!*exists) return std::nullopt;
    auto payload = read_private_store(**dir, name);
    if (!payload) return failure("credential file: " + payload.error().text());
    auto value = read_json({reinterpret_cast<const char*>(payload->data()), payload->size()});
    if (!value || !value->is_object()) return failure("credential file is malformed");
    const std::string* schema = string_member(*value, "schema");
    const std::string* stored_target = string_member(*value, "target");
    // Points into the parsed value rather than at a copy, so that the encoded secret can be wiped
    // where it lies once it is decoded.
    std::string* blob_text = nullptr;
    if (auto found = value->find("blob"); found != value->end() && found->is_string())
        blob_text = &found->get_ref<std::string&>();
    auto type = non_negative_integer(member_or_null(*value, "type"));
    auto persist = non_negative_integer(member_or_null(*value, "persist"));
    auto attributes = non_negative_integer(member_or_null(*value, "attribute_count"));
    // Six members are required by name, so a size of exactly 6 also rules out extras. The range
    // checks must precede the casts below: an attribute_count of 4294967296 would otherwise narrow
    // to 0 and pass for a plain record.
    if (schema == nullptr || *schema != kFileSchema || stored_target == nullptr || blob_text == nullptr ||
        !type || !persist || !attributes || value->size() != 6 || *type > UINT32_MAX ||
        *persist > UINT32_MAX || *attributes > UINT32_MAX)
        return failure("credential file is malformed");
    auto blob = base64_decode(*blob_text);
    // Wiped before the decode result is examined, so text that fails to decode is cleared as well.
    wipe_text_storage(*blob_text);
    if (!blob) return failure("credential file is malformed");
    CredentialRecord record{static_cast<std::uint32_t>(*type), static_cast<std::uint32_t>(*persist),
                            static_cast<std::uint32_t>(*attributes), *stored_target,
                            SecureBytes(std::move(*blob))};
    return std::optional<CredentialRecord>(std::move(record));
}

// Writes the same six members that read_file_record demands; a member added or renamed on one side
// alone makes the files unreadable. The fixed persist and attribute_count values yield a record
// that is_plain accepts.
tl::expected<void, std::string> write_file_record(std::string_view target,
                                                  std::span<const std::uint8_t> blob) {
    auto dir = credentials_folder(true);
    if (!dir) return tl::make_unexpected(dir.error());
    Json value = Json::object();
    value["schema"] = std::string(kFileSchema);
    value["type"] = kCredentialTypeGeneric;
    value["persist"] = kCredentialPersistLocalMachine;
    value["attribute_count"] = 0;
    value["target"] = std::string(target);
    value["blob"] = base64_encode(blob);
    std::string text = write_sorted_compact(value);
    // The JSON value and the serialised text each hold the encoded secret, so each is wiped as
    // soon as it is no longer needed, the text even when the write failed.
    wipe_text_storage(value["blob"].get_ref<std::string&>());
    auto written = write_private_store(
        **dir, credential_file_name(target),
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    wipe_text_storage(text);
    if (!written) return failure("credential file: " + written.error().display());
    return {};
}

// Returns false when there was nothing to remove, which callers treat as success, and true only
// after a file was unlinked.
tl::expected<bool, std::string> remove_file_record(std::string_view target) {
    auto dir = credentials_folder(false);
    if (!dir) return tl::make_unexpected(dir.error());
    if (!*dir) return false;
    const std::string name = credential_file_name(target);
    auto exists = custody_file_exists(**dir, name);
    if (!exists) return failure("credential file: " + exists.error().text());
    if (!*exists) return false;
    // The unlink works relative to the held descriptor, so the custody is verified once more just
    // before it; if the path now leads to another directory, nothing is deleted.
    if (!verify_custody_dir(**dir) || ::unlinkat((*dir)->fd(), name.c_str(), 0) != 0)
        return failure("credential file could not be removed");
    return true;
}

// ---- the keyring first, the files where it does not answer ----------------------------

class SystemCredentialVault final : public CredentialVault {
public:
    tl::expected<std::optional<CredentialRecord>, std::string> read(std::string_view target) override {
        auto items = secret_find_items(key_for(target));
        if (!items) {
            if (items.error().kind != SecretServiceError::Kind::Unavailable)
                return failure("keyring: " + items.error().message);
            return read_file_record(target);
        }
        // An answering keyring without a match is not the last word: the secret may have gone to a
        // file while the keyring was unavailable.
        if (items->empty()) return read_file_record(target);
        // Several items under one target: the one a caller must refuse is the answer.
        std::size_t chosen = 0;
        // With three items of which the second lies outside the default collection, index 1 is
        // returned; when all are plain, index 0 stays chosen.
        std::vector<CredentialRecord> records;
        for (auto& item : *items)
            records.push_back(record_of(item));
        for (std::size_t i = 0; i < records.size(); ++i)
            if (!is_plain(records[i])) {
                chosen = i;
                break;
            }
        return std::optional<CredentialRecord>(std::move(records[chosen]));
    }

    tl::expected<void, std::string> write(std::string_view target,
                                          std::span<const std::uint8_t> blob) override {
        if (blob.empty() || blob.size() > kCredentialBlobMax) return failure("credential blob size refused");
        auto stored = secret_store_bytes(key_for(target), kKeyringLabel, blob);
        if (stored) {
            // Reads fall back to the file when the keyring is unavailable, so an older file left
            // here could bring back the previous secret. A failed removal is therefore reported,
            // although the keyring already holds the new blob.
            if (auto removed = remove_file_record(target); !removed)
                return tl::make_unexpected(removed.error());
            return {};
        }
        if (stored.error().kind != SecretServiceError::Kind::Unavailable)
            return failure("keyring: " + stored.error().message);
        // The file is written before the keyring items are removed, so a failed write does not
        // cost the caller an older item. The removal matters because reads prefer the keyring,
        // where an old item would hide the new file. Unavailable is accepted there, as the store
        // call has just given that answer.
        if (auto written = write_file_record(target, blob); !written) return written;
        auto removed = secret_remove_default_items(key_for(target));
        if (!removed && removed.error().kind != SecretServiceError::Kind::Unavailable)
            return failure("keyring: " + removed.error().message);
        return {};
    }

    // Clears both stores and returns true if either held something. A keyring failure other than
    // Unavailable ends the call before the file is touched.
    tl::expected<bool, std::string> remove(std::string_view target) override {
        bool was_there = false;
        auto removed = secret_remove_default_items(key_for(target));
        if (removed)
            was_there = *removed > 0;
        else if (removed.error().kind != SecretServiceError::Kind::Unavailable)
            return failure("keyring: " + removed.error().message);
        auto file = remove_file_record(target);
        if (!file) return tl::make_unexpected(file.error());
        return was_there || *file;
    }

    // As `write` chooses: a keyring that answers with an open default collection takes
    // the record; only where none does (Unavailable) does a file. A keyring that answers
    // and fails refuses the write rather than falling back, so it counts as the keyring.
    CredentialStore store_in_use() override {
        auto open = secret_default_collection_open();
        if (!open && open.error().kind == SecretServiceError::Kind::Unavailable)
            return CredentialStore::OwnerFiles;
        return CredentialStore::Keyring;
    }
};

} // namespace

// The hash gives a name of fixed length, 64 hex digits plus 11 for the suffix, so a target of any
// length or with characters such as "/" still yields an allowed basename of 75 bytes.
std::string credential_file_name(std::string_view target) {
    return hex_lower(sha256(target)) + std::string(kFileSuffix);
}

// The vault has no fields of its own, so separate instances work on the same keyring and files.
std::shared_ptr<CredentialVault> system_credential_vault() {
    return std::make_shared<SystemCredentialVault>();
}

} // namespace selka

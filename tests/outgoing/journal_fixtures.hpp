#pragma once

// Journal records for the engine's tests, its crash probe and its benchmark: a valid
// PREPARED record of any operation id and creation time, and a private journal folder.

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "outgoing/journal_record.hpp"
#include "outgoing/outgoing_mime.hpp"
#include "outgoing_fixtures.hpp"

namespace selka::test {

inline std::string operation_id_of(unsigned long n) {
    char id[33];
    std::snprintf(id, sizeof id, "%032lx", n);
    return id;
}

// A PREPARED record of a new message with `blobs` attachments of `blob_bytes` each.
inline outgoing::Record prepared_record(const std::string& owner, const std::string& operation_id,
                                        std::uint64_t created_at, std::size_t blobs = 0,
                                        std::size_t blob_bytes = 0) {
    const outgoing::AccountData account = sample_account();
    outgoing::DraftInput draft = compose_draft({"bob@example.com"}, "Hello " + operation_id, "Hi Bob\r\n");
    std::vector<outgoing::BlobData> candidates;
    for (std::size_t i = 0; i < blobs; ++i) {
        const std::string id = "blob-" + std::to_string(i);
        candidates.push_back(sample_blob(account, id, "file" + std::to_string(i) + ".bin",
                                         "application/octet-stream",
                                         std::string(blob_bytes, static_cast<char>('a' + i))));
        draft.blob_ids.push_back(id);
    }
    auto frozen = outgoing::build_outgoing_mime(account, std::nullopt, std::move(draft), candidates,
                                                outgoing::kRecheckAttachmentLimits, operation_id, created_at);
    if (!frozen) throw std::runtime_error("fixture message refused: " + frozen.error());
    outgoing::Record record;
    record.owner = owner;
    record.frozen = std::move(*frozen);
    record.session = std::string(32, '1');
    record.nonce = std::string(32, '2');
    record.window = "window-1";
    record.expires_at = created_at + outgoing::kConfirmationWindowSeconds;
    return record;
}

inline void make_private_folder(const std::filesystem::path& path) {
    std::filesystem::create_directory(path);
    std::filesystem::permissions(path, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
}

} // namespace selka::test

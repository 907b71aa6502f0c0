#pragma once

// What the reply draft tests and their probe program share: valid draft records of any
// size, the store values the draft actions write, and a mail read's source whose check
// counts its calls, can fail at the k-th and lets a test act at each one.

#include <fcntl.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "mail/gmail_context.hpp"
#include "manor_client/custody.hpp"
#include "manor_client/digests.hpp"
#include "platform/json_full.hpp"
#include "postwell/native_drafts.hpp"
#include "postwell/postwell_message.hpp"

namespace selka::test {

// A reply draft that passes the stored draft check: the `serial`-th message of one
// account, with a text of `text_chars` characters (1 to 16,384).
inline Json reply_draft(std::size_t serial, std::size_t text_chars = 32) {
    const std::string provider_id = "18c2f0a1b2c3d4e5-" + std::to_string(serial);
    const std::string account = "owner@example.com";
    const auto identity = postwell_message_identity(account, provider_id);
    std::string text;
    for (std::size_t i = 0; text.size() < text_chars; ++i)
        text.push_back(static_cast<char>('a' + (serial + i) % 26));
    return Json{{"account_id", account},
                {"account_address", account},
                {"connected_at", 1'700'000'000},
                {"provider_message_id", provider_id},
                {"thread_id", "18c2f0a1b2c3d4e0"},
                {"sender", "Ada <ada@example.com>"},
                {"received_at", "Mon, 4 Mar 2024 09:00:00 +0000"},
                {"subject", "Re: invoice " + std::to_string(serial)},
                {"text", text},
                {"recipient", "ada@example.com"},
                {"message_id_header", "<abc@mail.example.com>"},
                {"references", "<abc@mail.example.com>"},
                {"content_kind", "GMAIL_FULL_TEXT"},
                {"body_available", true},
                {"state", "UNSENT"},
                {"delivery_available", false},
                {"send_default", "OWNER_REVIEW_REQUIRED"},
                {"generation", std::string(64, '1')},
                {"source_revision", std::string(64, '2')},
                {"body_sha256", std::string(64, '3')},
                {"id", identity.id},
                {"projection_sha256", identity.digest},
                {"source_ref", identity.source_ref}};
}

// What the draft actions hand to a save: {generation, drafts}.
inline Json drafts_value(const std::vector<Json>& drafts, char generation_digit = 'a') {
    return Json{{"generation", std::string(64, generation_digit)}, {"drafts", drafts}};
}

// A mail read's source over a mail folder. Its check counts its calls, runs `on_check`
// with the call's number, and answers `failure` at call `fail_at` (0: never).
class FakeReadSource : public PostwellReadSource {
public:
    FakeReadSource(std::string mail_dir, std::string client_id, std::optional<std::string> binding)
        : mail_dir_(std::move(mail_dir)), client_id_(std::move(client_id)), binding_(std::move(binding)) {}

    std::string client_id() const override { return client_id_; }
    std::string mail_dir() const override { return mail_dir_; }
    std::optional<std::string> owner_binding() const override { return binding_; }

    tl::expected<void, std::string> check_mail_source_current() const override {
        ++calls;
        if (on_check) on_check(calls);
        if (calls == fail_at) return tl::make_unexpected(failure);
        return {};
    }

    tl::expected<void, std::string> check_mail_storage_dir(std::string_view folder) const override {
        auto dir = open_custody_dir(folder, false, CustodyMode::Private);
        if (!dir || !verify_custody_dir(*dir))
            return tl::make_unexpected(std::string(kGmailStorageNeedsReview));
        return {};
    }

    // The bridge's hand-over: once, for the request it was made for, with the source
    // check above; `scope` is what it hands.
    tl::expected<MailReadScope, std::string> check_mail_request_scope(const Json& request) override {
        if (used) return tl::make_unexpected(std::string("POSTWELL_LOCAL_GMAIL_SNAPSHOT_USED"));
        used = true;
        if (made_for && !json_equal(*made_for, request))
            return tl::make_unexpected(std::string("POSTWELL_LOCAL_GMAIL_REQUEST_CHANGED"));
        if (auto current = check_mail_source_current(); !current) return tl::make_unexpected(current.error());
        return scope;
    }

    std::string folder() const { return mail_dir_ + "/" + std::string(kNativeDraftsDirName); }
    std::string owner() const { return postwell_principal_digest("LOCAL_GMAIL|" + client_id_); }

    mutable int calls = 0;
    int fail_at = 0;
    std::string failure = "POSTWELL_LOCAL_GMAIL_SOURCE_CHANGED";
    std::function<void(int call)> on_check;
    MailReadScope scope;
    std::optional<Json> made_for; // none: any request
    bool used = false;

private:
    std::string mail_dir_;
    std::string client_id_;
    std::optional<std::string> binding_;
};

// Puts `bytes` at `path` as another writer would: an owner-only file renamed into place.
inline void write_private(const std::filesystem::path& path, const std::string& bytes) {
    const std::filesystem::path temp = path.string() + ".intruder";
    {
        std::FILE* file = std::fopen(temp.c_str(), "wb");
        if (file == nullptr) throw std::runtime_error("cannot write " + temp.string());
        std::fwrite(bytes.data(), 1, bytes.size(), file);
        std::fclose(file);
    }
    std::filesystem::permissions(temp,
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    std::filesystem::rename(temp, path);
}

// The bytes a save of `value` writes for `owner`.
inline std::string store_bytes(const Json& value, std::string_view owner) {
    return write_postwell_draft_store(value, owner, kPostwellStorageCustody).value();
}

} // namespace selka::test

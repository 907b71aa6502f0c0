/*
 * Checks that a built message stays bound to everything it was made from once it has been stored
 * as text. build_outgoing_mime turns account, context, draft and blobs into a FrozenData, which is
 * written as JSON, read back and passed to freeze_outgoing_message for the recheck. The tests edit
 * the stored text between those steps and expect either the reader or the recheck to refuse it.
 * Others cover the digest over the preview, the two sets of attachment limits, and the array form
 * of the same data.
 */
#include "outgoing/frozen_message.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "outgoing/outgoing_mime.hpp"
#include "outgoing/outgoing_readers.hpp"
#include "outgoing_fixtures.hpp"
#include "platform/json_full.hpp"

namespace selka::outgoing {
namespace {

using test::compose_draft;
using test::kOperationId;
using test::sample_account;
using test::sample_blob;
using test::sample_context;

// Builds a message with two attachments, listed in the draft in the same order as the blobs are
// given. The fixed operation id and time let the tests compare exact text. The second blob is
// `second_blob_bytes` times the letter b, 3 by default.
FrozenData two_blob_message(std::size_t second_blob_bytes = 3) {
    const AccountData account = sample_account();
    DraftInput draft = compose_draft({"ann@example.org"}, "Two files", "Both attached.");
    draft.blob_ids = {"blob-a", "blob-b"};
    const std::vector<BlobData> blobs = {sample_blob(account, "blob-a", "a.txt", "text/plain", "first"),
                                         sample_blob(account, "blob-b", "b.bin", "application/octet-stream",
                                                     std::string(second_blob_bytes, 'b'))};
    // Built with the recheck limits, which admit larger attachments than the prepare limits do, as
    // the 6 MiB test below shows.
    auto frozen = build_outgoing_mime(account, std::nullopt, draft, blobs, kRecheckAttachmentLimits,
                                      kOperationId, 1'700'000'000);
    EXPECT_TRUE(frozen.has_value()) << (frozen ? "" : frozen.error());
    return *frozen;
}

// The stored form of a message. Tests compare these texts to decide whether two messages are equal
// in every written member.
std::string text_of(const FrozenData& frozen) {
    std::string text;
    write_frozen_data_json(frozen, text);
    return text;
}

// The preview digest must be reproducible from the message's own members, and the bound text must
// have a fixed layout, since a change to either would stop stored messages from matching their
// digest.
TEST(FrozenMessage, CompletesWithThePreviewBinding) {
    const FrozenData frozen = two_blob_message();
    EXPECT_EQ(frozen.blobs.size(), 2u);
    EXPECT_EQ(frozen.preview.attachments[1].size, 3u);
    EXPECT_EQ(frozen.preview_sha256,
              sha256_hex(write_preview_binding(frozen.operation_id, frozen.created_at, frozen.account,
                                               frozen.context, frozen.preview, frozen.mime)));
    // Passing std::nullopt gives the text for a message without a context, the normal state of a
    // COMPOSE, so that the exact beginning can be spelled out below.
    const std::string binding = write_preview_binding(frozen.operation_id, frozen.created_at, frozen.account,
                                                      std::nullopt, frozen.preview, frozen.mime);
    std::string account_text;
    write_account_data_json(frozen.account, account_text);
    // The binding is a JSON array: a fixed tag, the operation id, the time as a number, the
    // account's own JSON, null for the absent context, and then the preview object.
    EXPECT_TRUE(
        binding.starts_with(R"(["SELKA_OUTGOING_PREVIEW_V1","0123456789abcdef0123456789abcdef",1700000000,)" +
                            account_text + ",null,{"));
    // The last element is the digest of the MIME text and not the text itself, so any change to
    // the message still changes the binding.
    EXPECT_TRUE(binding.ends_with(",\"" + sha256_hex(frozen.mime) + "\"]"));
    const std::string text = text_of(frozen);
    // An absent context is written as an explicit null, although the reader also accepts a text
    // without that member.
    EXPECT_NE(text.find(R"(,"context":null,"draft":)"), std::string::npos);
    // Searches for the four characters backslash, r, backslash, n: the line ends of the MIME text
    // must appear escaped inside the JSON string.
    EXPECT_NE(text.find("\\r\\n"), std::string::npos);
}

// The caller may offer more blobs than the draft names. Here blob-a and blob-b are offered but the
// draft lists just blob-b, so one blob is kept; blob-a must not end up in the stored message.
TEST(FrozenMessage, UnlistedCandidatesAreNotKept) {
    const AccountData account = sample_account();
    DraftInput draft = compose_draft({"ann@example.org"}, "One", "One attached.");
    draft.blob_ids = {"blob-b"};
    const std::vector<BlobData> blobs = {sample_blob(account, "blob-a", "a.txt", "text/plain", "x"),
                                         sample_blob(account, "blob-b", "b.txt", "text/plain", "y")};
    auto frozen =
        build_outgoing_mime(account, std::nullopt, draft, blobs, kPrepareAttachmentLimits, kOperationId, 0);
    ASSERT_TRUE(frozen.has_value());
    ASSERT_EQ(frozen->blobs.size(), 1u);
    EXPECT_EQ(frozen->blobs[0].id, "blob-b");
}

TEST(FrozenMessage, RecheckOfStoredText) {
    const std::string stored = text_of(two_blob_message());
    // Runs both stages and marks errors of the first with "read: ", so the table can tell a text
    // that could not be read from a message that was read but failed the recheck.
    auto reread = [](std::string text) -> tl::expected<void, OutgoingError> {
        auto frozen = deserialize_frozen_data_text(text);
        if (!frozen) return tl::make_unexpected("read: " + frozen.error());
        return freeze_outgoing_message(*frozen);
    };
    // Edits the raw text, for changes that a parsed value cannot express, such as the same member
    // twice or 1.0 in place of a whole number.
    auto replace_first = [](std::string text, std::string_view from, std::string_view to) {
        const auto at = text.find(from);
        // Without this check an edit that found nothing would leave the text valid, and the case
        // would fail later with a misleading result.
        EXPECT_NE(at, std::string::npos) << from;
        if (at != std::string::npos) text.replace(at, from.size(), to);
        return text;
    };
    Json value = *read_json(stored);
    // Edits a copy of the parsed message, so the cases do not affect each other. Writing it in
    // another layout is harmless in itself, as the case with an empty change proves.
    auto with = [&](const std::function<void(Json&)>& change) {
        Json copy = value;
        change(copy);
        return write_pretty(copy); // reordered members and spaces
    };
    struct Case {
        std::string name;
        std::string text;
        std::string expected; // empty: passes
    };
    // Changes of layout pass; changes of content do not, even a single character in the MIME text,
    // the subject or the digest. More specific faults keep their own codes, such as a context on a
    // COMPOSE or a blob whose bytes no longer match. The cases marked "read" fail before any
    // recheck takes place.
    const std::vector<Case> cases = {
        {"as written", stored, ""},
        {"members reordered, with spaces", with([](Json&) {}), ""},
        {"no context member", with([](Json& v) { v.erase("context"); }), ""},
        {"blobs reversed", with([](Json& v) { std::swap(v["blobs"][0], v["blobs"][1]); }),
         "CORRUPT_FROZEN_MESSAGE"},
        {"extra blob", with([](Json& v) {
             // A copy of a valid blob under a new id, so the sole fault is that the draft does not
             // list it.
             Json extra = v["blobs"][0];
             extra["id"] = "blob-c";
             v["blobs"].push_back(extra);
         }),
         "CORRUPT_FROZEN_MESSAGE"},
        {"one mime character", replace_first(stored, "Subject: ", "Subject:_"), "CORRUPT_FROZEN_MESSAGE"},
        {"one subject character", with([](Json& v) { v["preview"]["subject"] = "Two filez"; }),
         "CORRUPT_FROZEN_MESSAGE"},
        {"one digest character", with([](Json& v) {
             std::string digest = v["preview_sha256"];
             // Swaps the first digit for a different one whatever it was: 0 becomes 1, anything
             // else becomes 0.
             digest[0] = digest[0] == '0' ? '1' : '0';
             v["preview_sha256"] = digest;
         }),
         "CORRUPT_FROZEN_MESSAGE"},
        {"compose with a context", with([](Json& v) {
             std::string text;
             write_context_data_json(sample_context(sample_account()), text);
             v["context"] = *read_json(text);
         }),
         "CONTEXT_REQUIRED_OR_UNEXPECTED"},
        {"created_at of year 10000", with([](Json& v) { v["created_at"] = 253'402'300'800ull; }),
         "INVALID_OPERATION"},
        {"17 stored blobs", with([](Json& v) {
             // The message already holds two blobs, so 15 more make 17, which is refused for the
             // count. Each copy gets its own id, so that no two are alike in that respect.
             for (int i = 0; i < 15; ++i) {
                 Json extra = v["blobs"][0];
                 extra["id"] = "blob-x" + std::to_string(i);
                 v["blobs"].push_back(extra);
             }
         }),
         "ATTACHMENT_LIMIT"},
        {"blob bytes no longer match", with([](Json& v) { v["blobs"][0]["bytes"] = "YWJj"; }),
         "INVALID_NATIVE_BLOB"},
        {"created_at 1.0", replace_first(stored, "1700000000", "1.0"), "read"},
        {"created_at -1", replace_first(stored, "1700000000", "-1"), "read"},
        {"unknown member", with([](Json& v) { v["extra"] = 1; }), "read"},
        {"duplicate member", replace_first(stored, "{\"account\":", "{\"mime\":\"\",\"account\":"), "read"},
    };
    for (const Case& c : cases) {
        auto result = reread(c.text);
        if (c.expected.empty()) {
            EXPECT_TRUE(result.has_value()) << c.name << ": " << (result ? "" : result.error());
            continue;
        }
        ASSERT_FALSE(result.has_value()) << c.name;
        // For reading errors just the prefix is compared, as the rest is the reader's own wording;
        // recheck codes must match exactly.
        if (c.expected == "read")
            EXPECT_TRUE(result.error().starts_with("read: ")) << c.name << ": " << result.error();
        else
            EXPECT_EQ(result.error(), c.expected) << c.name;
    }
}

// The same data may also come as an array without names, where position alone decides which field
// a value fills.
TEST(FrozenMessage, ArrayFormAndFieldNames) {
    const FrozenData frozen = two_blob_message();
    Json value = *read_json(text_of(frozen));
    Json array = Json::array();
    // This order is part of the format: the nine names must stand as the reader expects them, or
    // values land in the wrong fields.
    for (std::string_view name : {"account", "context", "draft", "blobs", "operation_id", "created_at",
                                  "preview", "mime", "preview_sha256"})
        array.push_back(value[std::string(name)]);
    auto read = deserialize_frozen_data(array);
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(text_of(*read), text_of(frozen));
    // Drops the last value, leaving eight; the error must state that nine were expected.
    array.erase(array.size() - 1);
    EXPECT_NE(deserialize_frozen_data(array).error().find("struct FrozenData with 9 elements"),
              std::string::npos);
    // Field numbers start at 0, so the ninth name has number 8. An unknown name is answered with
    // an error that lists the known ones.
    EXPECT_EQ(*visit_frozen_data_field("preview_sha256"), 8u);
    EXPECT_NE(visit_frozen_data_field("other").error().find("`preview_sha256`"), std::string::npos);
}

TEST(FrozenMessage, RecheckAdmitsWhatPrepareRefusesUpTo8MiB) {
    // 6 * 1024 * 1024 = 6,291,456 bytes, a size between the two limits: too large to prepare,
    // small enough for the recheck.
    const std::size_t six_mib = 6 * 1024 * 1024;
    const AccountData account = sample_account();
    DraftInput draft = compose_draft({"ann@example.org"}, "Big", "Large file.");
    draft.blob_ids = {"big"};
    const std::vector<BlobData> blobs = {
        sample_blob(account, "big", "big.bin", "application/octet-stream", std::string(six_mib, 'z'))};
    EXPECT_EQ(
        build_outgoing_mime(account, std::nullopt, draft, blobs, kPrepareAttachmentLimits, kOperationId, 0)
            .error(),
        "ATTACHMENT_LIMIT_OR_SCOPE");
    // Same inputs as the refused call, with just the limits changed, so the different outcome can
    // come from nothing else.
    auto frozen =
        build_outgoing_mime(account, std::nullopt, draft, blobs, kRecheckAttachmentLimits, kOperationId, 0);
    ASSERT_TRUE(frozen.has_value());
    auto read = deserialize_frozen_data_text(text_of(*frozen));
    ASSERT_TRUE(read.has_value());
    // The recheck takes no limits as an argument, so this shows that it admits by itself a message
    // larger than prepare would allow.
    EXPECT_TRUE(freeze_outgoing_message(*read).has_value());
}

TEST(FrozenMessage, ReplyAndForwardPassTheRecheck) {
    const AccountData account = sample_account();
    // Both kinds carry a context, unlike the COMPOSE messages above, so this covers a stored
    // context being read back and accepted.
    for (Kind kind : {Kind::REPLY, Kind::FORWARD}) {
        DraftInput draft{kind, {"ann@example.org"}, {}, {}, "Re: Plan", "Agreed.", {}};
        auto frozen = build_outgoing_mime(account, sample_context(account), draft, {},
                                          kPrepareAttachmentLimits, kOperationId, 42);
        ASSERT_TRUE(frozen.has_value());
        auto read = deserialize_frozen_data_text(text_of(*frozen));
        ASSERT_TRUE(read.has_value()) << read.error();
        EXPECT_TRUE(freeze_outgoing_message(*read).has_value());
        // Compared after the recheck, so it shows that neither the reading nor the recheck altered
        // the message.
        EXPECT_EQ(text_of(*read), text_of(*frozen));
    }
}

} // namespace
} // namespace selka::outgoing

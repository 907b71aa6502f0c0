/*
 * Checks the outgoing mail builder by comparing generated messages with stored files, hand-written
 * header lines and expected error codes. Tests that need a whole message mostly go through one
 * helper, which calls build_outgoing_mime with fixed limits and a fixed operation id, so the
 * output depends only on the account, context, draft, blobs and time passed in. The refusal table
 * calls the builder directly, because it varies those fixed inputs too. Further tests call the
 * header, date and base64 writers on their own, at the exact lengths where their output changes
 * shape.
 */
#include "outgoing/outgoing_mime.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "outgoing_fixtures.hpp"
#include "platform/base64.hpp"
#include "selka_tree_paths.hpp"
#include "support/files.hpp"

namespace selka::outgoing {
namespace {

using test::compose_draft;
using test::kOperationId;
using test::sample_account;
using test::sample_blob;
using test::sample_context;

// Golden files are both compared from here and rewritten here, so regenerating them changes what
// later runs compare against.
const std::filesystem::path kGoldenDir = SELKA_OUTGOING_GOLDEN_DIR;

// Builds a message that is expected to succeed and returns its raw text. The default time of 0
// gives the 1970 date that the worked examples spell out.
std::string build_text(const AccountData& account, const std::optional<ContextData>& context,
                       DraftInput draft, const std::vector<BlobData>& blobs = {},
                       std::uint64_t created_at = 0) {
    auto frozen = build_outgoing_mime(account, context, std::move(draft), blobs, kPrepareAttachmentLimits,
                                      kOperationId, created_at);
    // EXPECT rather than ASSERT, because a fatal googletest assertion can only be used in a
    // function returning void. After a refusal the error text is reported, the test goes on and
    // the caller gets an empty string.
    EXPECT_TRUE(frozen.has_value()) << (frozen ? "" : frozen.error());
    return frozen ? frozen->mime : std::string();
}

// Ends every item with CR LF, the last one included. An empty item therefore becomes the blank
// line that separates headers from a body.
std::string lines(std::initializer_list<std::string_view> items) {
    std::string text;
    for (std::string_view item : items) {
        text += item;
        text += "\r\n";
    }
    return text;
}

// The golden messages: the worked examples and the forms most likely to drift.
struct GoldenCase {
    // Also the stem of the golden file: "forward" is compared with forward.eml. Renaming a case
    // means renaming its file.
    std::string name;
    std::function<std::string()> build;
};

// The builders run only after this function has returned, so they capture the account and context
// by value. Capturing by reference would leave them pointing at dead locals.
std::vector<GoldenCase> golden_cases() {
    const AccountData account = sample_account();
    const ContextData context = sample_context(account);
    return {
        {"compose_hello",
         [=] {
             return build_text(account, std::nullopt,
                               compose_draft({"ann@example.org"}, "Hello", "Hi there"));
         }},
        {"reply_plan",
         [=] {
             DraftInput draft{Kind::REPLY, {"ann@example.org"}, {}, {}, "Re: Plan", "Agreed.", {}};
             return build_text(account, context, draft);
         }},
        {"attachment_notes",
         [=] {
             DraftInput draft = compose_draft({"ann@example.org"}, "Notes", "See attached.");
             draft.blob_ids = {"blob-1"};
             return build_text(account, std::nullopt, draft,
                               {sample_blob(account, "blob-1", "notes.txt", "text/plain", "abc")});
         }},
        {"long_subject",
         [=] {
             // The subject has non-ASCII letters and is longer than one encoded word holds, so
             // this case covers both the encoding and the folded second line.
             return build_text(
                 account, std::nullopt,
                 compose_draft({"ann@example.org"},
                               "Grüße aus der Werkstatt – Angebot für die nächste Woche und mehr Text",
                               "Hallo"));
         }},
        {"filename_groesse",
         [=] {
             // A file name outside ASCII takes the percent-encoded filename* form, unlike
             // notes.txt above, which stays a plain quoted name.
             DraftInput draft = compose_draft({"ann@example.org"}, "Größe", "Anbei.");
             draft.blob_ids = {"blob-g"};
             return build_text(
                 account, std::nullopt, draft,
                 {sample_blob(account, "blob-g", "Größe 1.pdf", "application/pdf", "%PDF-1.4\n")});
         }},
        {"reply_folded_references",
         [=] {
             // A capture by value is const inside the lambda, so the references are replaced in a
             // local copy. Three long ids cannot share one 78-byte line, which forces the
             // References header to fold. The time passed below is 29 February 2000, a leap day.
             ContextData folded = context;
             folded.references = {"<first-reference-in-a-long-chain@mail.example.org>",
                                  "<second-reference-in-a-long-chain@mail.example.org>",
                                  "<third-reference-in-a-long-chain@mail.example.org>"};
             DraftInput draft{Kind::REPLY, {"ann@example.org"},      {}, {},
                              "Re: Plan",  "Agreed, see below.\r\n", {}};
             return build_text(account, folded, draft, {}, 951'782'400);
         }},
        {"forward",
         [=] {
             DraftInput draft{
                 Kind::FORWARD, {"bob@example.net"}, {"carol@example.net"}, {}, "Fwd: Plan", "For you.", {}};
             return build_text(account, context, draft, {}, 1'700'000'000);
         }},
        {"bcc_only",
         [=] {
             // With To and Cc both empty, this message depends on Bcc alone to satisfy the rule
             // that a draft needs a recipient.
             DraftInput draft{Kind::COMPOSE, {}, {}, {"hidden@example.net"}, "Quiet", "Only you.", {}};
             return build_text(account, std::nullopt, draft);
         }},
    };
}

TEST(OutgoingMime, GoldenMessagesMatchByteForByte) {
    // Only the presence of the variable counts; an empty value also switches to writing. In that
    // mode the files are replaced and nothing is compared, so a pass says nothing about the
    // output.
    const bool write = std::getenv("SELKA_WRITE_OUTGOING_GOLDEN") != nullptr;
    for (const GoldenCase& golden : golden_cases()) {
        const std::string text = golden.build();
        const auto path = kGoldenDir / (golden.name + ".eml");
        if (write) {
            // Binary mode keeps the CR LF pairs exactly as built; text mode could translate line
            // ends on some platforms and break the byte comparison.
            std::ofstream(path, std::ios::binary) << text;
            continue;
        }
        EXPECT_EQ(test::read_file(path), text) << golden.name;
    }
}

TEST(OutgoingMime, WorkedExamplesHaveTheirLines) {
    const AccountData account = sample_account();
    const std::string head =
        lines({"From: owner@example.com", "To: ann@example.org", "Date: Thu, 01 Jan 1970 00:00:00 +0000",
               "Message-ID: <0123456789abcdef0123456789abcdef@outgoing.selka.invalid>"});
    EXPECT_EQ(build_text(account, std::nullopt, compose_draft({"ann@example.org"}, "Hello", "Hi there")),
              head + lines({"Subject: =?UTF-8?B?SGVsbG8=?=", "MIME-Version: 1.0",
                            "Content-Type: text/plain; charset=UTF-8", "Content-Transfer-Encoding: base64",
                            "", "SGkgdGhlcmU="}));

    DraftInput reply{Kind::REPLY, {"ann@example.org"}, {}, {}, "Re: Plan", "Agreed.", {}};
    // The context lists plan-1 and plan-2 or already ends in plan-3; either way the source id
    // closes the list. With three 20-byte ids the line is 12 + 3 * 20 + 2 = 74 bytes, just short
    // of folding.
    EXPECT_EQ(build_text(account, sample_context(account), reply),
              head + lines({"Subject: =?UTF-8?B?UmU6IFBsYW4=?=", "In-Reply-To: <plan-3@example.org>",
                            "References: <plan-1@example.org> <plan-2@example.org> <plan-3@example.org>",
                            "MIME-Version: 1.0", "Content-Type: text/plain; charset=UTF-8",
                            "Content-Transfer-Encoding: base64", "", "QWdyZWVkLg=="}));

    DraftInput notes = compose_draft({"ann@example.org"}, "Notes", "See attached.");
    notes.blob_ids = {"blob-1"};
    // The delimiter line is two dashes followed by the boundary value from the Content-Type
    // header, and the closing one adds two more dashes at its end. The boundary carries the same
    // 32 hex digits as the Message-ID.
    const std::string boundary = "--selka_0123456789abcdef0123456789abcdef";
    EXPECT_EQ(
        build_text(account, std::nullopt, notes,
                   {sample_blob(account, "blob-1", "notes.txt", "text/plain", "abc")}),
        head + lines({"Subject: =?UTF-8?B?Tm90ZXM=?=", "MIME-Version: 1.0",
                      "Content-Type: multipart/mixed; boundary=\"selka_0123456789abcdef0123456789abcdef\"",
                      "", boundary, "Content-Type: text/plain; charset=UTF-8",
                      "Content-Transfer-Encoding: base64", "", "U2VlIGF0dGFjaGVkLg==", boundary,
                      "Content-Type: text/plain", "Content-Disposition: attachment; filename=\"notes.txt\"",
                      "Content-Transfer-Encoding: base64", "", "YWJj", boundary + "--"}));

    // The first word ends after "für", which is exactly 42 bytes of UTF-8, or 56 base64
    // characters. The space before "die" is encoded inside the second word, since a reader drops
    // the white space between adjacent encoded words.
    EXPECT_EQ(write_subject_header("Grüße aus der Werkstatt – Angebot für die nächste Woche und mehr Text"),
              "Subject: =?UTF-8?B?R3LDvMOfZSBhdXMgZGVyIFdlcmtzdGF0dCDigJMgQW5nZWJvdCBmw7xy?=\r\n"
              " =?UTF-8?B?IGRpZSBuw6RjaHN0ZSBXb2NoZSB1bmQgbWVociBUZXh0?=\r\n");
    // Percent-encoding works on UTF-8 bytes, so "ö" becomes %C3%B6 and "ß" becomes %C3%9F, while
    // the space becomes %20.
    EXPECT_EQ(filename_parameter("Größe 1.pdf"), "filename*=UTF-8''Gr%C3%B6%C3%9Fe%201.pdf");
}

// Which check decides when several fail: the first in the builder's order.
TEST(OutgoingMime, ChecksRunInTheirOrder) {
    const AccountData account = sample_account();
    const ContextData context = sample_context(account);
    // Makes distinct addresses r0, r1 and so on, so a long list cannot fail as a repeated
    // recipient.
    auto recipients = [](std::size_t count) {
        std::vector<std::string> list;
        for (std::size_t i = 0; i < count; ++i)
            list.push_back("r" + std::to_string(i) + "@example.net");
        return list;
    };
    // Holds all arguments of one build_outgoing_mime call, so a case can spoil any of them. The
    // last two members have defaults, which lets the base inputs leave them out.
    struct Input {
        AccountData account;
        std::optional<ContextData> context;
        DraftInput draft;
        std::vector<BlobData> blobs;
        std::string operation_id;
        std::uint64_t created_at = 0;
        AttachmentLimits limits = kPrepareAttachmentLimits;
    };
    const Input base{account,
                     std::nullopt,
                     compose_draft({"ann@example.org"}, "Hello", "Hi there"),
                     {},
                     std::string(kOperationId)};
    // A reply that passes: its single recipient equals the reply address in the context exactly.
    // The reply cases start from this and break one thing.
    const Input reply_base{account,
                           context,
                           DraftInput{Kind::REPLY, {"ann@example.org"}, {}, {}, "Re", "Ok", {}},
                           {},
                           std::string(kOperationId)};
    // Offers candidates named blob-0, blob-1 and so on, each holding the single byte "x", and
    // lists the given ids in the draft. The ids are not matched against the candidates, so a case
    // can name one that does not exist.
    auto with_blobs = [&](std::size_t candidates, std::vector<std::string> ids) {
        Input input = base;
        for (std::size_t i = 0; i < candidates; ++i)
            input.blobs.push_back(
                sample_blob(account, "blob-" + std::to_string(i), "f.txt", "text/plain", "x"));
        input.draft.blob_ids = std::move(ids);
        return input;
    };
    struct Case {
        std::string name;
        std::function<void(Input&)> change;
        // The table below pairs neighbouring rows on either side of a limit, such as 512 and 513
        // subject characters, so moving a limit by one fails a row.
        std::string expected; // empty: the build succeeds
    };
    const std::vector<Case> cases = {
        {"valid", [](Input&) {}, ""},
        {"bad account id",
         [](Input& i) {
             // Both the account id and the operation id are broken. Expecting the account error
             // shows that the account is checked first.
             i.account.id = "a.b";
             i.operation_id = "x";
         },
         "INVALID_NATIVE_ACCOUNT"},
        {"upper-case generation", [](Input& i) { i.account.generation = std::string(64, 'A'); },
         "INVALID_NATIVE_ACCOUNT"},
        {"operation id in upper case", [](Input& i) { i.operation_id = "0123456789ABCDEF0123456789ABCDEF"; },
         "INVALID_OPERATION"},
        {"operation id of 31 digits", [](Input& i) { i.operation_id.pop_back(); }, "INVALID_OPERATION"},
        {"created_at of year 10000", [](Input& i) { i.created_at = 253'402'300'800; }, "INVALID_OPERATION"},
        {"created_at last second of 9999", [](Input& i) { i.created_at = 253'402'300'799; }, ""},
        {"no recipient", [](Input& i) { i.draft.to.clear(); }, "INVALID_AUTHORED_CONTENT"},
        {"100 recipients", [&](Input& i) { i.draft.to = recipients(100); }, ""},
        {"101 recipients, one invalid",
         [&](Input& i) {
             // Too many recipients and a malformed address together. The content error wins over
             // INVALID_RECIPIENT, so the count is checked before the addresses are.
             i.draft.to = recipients(101);
             i.draft.to[0] = "bad";
         },
         "INVALID_AUTHORED_CONTENT"},
        {"subject of 512 characters", [](Input& i) { i.draft.subject = std::string(512, 'x'); }, ""},
        {"subject of 513 characters", [](Input& i) { i.draft.subject = std::string(513, 'x'); },
         "INVALID_AUTHORED_CONTENT"},
        {"subject with a tab", [](Input& i) { i.draft.subject = "a\tb"; }, "INVALID_AUTHORED_CONTENT"},
        {"empty subject", [](Input& i) { i.draft.subject = ""; }, ""},
        {"body of 16384 two-byte characters",
         [](Input& i) {
             // 16384 two-byte characters make 32768 bytes and still pass, so the limit counts
             // characters. The next row fails with 16385 one-byte characters, although it has far
             // fewer bytes.
             i.draft.body.clear();
             for (int n = 0; n < 16384; ++n)
                 i.draft.body += "\xc3\xa9";
         },
         ""},
        {"body of 16385 characters", [](Input& i) { i.draft.body = std::string(16385, 'y'); },
         "INVALID_AUTHORED_CONTENT"},
        {"blank body", [](Input& i) { i.draft.body = "  \r\n\t \xe3\x80\x80"; }, "INVALID_AUTHORED_CONTENT"},
        {"body with tabs and CR LF", [](Input& i) { i.draft.body = "a\tb\r\nc"; }, ""},
        {"body with U+0085", [](Input& i) { i.draft.body = "a\xc2\x85z"; }, "INVALID_AUTHORED_CONTENT"},
        {"invalid recipient", [](Input& i) { i.draft.cc = {"no-at-sign"}; }, "INVALID_RECIPIENT"},
        {"recipient in to and bcc", [](Input& i) { i.draft.bcc = {"ann@example.org"}; }, "INVALID_RECIPIENT"},
        {"recipient repeated in another case", [](Input& i) { i.draft.cc = {"ANN@Example.org"}; },
         "INVALID_RECIPIENT"},
        {"compose with a context", [&](Input& i) { i.context = context; }, "CONTEXT_REQUIRED_OR_UNEXPECTED"},
        {"reply without a context", [](Input& i) { i.draft.kind = Kind::REPLY; },
         "CONTEXT_REQUIRED_OR_UNEXPECTED"},
        {"forward without a context", [](Input& i) { i.draft.kind = Kind::FORWARD; },
         "CONTEXT_REQUIRED_OR_UNEXPECTED"},
        {"reply", [&](Input& i) { i = reply_base; }, ""},
        {"reply with a bad context",
         [&](Input& i) {
             // An empty sender makes the context itself invalid. An empty reply address or message
             // id, tried further down, leaves the context valid and fails only as a reply target.
             i = reply_base;
             i.context->sender = "";
         },
         "INVALID_NATIVE_CONTEXT"},
        {"reply of another account",
         [&](Input& i) {
             i = reply_base;
             i.context->account_fingerprint = std::string(64, 'c');
         },
         "SOURCE_ACCOUNT_MISMATCH"},
        {"reply target differing in case",
         [&](Input& i) {
             i = reply_base;
             i.draft.to = {"Ann@example.org"};
         },
         "REPLY_TARGET_MISMATCH"},
        {"reply with a cc",
         [&](Input& i) {
             // A reply goes to the source's reply address and nobody else, so even a valid extra
             // address is refused.
             i = reply_base;
             i.draft.cc = {"bob@example.net"};
         },
         "REPLY_TARGET_MISMATCH"},
        {"reply to a source without reply address",
         [&](Input& i) {
             i = reply_base;
             i.context->reply_to = "";
         },
         "REPLY_TARGET_MISMATCH"},
        {"reply to a source without message id",
         [&](Input& i) {
             // Without a source message id there is nothing for In-Reply-To to name, so the reply
             // is refused.
             i = reply_base;
             i.context->message_id = "";
         },
         "REPLY_TARGET_MISMATCH"},
        {"forward to anyone",
         [&](Input& i) {
             // The same context that binds a reply to one address puts no such bound on a forward,
             // which may have several recipients and a Cc.
             i = reply_base;
             i.draft.kind = Kind::FORWARD;
             i.draft.to = {"x@y.example", "z@y.example"};
             i.draft.cc = {"q@y.example"};
         },
         ""},
        {"16 candidates", [&](Input& i) { i = with_blobs(16, {"blob-3"}); }, ""},
        {"17 candidates with one listed", [&](Input& i) { i = with_blobs(17, {"blob-3"}); },
         "ATTACHMENT_LIMIT"},
        {"more ids than max_count",
         [&](Input& i) {
             // Here the draft lists two ids against a limit of 1. The two rows above keep one
             // listed id and vary the number of candidates: 16 pass and 17 do not.
             i = with_blobs(3, {"blob-0", "blob-1"});
             i.limits.max_count = 1;
         },
         "ATTACHMENT_LIMIT"},
        {"blob id with a dot", [&](Input& i) { i = with_blobs(1, {"blob.0"}); }, "INVALID_BLOB_REFERENCE"},
        {"blob id listed twice",
         [&](Input& i) {
             i = with_blobs(1, {"blob-0", "blob-0"});
         },
         "INVALID_BLOB_REFERENCE"},
        {"blob id without a candidate", [&](Input& i) { i = with_blobs(1, {"blob-9"}); },
         "MISSING_NATIVE_BLOB"},
        {"two candidates with the id",
         [&](Input& i) {
             // Renaming the first candidate leaves two called blob-1 for one listed id. The
             // builder refuses instead of taking the first match.
             i = with_blobs(2, {"blob-1"});
             i.blobs[0].id = "blob-1";
         },
         "AMBIGUOUS_NATIVE_BLOB"},
        {"blob with a wrong digest",
         [&](Input& i) {
             i = with_blobs(1, {"blob-0"});
             i.blobs[0].sha256 = std::string(64, '0');
         },
         "INVALID_NATIVE_BLOB"},
        {"blob of another account",
         [&](Input& i) {
             i = with_blobs(1, {"blob-0"});
             i.blobs[0].account_fingerprint = std::string(64, 'c');
         },
         "ATTACHMENT_LIMIT_OR_SCOPE"},
        {"blob of exactly max_item_bytes",
         [&](Input& i) {
             // The blob is one byte long, so a limit of 1 is met exactly and passes. The next row
             // lowers the limit to 0 and is refused.
             i = with_blobs(1, {"blob-0"});
             i.limits.max_item_bytes = 1;
         },
         ""},
        {"blob above max_item_bytes",
         [&](Input& i) {
             i = with_blobs(1, {"blob-0"});
             i.limits.max_item_bytes = 0;
         },
         "ATTACHMENT_LIMIT_OR_SCOPE"},
        {"total above max_total_bytes",
         [&](Input& i) {
             // Two blobs of one byte each stay within the item limit, but their sum of 2 exceeds
             // the total of 1.
             i = with_blobs(2, {"blob-0", "blob-1"});
             i.limits.max_total_bytes = 1;
         },
         "ATTACHMENT_LIMIT_OR_SCOPE"},
    };
    for (const Case& c : cases) {
        // A fresh copy for every row, so one case's change cannot reach the next.
        Input input = base;
        c.change(input);
        auto built = build_outgoing_mime(input.account, input.context, input.draft, input.blobs, input.limits,
                                         input.operation_id, input.created_at);
        // A build that wrongly succeeds is compared as the word "success", which gives a readable
        // mismatch and avoids asking for an error that does not exist.
        if (c.expected.empty())
            EXPECT_TRUE(built.has_value()) << c.name << ": " << (built ? "" : built.error());
        else
            EXPECT_EQ(built ? std::string("success") : built.error(), c.expected) << c.name;
    }
}

// An encoded word takes up to 42 bytes of subject, which base64 turns into 56 characters. With the
// 12 characters of markup and "Subject: " the first line comes to 77, within the 78-byte limit. A
// character that would cross the 42-byte mark moves whole into the next word.
TEST(OutgoingMime, SubjectWordsHoldWholeCharactersOfAtMost42Bytes) {
    const std::string forty = std::string(40, 'a');
    struct Case {
        std::string name;
        std::string subject;
        // Expected size in bytes of each encoded word, in order. For 40 letters, a three-byte dash
        // and "b" it is 40 and 4: the dash would end at byte 43, so it starts the second word.
        // With 39 letters it ends at 42 and stays in the first.
        std::vector<std::size_t> word_bytes;
    };
    const std::vector<Case> cases = {
        {"empty", "", {}},
        {"42 ASCII bytes", std::string(42, 'a'), {42}},
        {"43 ASCII bytes", std::string(43, 'a'), {42, 1}},
        {"three-byte character at bytes 41 to 43", forty + "\xe2\x80\x93" + "b", {40, 4}},
        {"three-byte character at bytes 40 to 42", std::string(39, 'a') + "\xe2\x80\x93" + "b", {42, 1}},
    };
    for (const Case& c : cases) {
        const std::string header = write_subject_header(c.subject);
        // An empty subject still gets its header line, with no encoded word in it.
        if (c.word_bytes.empty()) {
            EXPECT_EQ(header, "Subject: \r\n") << c.name;
            continue;
        }
        std::string expected = "Subject: ";
        std::size_t at = 0;
        for (std::size_t i = 0; i < c.word_bytes.size(); ++i) {
            if (i > 0) expected += "\r\n ";
            // Rebuilds the expected header from the listed sizes. The sizes must add up to the
            // subject's length, or the expected text would leave out its end.
            expected +=
                "=?UTF-8?B?" + base64_encode(std::string_view(c.subject).substr(at, c.word_bytes[i])) + "?=";
            at += c.word_bytes[i];
        }
        EXPECT_EQ(header, expected + "\r\n") << c.name;
    }
}

TEST(OutgoingMime, ListHeadersFoldAt78Bytes) {
    const std::vector<std::string> four = {
        "aaaaaaaaaaaaaaaaaaa1@example.org", "aaaaaaaaaaaaaaaaaaa2@example.org",
        "aaaaaaaaaaaaaaaaaaa3@example.org", "aaaaaaaaaaaaaaaaaaa4@example.org"};
    // Two addresses fit on the first line and a third would pass 78 bytes. The comma stays at the
    // end of the line, and the space after it becomes the one that opens the continuation line.
    EXPECT_EQ(write_list_header("To", four, ", "),
              "To: aaaaaaaaaaaaaaaaaaa1@example.org, aaaaaaaaaaaaaaaaaaa2@example.org,\r\n"
              " aaaaaaaaaaaaaaaaaaa3@example.org, aaaaaaaaaaaaaaaaaaa4@example.org\r\n");
    // An empty list gives no text at all, not a bare header name, which is how a message without
    // such recipients lacks the line.
    EXPECT_EQ(write_list_header("To", {}, ", "), "");
    // An item too long for any line is neither split nor moved off the header's first line; the
    // fold comes before the next item.
    const std::vector<std::string> long_one = {std::string(90, 'x'), "y"};
    EXPECT_EQ(write_list_header("References", long_one, " "),
              "References: " + std::string(90, 'x') + "\r\n y\r\n");
}

// The source message id is appended unless it is already the last reference. Only the last entry
// is compared, so an id that occurs earlier appears twice in the result.
TEST(OutgoingMime, ReferencesEndWithTheSourceMessageOnce) {
    const AccountData account = sample_account();
    const DraftInput reply{Kind::REPLY, {"ann@example.org"}, {}, {}, "Re", "Ok", {}};
    struct Case {
        std::string name;
        std::vector<std::string> references;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"empty list", {}, "References: <plan-3@example.org>\r\n"},
        {"last equals the message id",
         {"<a@b.example>", "<plan-3@example.org>"},
         "References: <a@b.example> <plan-3@example.org>\r\n"},
        {"earlier occurrence does not stop the append",
         {"<plan-3@example.org>", "<a@b.example>"},
         "References: <plan-3@example.org> <a@b.example> <plan-3@example.org>\r\n"},
    };
    for (const Case& c : cases) {
        ContextData context = sample_context(account);
        context.references = c.references;
        // The leading CR LF ties the match to the start of a line. The longest expected line is 67
        // bytes, so no fold can split the text searched for.
        EXPECT_NE(build_text(account, context, reply).find("\r\n" + c.line), std::string::npos) << c.name;
    }
}

TEST(OutgoingMime, DatesFollowTheDayCount) {
    struct Case {
        std::uint64_t created_at;
        std::string text;
    };
    // Covers the epoch, a leap day in a century year, an ordinary time with hours, minutes and
    // seconds, and the last second that the builder accepts.
    const std::vector<Case> cases = {
        {0, "Thu, 01 Jan 1970 00:00:00 +0000"},
        {951'782'400, "Tue, 29 Feb 2000 00:00:00 +0000"},
        {1'700'000'000, "Tue, 14 Nov 2023 22:13:20 +0000"},
        {253'402'300'799, "Fri, 31 Dec 9999 23:59:59 +0000"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(mime_date_text(c.created_at), c.text) << c.created_at;
}

TEST(OutgoingMime, Base64LinesHold76Characters) {
    // No data gives no line, not an empty one.
    EXPECT_EQ(write_base64_lines({}), "");
    // 57 bytes fill one line exactly, as 57 / 3 * 4 = 76 characters plus CR LF make 78. The 58th
    // byte opens a second line holding only "cQ==", the padded form of a single "q".
    const std::string b57(57, 'q');
    const std::string b58(58, 'q');
    const std::string one = write_base64_lines(test::span_of(b57));
    EXPECT_EQ(one.size(), 78u);
    EXPECT_EQ(one.substr(76), "\r\n");
    const std::string two = write_base64_lines(test::span_of(b58));
    EXPECT_EQ(two.size(), 76u + 2 + 4 + 2);
    EXPECT_EQ(two.substr(78, 4), "cQ==");
}

TEST(OutgoingMime, MessagesEndWithTheirLastPart) {
    const AccountData account = sample_account();
    DraftInput plain = compose_draft({"ann@example.org"}, "S", "Hi there");
    EXPECT_TRUE(build_text(account, std::nullopt, plain).ends_with("\r\n\r\nSGkgdGhlcmU=\r\n"));
    // An attachment with no data is still accepted, and the message then ends with the closing
    // delimiter and its CR LF.
    plain.blob_ids = {"b"};
    EXPECT_TRUE(build_text(account, std::nullopt, plain,
                           {sample_blob(account, "b", "a.bin", "application/octet-stream", "")})
                    .ends_with("\r\n--selka_0123456789abcdef0123456789abcdef--\r\n"));
}

TEST(OutgoingMime, ForwardCarriesTheForwardedBlockAndNoThreadHeaders) {
    const AccountData account = sample_account();
    DraftInput forward{Kind::FORWARD, {"bob@example.net"}, {}, {}, "Fwd: Plan", "For you.", {}};
    // Calls the builder directly because the checks need the preview and the stored draft as well
    // as the message text.
    auto frozen = build_outgoing_mime(account, sample_context(account), forward, {}, kPrepareAttachmentLimits,
                                      kOperationId, 0);
    // Must be fatal: the lines below dereference the result.
    ASSERT_TRUE(frozen.has_value());
    EXPECT_EQ(frozen->preview.body, "For you.\r\n\r\n---------- Forwarded message ----------\r\n"
                                    "From: Ann Sender <ann@example.org>\r\nSubject: Plan\r\n\r\n"
                                    "Shall we meet on Friday?\r\n");
    // The forwarded block is added only to the preview body; the draft keeps what the author
    // typed.
    EXPECT_EQ(frozen->draft.body, "For you.");
    // The context carries a message id and references, so leaving out the thread headers depends
    // on the kind of draft and not on missing data.
    EXPECT_EQ(frozen->mime.find("In-Reply-To"), std::string::npos);
    EXPECT_EQ(frozen->mime.find("References"), std::string::npos);
}

TEST(OutgoingMime, BccOnlyMessageHasNoToOrCcLine) {
    DraftInput draft{Kind::COMPOSE, {}, {}, {"hidden@example.net"}, "Quiet", "Only you.", {}};
    const std::string text = build_text(sample_account(), std::nullopt, draft);
    // The Bcc recipient is written into the message text itself, so whoever handles this text can
    // read the address.
    EXPECT_NE(text.find("\r\nBcc: hidden@example.net\r\n"), std::string::npos);
    EXPECT_EQ(text.find("\r\nTo:"), std::string::npos);
    EXPECT_EQ(text.find("\r\nCc:"), std::string::npos);
}

} // namespace
} // namespace selka::outgoing

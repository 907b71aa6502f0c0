/*
 * Pins down the limits of the outgoing data types: which addresses, ids, contexts and blobs are
 * accepted, which error code a refusal carries, and the exact compact JSON text that is written.
 * Most tests walk a table of cases. For contexts and blobs, a case takes a fresh valid sample from
 * the fixtures, applies one change and checks the verdict, so a failure points at that change. The
 * last test feeds the output of trim_references back into the context check, tying the trimming to
 * the same bounds. Tests share helper functions but no mutable state, so they can run in any
 * order.
 */
#include "outgoing/outgoing_types.hpp"
#include "outgoing/reply_context.hpp"

#include <gtest/gtest.h>

#include "outgoing_fixtures.hpp"

namespace selka::outgoing {
namespace {

using test::sample_account;
using test::sample_blob;
using test::sample_context;

// The count is of units, not bytes: repeat("é", 998) is 998 characters but 1996 bytes in UTF-8.
// That difference lets the limit cases tell a character limit from a byte limit. A count of 0
// gives an empty string.
std::string repeat(std::string_view unit, std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i)
        text += unit;
    return text;
}

// `count` distinct message ids of `bytes_each` bytes (at least 20): the local part holds
// the number, the domain's second label the padding.
std::vector<std::string> message_ids(std::size_t count, std::size_t bytes_each) {
    // The result depends on nothing but the two arguments, so two calls with the same arguments
    // give equal lists. The reply context test relies on this when it builds the chain and the
    // expected ids separately.
    std::vector<std::string> list;
    for (std::size_t i = 0; i < count; ++i) {
        const std::string local = "r" + std::to_string(i);
        // The fixed characters take 5 bytes and the rest is padding, so a longer number gets less
        // of it and the total stays the same. For 128 bytes, "r9" gets 121 bytes of padding and
        // "r10" gets 120. The subtraction is unsigned, so a bytes_each below local.size() + 5
        // would wrap to a huge value.
        const std::size_t padding = bytes_each - local.size() - std::string_view("<@d.>").size();
        std::string labels; // labels of 60 bytes apart
        // A dot goes in as byte 61, 122 and so on, which keeps labels under the 63-byte limit. A
        // padding that is a multiple of 61 would end in a dot and make the domain invalid; the
        // sizes used below (20, 100 and 128) don't hit that.
        while (labels.size() < padding)
            labels.push_back(labels.size() % 61 == 60 ? '.' : 'e');
        list.push_back("<" + local + "@d." + labels + ">");
    }
    return list;
}

TEST(OutgoingTypes, MailAddressBoundaries) {
    const std::string label63(63, 'd');
    // local 64 + "@" + 63 + "." + 63 + "." + 61 = 254 bytes
    const std::string address254 =
        std::string(64, 'l') + "@" + label63 + "." + label63 + "." + std::string(61, 'e');
    // Guards the arithmetic above. If the length were off, the 254 and 255 byte cases would no
    // longer sit on either side of the limit.
    ASSERT_EQ(address254.size(), 254u);
    struct Case {
        std::string text;
        bool valid;
    };
    // Limits are tested from both sides with one byte of difference. Adding "e" to address254
    // makes the last label 62 bytes, still within 63, so the total length is the sole reason for
    // the refusal. The same goes for the local part at 64 and 65 bytes and for a label at 63 and
    // 64.
    const std::vector<Case> cases = {
        {"a@b.c", true},
        {address254, true},
        {address254 + "e", false},
        {std::string(64, 'l') + "@x.example", true},
        {std::string(65, 'l') + "@x.example", false},
        {"@x.example", false},
        {".a@x.example", false},
        {"a.@x.example", false},
        {"a..b@x.example", false},
        {"a.b!#$%&'*+-/=?^_`{|}~@x.example", true},
        {"a b@x.example", false},
        {"ä@x.example", false},
        {"a@localhost", false},
        {"a@x.example.", false},
        {"a@" + label63 + ".example", true},
        {"a@" + label63 + "d.example", false},
        {"a@-x.example", false},
        {"a@x-.example", false},
        {"a@x_y.example", false},
        {"a@b@x.example", false},
        {"no-at-sign", false},
        {"", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(is_valid_mail_address(c.text), c.valid) << c.text;
}

TEST(OutgoingTypes, MessageIdAndIdTextBoundaries) {
    EXPECT_TRUE(is_valid_message_id("<a@b.c>"));
    EXPECT_FALSE(is_valid_message_id("<>"));
    EXPECT_FALSE(is_valid_message_id("a@b.c"));
    // Between the brackets are 64 + 1 + 63 + 1 + 63 + 1 + 62 = 255 bytes, one over the address
    // limit, while the local part and each label are within their own limits.
    EXPECT_FALSE(is_valid_message_id("<" + std::string(64, 'l') + "@" + std::string(63, 'd') + "." +
                                     std::string(63, 'd') + "." + std::string(62, 'e') + ">"));
    EXPECT_TRUE(is_valid_operation_id(std::string(128, 'A')));
    EXPECT_FALSE(is_valid_operation_id(std::string(129, 'A')));
    EXPECT_FALSE(is_valid_operation_id(""));
    EXPECT_FALSE(is_valid_operation_id("a.b"));
    EXPECT_TRUE(is_valid_operation_id("Az09_-"));
    // "ü" takes two bytes, so three of them are 6 bytes and still pass a limit of 3: the function
    // counts characters, not bytes.
    EXPECT_TRUE(is_clean_text_within(repeat("ü", 3), 3));
    EXPECT_FALSE(is_clean_text_within(repeat("ü", 4), 3));
    // Three characters are far below 10, so it is the tab that is refused here, not the length.
    EXPECT_FALSE(is_clean_text_within("a\tb", 10));
}

TEST(OutgoingTypes, ContextCheckBoundaries) {
    const AccountData account = sample_account();
    const auto references = message_ids;
    // The change is applied to a valid context and should break or stretch one thing, so that the
    // verdict can be traced to it.
    struct Case {
        std::string name;
        std::function<void(ContextData&)> change;
        bool valid;
    };
    // The reference cases keep the two limits apart. 51 ids of 20 bytes are 1020 bytes, so the
    // count alone is too high; 32 ids of 128 bytes are exactly 4096 bytes with a count well below
    // 50. Sender and subject use two-byte characters to show that their limits count characters.
    // Tabs are refused in the sender and subject but allowed in the body, which still refuses the
    // control character U+0085.
    const std::vector<Case> cases = {
        {"sample", [](ContextData&) {}, true},
        {"upper-case fingerprint", [](ContextData& c) { c.account_fingerprint = std::string(64, 'A'); },
         false},
        {"provider id of 128", [](ContextData& c) { c.provider_id = std::string(128, 'p'); }, true},
        {"provider id of 129", [](ContextData& c) { c.provider_id = std::string(129, 'p'); }, false},
        {"empty thread id", [](ContextData& c) { c.thread_id = ""; }, false},
        {"thread id with a dot", [](ContextData& c) { c.thread_id = "t.1"; }, false},
        {"upper-case source revision", [](ContextData& c) { c.source_revision[3] = 'B'; }, false},
        {"sender of 998", [](ContextData& c) { c.sender = repeat("é", 998); }, true},
        {"sender of 999", [](ContextData& c) { c.sender = repeat("é", 999); }, false},
        {"empty sender", [](ContextData& c) { c.sender = ""; }, false},
        {"sender with a tab", [](ContextData& c) { c.sender = "a\tb"; }, false},
        {"empty reply_to", [](ContextData& c) { c.reply_to = ""; }, true},
        {"bad reply_to", [](ContextData& c) { c.reply_to = "x"; }, false},
        {"empty message id", [](ContextData& c) { c.message_id = ""; }, true},
        {"message id without brackets", [](ContextData& c) { c.message_id = "a@b.c"; }, false},
        {"50 references", [&](ContextData& c) { c.references = references(50, 20); }, true},
        {"51 references", [&](ContextData& c) { c.references = references(51, 20); }, false},
        {"references of 4096 bytes", [&](ContextData& c) { c.references = references(32, 128); }, true},
        {"references of 4097 bytes",
         [&](ContextData& c) {
             c.references = references(32, 128);
             // Inserts one byte right after the opening bracket, so the last id stays well formed
             // and distinct while the sum goes from 4096 to 4097.
             c.references.back().insert(1, "r");
         },
         false},
        {"subject of 512", [](ContextData& c) { c.subject = repeat("ß", 512); }, true},
        {"subject of 513", [](ContextData& c) { c.subject = repeat("ß", 513); }, false},
        {"empty subject", [](ContextData& c) { c.subject = ""; }, true},
        {"subject with a tab", [](ContextData& c) { c.subject = "\t"; }, false},
        {"body of 262144 bytes", [](ContextData& c) { c.body = std::string(262'144, 'b'); }, true},
        {"body of 262145 bytes", [](ContextData& c) { c.body = std::string(262'145, 'b'); }, false},
        {"body with tabs and CR LF", [](ContextData& c) { c.body = "a\tb\r\nc"; }, true},
        {"body with U+0085", [](ContextData& c) { c.body = "a\xc2\x85"; }, false},
    };
    for (const Case& c : cases) {
        // Built anew inside the loop, so that one case's change can't carry over into the next.
        ContextData context = sample_context(account);
        c.change(context);
        EXPECT_EQ(check_context_data(context).has_value(), c.valid) << c.name;
        if (!c.valid) {
            EXPECT_EQ(check_context_data(context).error(), "INVALID_NATIVE_CONTEXT") << c.name;
        }
    }
}

TEST(OutgoingTypes, ConstructorsCheckTheirValues) {
    EXPECT_TRUE(new_account_data("a", "a@b.c", 0, std::string(64, '0')).has_value());
    // This and the next two calls each spoil one argument of the valid call above: the id, the
    // address, then the length of the generation. All three give the same error code, so callers
    // can't tell from it which value was refused.
    EXPECT_EQ(new_account_data("a.b", "a@b.c", 0, std::string(64, '0')).error(), "INVALID_NATIVE_ACCOUNT");
    EXPECT_EQ(new_account_data("a", "a@b", 0, std::string(64, '0')).error(), "INVALID_NATIVE_ACCOUNT");
    EXPECT_EQ(new_account_data("a", "a@b.c", 0, std::string(63, '0')).error(), "INVALID_NATIVE_ACCOUNT");

    const AccountData account = sample_account();
    auto absent = new_context_data(account, "p", "t", std::string(64, 'b'), "s", std::nullopt, std::nullopt,
                                   {}, "", "");
    auto empty = new_context_data(account, "p", "t", std::string(64, 'b'), "s", "", "", {}, "", "");
    // These must be ASSERT, not EXPECT: the lines below dereference both results, so the test has
    // to stop if either holds an error.
    ASSERT_TRUE(absent.has_value());
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(absent->account_fingerprint, account_fingerprint(account));
    // An absent optional and an empty string must count as the same value. Otherwise the same
    // context would get two fingerprints, depending on how the caller expressed a missing field.
    EXPECT_EQ(context_fingerprint(*absent), context_fingerprint(*empty));
    // Differs from the accepted call for `empty` in the fifth argument alone, so that empty value
    // is what causes the refusal.
    EXPECT_EQ(new_context_data(account, "p", "t", std::string(64, 'b'), "", "", "", {}, "", "").error(),
              "INVALID_NATIVE_CONTEXT");
}

TEST(OutgoingTypes, CompactTextsKeepDeclaredOrderAndEscapes) {
    struct Case {
        std::string name;
        std::string text;
        std::string expected;
    };
    // The writer doesn't validate: the cases below pass values such as the address "a", which the
    // constructor would refuse, and still expect their text.
    auto account_text = [](AccountData account) {
        std::string out;
        write_account_data_json(account, out);
        return out;
    };
    auto blob_text = [](std::string_view content) {
        BlobData blob{"f", "i", "n", "m", std::vector<std::uint8_t>(content.begin(), content.end()), "s"};
        std::string out;
        write_blob_data_json(blob, out);
        return out;
    };
    const std::vector<Case> cases = {
        {"account", account_text({"i", "a@b.c", 0, "g"}),
         R"({"id":"i","address":"a@b.c","connected_at":0,"generation":"g"})"},
        {"largest connected_at", account_text({"i", "a", 18'446'744'073'709'551'615ull, "g"}),
         R"({"id":"i","address":"a","connected_at":18446744073709551615,"generation":"g"})"},
        {"escapes", account_text({"\x1f\"\\/\x7f\b\t\n\f\r\x01", "ü", 1, ""}),
         "{\"id\":\"\\u001f\\\"\\\\/"
         "\x7f\\b\\t\\n\\f\\r\\u0001\",\"address\":\"ü\",\"connected_at\":1,\"generation\":\"\"}"},
        {"blob of 1 byte", blob_text("a"),
         R"({"account_fingerprint":"f","id":"i","filename":"n","media_type":"m","bytes":"YQ==","sha256":"s"})"},
        {"blob of 2 bytes", blob_text("ab"),
         R"({"account_fingerprint":"f","id":"i","filename":"n","media_type":"m","bytes":"YWI=","sha256":"s"})"},
        {"blob of 3 bytes", blob_text("abc"),
         R"({"account_fingerprint":"f","id":"i","filename":"n","media_type":"m","bytes":"YWJj","sha256":"s"})"},
        {"empty blob", blob_text(""),
         R"({"account_fingerprint":"f","id":"i","filename":"n","media_type":"m","bytes":"","sha256":"s"})"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.text, c.expected) << c.name;

    // Empty lists have to appear as [] instead of being dropped, and the two bcc addresses must
    // keep their given order, which here isn't alphabetical.
    DraftInput draft{Kind::REPLY, {"a@b.c"}, {}, {"x@y.z", "w@y.z"}, "S", "B", {"b1"}};
    std::string draft_text;
    write_draft_input_json(draft, draft_text);
    EXPECT_EQ(
        draft_text,
        R"({"kind":"REPLY","to":["a@b.c"],"cc":[],"bcc":["x@y.z","w@y.z"],"subject":"S","body":"B","blob_ids":["b1"]})");
    Preview preview{Kind::FORWARD, "f@x.y", {}, {}, {}, "", "", {{"i", "n", "m/t", 3, "h"}}};
    std::string preview_text;
    write_preview_json(preview, preview_text);
    EXPECT_EQ(preview_text,
              R"({"kind":"FORWARD","from":"f@x.y","to":[],"cc":[],"bcc":[],"subject":"","body":"",)"
              R"("attachments":[{"id":"i","filename":"n","media_type":"m/t","size":3,"sha256":"h"}]})");
    // The fingerprint is the digest of exactly the compact text.
    const AccountData account = sample_account();
    EXPECT_EQ(account_fingerprint(account), sha256_hex(account_text(account)));
}

TEST(OutgoingTypes, BlobFileNames) {
    const std::string long_letters = repeat("é", 90); // 180 bytes
    struct Case {
        std::string name;
        bool valid;
    };
    // Device names are matched in any letter case against the whole part before the first dot,
    // ignoring a space before that dot: "Con .txt" and "aux.tar.gz" are refused, "CONSOLE.txt" is
    // not. COM1 is reserved but COM0 and COM10 aren't, and the superscript digits ¹ and ³ count as
    // digits. The literal with U+202E is split before "b" because a hex escape would otherwise
    // take in the "b" as another digit.
    const std::vector<Case> cases = {
        {"report.pdf", true},
        {"CONSOLE.txt", true},
        {"COM0.log", true},
        {"COM10.txt", true},
        {long_letters, true},
        {long_letters + "e", false},
        {"con", false},
        {"con.txt", false},
        {"Con .txt", false},
        {"aux.tar.gz", false},
        {"nul", false},
        {"CLOCK$", false},
        {"conout$.log", false},
        {"COM1.txt", false},
        {"lpt9", false},
        {"COM\xc2\xb9.txt", false},
        {"lpt\xc2\xb3", false},
        {"a.", false},
        {" a", false},
        {"a\xe3\x80\x80", false},
        {"a\xe2\x80\xae"
         "b",
         false},
        {"a|b", false},
        {"a\tb", false},
        {"", false},
        {"a:b", false},
        {"a\xc2\x9f", false},
        {"Größe 1.pdf", true},
        // Only the bidirectional controls are refused among the invisible characters,
        // unlike the platform's portable-name rule.
        {"soft\xc2\xadhyphen.txt", true},
        {"zero\xe2\x80\x8bwidth.txt", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(is_valid_blob_filename(c.name), c.valid) << c.name;
}

TEST(OutgoingTypes, BlobMediaTypesAndChecks) {
    for (std::string_view valid : {"application/pdf", "image/svg+xml", "a/b"})
        EXPECT_TRUE(is_valid_blob_media_type(valid)) << valid;
    for (std::string_view invalid : {"text/plain; charset=utf-8", "application/", "/pdf", "a/b/c", "text"})
        EXPECT_FALSE(is_valid_blob_media_type(invalid)) << invalid;
    // With "a/" in front this is 101 bytes, and the next line has 100, which is the longest type
    // accepted.
    EXPECT_FALSE(is_valid_blob_media_type("a/" + std::string(99, 'b')));
    EXPECT_TRUE(is_valid_blob_media_type("a/" + std::string(98, 'b')));

    const AccountData account = sample_account();
    struct Case {
        std::string name;
        std::function<void(BlobData&)> change;
        bool valid;
    };
    // Held outside the table so that both size cases can capture it by reference; it has to
    // outlive the loop that runs them.
    const std::string most(kMaxBlobBytes, 'm');
    // The two upper-case cases need hex text that contains letters, since upper-casing digits
    // alone changes nothing and the case would then be valid.
    const std::vector<Case> cases = {
        {"sample", [](BlobData&) {}, true},
        {"id of blob- and 64 hex digits", [](BlobData& b) { b.id = "blob-" + std::string(64, 'f'); }, true},
        {"id of 129", [](BlobData& b) { b.id = std::string(129, 'i'); }, false},
        {"id with a dot", [](BlobData& b) { b.id = "a.b"; }, false},
        {"upper-case fingerprint",
         [](BlobData& b) {
             for (char& c : b.account_fingerprint)
                 c = static_cast<char>(std::toupper(c));
         },
         false},
        {"upper-case digest of the right value",
         [](BlobData& b) {
             for (char& c : b.sha256)
                 c = static_cast<char>(std::toupper(c));
         },
         false},
        {"wrong digest", [](BlobData& b) { b.sha256 = std::string(64, '0'); }, false},
        {"empty bytes",
         [](BlobData& b) {
             b.bytes.clear();
             // The digest must follow the bytes, or the blob would be refused for a wrong digest
             // and the case would say nothing about empty content.
             b.sha256 = sha256_hex("");
         },
         true},
        {"8 MiB",
         [&](BlobData& b) {
             b.bytes.assign(most.begin(), most.end());
             b.sha256 = sha256_hex(most);
         },
         true},
        {"8 MiB and one byte",
         [&](BlobData& b) {
             b.bytes.assign(most.begin(), most.end());
             b.bytes.push_back('m');
             // Recomputed for the longer content, so the size is the one thing wrong with this
             // blob. With the old digest the case would pass even if the size limit were gone.
             b.sha256 = sha256_hex(most + "m");
         },
         false},
        {"bad file name", [](BlobData& b) { b.filename = "nul"; }, false},
        {"bad media type", [](BlobData& b) { b.media_type = "text"; }, false},
    };
    for (const Case& c : cases) {
        BlobData blob = sample_blob(account, "blob-1", "a.txt", "text/plain", "abc");
        c.change(blob);
        EXPECT_EQ(check_blob_data(blob).has_value(), c.valid) << c.name;
        if (!c.valid) {
            EXPECT_EQ(check_blob_data(blob).error(), "INVALID_NATIVE_BLOB") << c.name;
        }
    }
    auto made = new_blob_data(account, "b", "a.txt", "text/plain", sha256_hex("xy"), {'x', 'y'});
    ASSERT_TRUE(made.has_value());
    EXPECT_EQ(made->account_fingerprint, account_fingerprint(account));
    // The digest belongs to "xz" but the bytes are "xy": the constructor compares the given digest
    // with the content and refuses a mismatch instead of replacing it.
    EXPECT_EQ(new_blob_data(account, "b", "a.txt", "text/plain", sha256_hex("xz"), {'x', 'y'}).error(),
              "INVALID_NATIVE_BLOB");
}

// A chain that a reply context takes over from its source, beside the bound cases above:
// a longer one is trimmed to fit, and what is kept passes the context check.
TEST(OutgoingReplyContext, ALongChainKeepsItsFirstAndLatestIdsWithinTheBounds) {
    const auto chain = message_ids;
    // Builds the expected result independently of trim_references: the first id, then the last
    // `latest` ids in order. `latest` must be smaller than `count`, or the first id would appear
    // twice or the iterator would run past the beginning.
    const auto kept = [&](std::size_t count, std::size_t bytes_each, std::size_t latest) {
        auto ids = chain(count, bytes_each);
        std::vector<std::string> expected{ids.front()};
        expected.insert(expected.end(), ids.end() - static_cast<std::ptrdiff_t>(latest), ids.end());
        return expected;
    };
    struct Case {
        const char* name;
        std::vector<std::string> chain;
        std::vector<std::string> kept;
    };
    // For 51 ids the count limit drops just r1; for 61 it drops r1 to r11. For 33 ids of 128 bytes
    // the byte limit decides: 4224 is too much, and 32 ids make exactly 4096. With 60 ids of 100
    // bytes, 40 are kept for 4000 bytes, as a 41st would make 4100; the byte limit thus takes
    // effect before the count limit of 50.
    const Case cases[] = {
        {"no chain", {}, {}},
        {"50 ids are kept whole", chain(50, 20), chain(50, 20)},
        {"51 ids keep the first and the latest 49", chain(51, 20), kept(51, 20, 49)},
        {"61 ids keep the first and the latest 49", chain(61, 20), kept(61, 20, 49)},
        {"4096 bytes are kept whole", chain(32, 128), chain(32, 128)},
        {"4224 bytes keep the first and the latest 31", chain(33, 128), kept(33, 128, 31)},
        {"60 ids of 100 bytes keep the first and the latest 39", chain(60, 100), kept(60, 100, 39)},
    };
    for (const Case& c : cases) {
        // The checks in this loop carry no message of their own, so this adds the case name to
        // whichever of them fails.
        SCOPED_TRACE(c.name);
        const auto trimmed = trim_references(c.chain);
        EXPECT_EQ(trimmed, c.kept);
        std::size_t bytes = 0;
        for (const std::string& id : trimmed)
            bytes += id.size();
        // Checked against the constants as well as the table, so lowering a limit without adapting
        // the expected lists shows up here too.
        EXPECT_LE(trimmed.size(), kMaxReferences);
        EXPECT_LE(bytes, kMaxReferenceBytes);
        ContextData context = sample_context(sample_account());
        // The rest of the context is a valid sample, so a refusal would mean that trimming and the
        // context check disagree about the bounds. An empty chain has to pass as well.
        context.references = trimmed;
        EXPECT_TRUE(check_context_data(context));
    }
}

} // namespace
} // namespace selka::outgoing

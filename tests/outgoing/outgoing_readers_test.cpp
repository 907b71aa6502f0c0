/*
 * Holds the outgoing readers to what they accept and refuse, from JSON text to account, draft,
 * context, blob and preview values. Text usually goes through read_text, which parses it and hands
 * the value to one reader, so a refusal by the parser and one by the reader look the same to a
 * test. Accounts, drafts, contexts and blobs are tried both as objects and as arrays whose
 * positions carry the meaning. The last test goes the other way, from structs to values and back
 * to a draft. The tests share no state and can run in any order.
 */
#include "outgoing/outgoing_readers.hpp"

#include <gtest/gtest.h>

#include "outgoing_fixtures.hpp"
#include "platform/json_full.hpp"

namespace selka::outgoing {
namespace {

// The return type is the reader's own result type, found by applying the reader to an empty Json
// without running it, so one helper serves readers of different types. A parse failure becomes an
// error of that type through its message alone, which lets tests search either kind of error as
// text.
template <typename Reader>
auto read_text(Reader reader, std::string_view text) -> decltype(reader(Json())) {
    auto value = read_json(text);
    if (!value) return tl::make_unexpected(value.error().message);
    return reader(*value);
}

// Members of an object may come in any order, but an unknown, repeated or absent one is refused,
// and an array needs exactly four elements. connected_at takes only a plain integer from 0 to 2^64
// - 1.
TEST(OutgoingReaders, AccountDataObjectAndArrayForms) {
    // The quotes are part of the string, so it can be spliced between the raw literals as a
    // finished JSON value.
    const std::string g = "\"" + std::string(64, 'a') + "\"";
    struct Case {
        std::string name;
        std::string text;
        bool reads;
        // Left empty, the row checks only that the text is refused, not how the error is worded.
        std::string error_part = "";
    };
    // In the row that has only an address, three members are absent and the error must name id,
    // the first of them. The row for 2^64 is one past the largest number, which the reordered row
    // accepts.
    const std::vector<Case> cases = {
        {"object in order", R"({"id":"i","address":"a@b.c","connected_at":0,"generation":)" + g + "}", true},
        {"object reordered with spaces",
         R"( { "generation" : )" + g + R"( , "connected_at":18446744073709551615,"address":"a","id":"i"})",
         true},
        {"extra member", R"({"id":"i","address":"a","connected_at":0,"generation":"g","x":1})", false,
         "unknown field `x`"},
        {"id twice", R"({"id":"i","id":"i","address":"a","connected_at":0,"generation":"g"})", false, "id"},
        {"missing members name the first", R"({"address":"a"})", false, "missing field `id`"},
        {"connected_at -1", R"({"id":"i","address":"a","connected_at":-1,"generation":"g"})", false},
        {"connected_at 1.0", R"({"id":"i","address":"a","connected_at":1.0,"generation":"g"})", false},
        {"connected_at 1e3", R"({"id":"i","address":"a","connected_at":1e3,"generation":"g"})", false},
        {"connected_at 2^64",
         R"({"id":"i","address":"a","connected_at":18446744073709551616,"generation":"g"})", false},
        {"connected_at \"5\"", R"({"id":"i","address":"a","connected_at":"5","generation":"g"})", false},
        {"connected_at null", R"({"id":"i","address":"a","connected_at":null,"generation":"g"})", false},
        {"generation a number", R"({"id":"i","address":"a","connected_at":0,"generation":7})", false},
        {"array of four", R"(["i","a",5,"g"])", true},
        {"array of three", R"(["i","a",5])", false, "struct AccountData with 4 elements"},
        {"array of five", R"(["i","a",5,"g","x"])", false},
        {"null", "null", false},
        {"byte order mark", "\xef\xbb\xbf[\"i\",\"a\",5,\"g\"]", false},
    };
    for (const Case& c : cases) {
        auto account = read_text(deserialize_account_data, c.text);
        EXPECT_EQ(account.has_value(), c.reads) << c.name;
        // error() may be asked only of a refused text, so the first condition has to come before
        // the search.
        if (!account && !c.error_part.empty()) {
            EXPECT_NE(account.error().find(c.error_part), std::string::npos)
                << c.name << ": " << account.error();
        }
    }
    // A table row passes as soon as the text reads, even if the number had been rounded on the
    // way. This compares the largest value exactly: held as a double, 2^64 - 1 would turn into
    // 2^64.
    auto largest = read_text(deserialize_account_data, R"(["i","a",18446744073709551615,"g"])");
    ASSERT_TRUE(largest.has_value());
    EXPECT_EQ(largest->connected_at, 18'446'744'073'709'551'615ull);
}

// A kind is either its exact upper-case word or an object with that word as its single key and
// null as the value. No key, two keys or a value such as 1 make the object unreadable.
TEST(OutgoingReaders, KindWords) {
    struct Case {
        std::string text;
        // nullopt means that the text must be refused.
        std::optional<Kind> kind;
    };
    const std::vector<Case> cases = {
        {R"("REPLY")", Kind::REPLY},
        {R"("COMPOSE")", Kind::COMPOSE},
        {R"({"FORWARD":null})", Kind::FORWARD},
        {R"({"REPLY":null})", Kind::REPLY},
        {R"("reply")", std::nullopt},
        {R"("Reply")", std::nullopt},
        {R"("SEND")", std::nullopt},
        {"null", std::nullopt},
        {R"({"REPLY":1})", std::nullopt},
        {"{}", std::nullopt},
        {R"({"REPLY":null,"FORWARD":null})", std::nullopt},
        {R"({"reply":null})", std::nullopt},
        {"1", std::nullopt},
    };
    for (const Case& c : cases) {
        auto kind = read_text(deserialize_draft_kind, c.text);
        // Folding the result into an optional lets one comparison catch a wrong kind, a wrong
        // refusal and a wrong acceptance.
        EXPECT_EQ(kind ? std::optional<Kind>(*kind) : std::nullopt, c.kind) << c.text;
    }
    // COMPOSE does not occur in the input, so finding it shows that the error is more than an echo
    // of the bad word.
    EXPECT_NE(read_text(deserialize_draft_kind, R"("reply")").error().find("COMPOSE"), std::string::npos);
}

// Two readers, draft_input_from_value and deserialize_draft_input, must give the same verdict on
// every row. Both forms need all seven members, and null does not stand for an empty list.
TEST(OutgoingReaders, DraftsFromRequestsAndStoredText) {
    struct Case {
        std::string name;
        std::string text;
        bool reads;
    };
    // Six of the seven members without the braces, so that each row can add blob_ids in its own
    // way, leave it out or append something after it.
    const std::string members = R"("kind":"COMPOSE","to":[],"cc":[],"bcc":[],"subject":"","body":"")";
    // The row with the address "nope" reads, because these readers check the shape of a draft and
    // not whether mail could reach its recipients.
    const std::vector<Case> cases = {
        {"empty lists and texts", "{" + members + R"(,"blob_ids":[]})", true},
        {"eighth member", "{" + members + R"(,"blob_ids":[],"from":"x"})", false},
        {"no blob_ids", "{" + members + "}", false},
        {"blob_ids null", "{" + members + R"(,"blob_ids":null})", false},
        {"kind twice", "{" + members + R"(,"blob_ids":[],"kind":"REPLY"})", false},
        {"cc null", R"({"kind":"COMPOSE","to":[],"cc":null,"bcc":[],"subject":"","body":"","blob_ids":[]})",
         false},
        {"to holds a number",
         R"({"kind":"COMPOSE","to":[1],"cc":[],"bcc":[],"subject":"","body":"","blob_ids":[]})", false},
        {"to holds an invalid address",
         R"({"kind":"COMPOSE","to":["nope"],"cc":[],"bcc":[],"subject":"","body":"","blob_ids":[]})", true},
        {"array of seven", R"(["REPLY",["a@b.c"],[],[],"s","b",["x"]])", true},
        {"array of six", R"(["REPLY",["a@b.c"],[],[],"s","b"])", false},
        {"array of eight", R"(["REPLY",["a@b.c"],[],[],"s","b",[],1])", false},
        {"kind as an object", R"([{"FORWARD":null},[],[],[],"s","b",[]])", true},
        {"a string", R"("draft")", false},
    };
    for (const Case& c : cases) {
        auto value = read_json(c.text);
        if (!value) {
            // The parser may already refuse a text, which is fine only for a row that expects a
            // refusal.
            EXPECT_FALSE(c.reads) << c.name;
            continue;
        }
        EXPECT_EQ(draft_input_from_value(*value).has_value(), c.reads) << c.name;
        EXPECT_EQ(deserialize_draft_input(*value).has_value(), c.reads) << c.name;
    }
    // to and cc get different addresses because only position tells them apart here: a reader that
    // swapped the two lists would pass the table above but fail the check of cc.
    auto draft = draft_input_from_value(*read_json(R"(["REPLY",["a@b.c"],["c@d.e"],[],"s","b",["x"]])"));
    ASSERT_TRUE(draft.has_value());
    EXPECT_EQ(draft->kind, Kind::REPLY);
    EXPECT_EQ(draft->cc, std::vector<std::string>{"c@d.e"});
    EXPECT_EQ(draft->blob_ids, std::vector<std::string>{"x"});
}

// Null is a successful read of no context, so the result has two layers: whether the text could be
// read, and whether it held a context. present is compared only when the outer layer succeeded.
TEST(OutgoingReaders, StoredContexts) {
    // References are the eighth of the ten elements, after three empty strings.
    const std::string array_form = R"(["f","p","t","r","","","",["<a@b.c>"],"s","b"])";
    struct Case {
        std::string name;
        std::string text;
        bool reads;
        bool present;
    };
    // reply_to is held back, so that each row can add it, set it to null or leave it out.
    const std::string members =
        R"("account_fingerprint":"f","provider_id":"p","thread_id":"t","source_revision":"r","sender":"",)"
        R"("message_id":"","references":[],"subject":"s","body":"b")";
    const std::vector<Case> cases = {
        {"null is absent", " null", true, false},
        {"object with empty sender", "{" + members + R"(,"reply_to":""})", true, true},
        {"reply_to null", "{" + members + R"(,"reply_to":null})", false, false},
        {"extra member", "{" + members + R"(,"reply_to":"","x":""})", false, false},
        {"missing member", "{" + members + "}", false, false},
        {"array of ten", array_form, true, true},
        {"array of nine", R"(["f","p","t","r","","","",[],"s"])", false, false},
        {"array of eleven", R"(["f","p","t","r","","","",[],"s","b","x"])", false, false},
        {"references of numbers", R"(["f","p","t","r","","","",[1],"s","b"])", false, false},
        {"a string", R"("context")", false, false},
    };
    for (const Case& c : cases) {
        auto context = read_text(deserialize_context_data, c.text);
        EXPECT_EQ(context.has_value(), c.reads) << c.name;
        if (context) {
            EXPECT_EQ(context->has_value(), c.present) << c.name;
        }
    }
    auto read = read_text(deserialize_context_data, array_form);
    // Both layers are tested before the double dereference below.
    ASSERT_TRUE(read && *read);
    EXPECT_EQ((*read)->references, std::vector<std::string>{"<a@b.c>"});
    // Reading judges only the shape; check_context_data judges the content afterwards and refuses
    // the very context that has just been read.
    EXPECT_EQ(check_context_data(**read).error(), "INVALID_NATIVE_CONTEXT");
}

// Base64 text is accepted in one spelling only: standard alphabet, padding present, unused bits
// zero. QQ== is the byte 0x41, and QR== would give the same byte with leftover bits 0001, so it is
// refused and one blob cannot have two texts.
TEST(OutgoingReaders, BlobBytesAreBoundedAndCanonical) {
    // bytes_text is pasted in without escaping. The line-break row therefore writes \\n in C++,
    // which puts the escape \n into the JSON and a real line break into the string that the reader
    // sees.
    auto blob_with = [](std::string bytes_text) {
        return R"({"account_fingerprint":"f","id":"i","filename":"n","media_type":"m","sha256":"s","bytes":")" +
               bytes_text + "\"}";
    };
    struct Case {
        std::string name;
        std::string bytes_text;
        std::string error; // empty: read
    };
    // 11'184'813 characters are also no multiple of four, so that text is malformed as well as too
    // long; expecting the size error shows that the length is judged before the encoding.
    const std::vector<Case> cases = {
        {"QQ==", "QQ==", ""},
        {"empty", "", ""},
        {"no padding", "QQ", "invalid native blob encoding"},
        {"non-zero trailing bits", "QR==", "invalid native blob encoding"},
        {"line break", "QUJD\\nREVG", "invalid native blob encoding"},
        {"url-safe characters", "-_8=", "invalid native blob encoding"},
        {"one over the bound", std::string(11'184'813, 'A'), "native blob size limit"},
    };
    for (const Case& c : cases) {
        auto blob = read_text(deserialize_blob_data, blob_with(c.bytes_text));
        if (c.error.empty()) {
            EXPECT_TRUE(blob.has_value()) << c.name;
            continue;
        }
        // A blob accepted by mistake has to stop the test here, since error() below needs a
        // refusal.
        ASSERT_FALSE(blob.has_value()) << c.name;
        EXPECT_EQ(blob.error(), c.error) << c.name;
    }
    EXPECT_EQ(read_text(deserialize_blob_data, blob_with("QQ=="))->bytes, std::vector<std::uint8_t>{0x41});
    // In the array form the bytes come fifth and sha256 last, unlike the order in which blob_with
    // writes the object.
    auto arrayed = read_text(deserialize_blob_data, R"(["f","i","n","m","YWJj","s"])");
    ASSERT_TRUE(arrayed.has_value());
    EXPECT_EQ(arrayed->sha256, "s");
    EXPECT_NE(read_text(deserialize_blob_data, R"(["f","i","n","m","YWJj"])")
                  .error()
                  .find("struct BlobData with 6 elements"),
              std::string::npos);
    EXPECT_TRUE(read_text(deserialize_blob_list, "[]")->empty());
}

// The two texts differ only in the member x of the attachment, so x is the cause of the refusal.
// The bad attachment is not quietly dropped from the list.
TEST(OutgoingReaders, PreviewRefusesABadAttachmentWhole) {
    const std::string head =
        R"({"kind":"COMPOSE","from":"a","to":[],"cc":[],"bcc":[],"subject":"","body":"","attachments":)";
    EXPECT_TRUE(read_text(deserialize_preview,
                          head + R"([{"id":"i","filename":"f","media_type":"m","size":3,"sha256":"s"}]})"));
    EXPECT_FALSE(
        read_text(deserialize_preview,
                  head + R"([{"id":"i","filename":"f","media_type":"m","size":3,"sha256":"s","x":1}]})"));
}

// Expected texts list the keys alphabetically because write_sorted_compact sorts them; the order
// of the struct fields plays no part.
TEST(OutgoingReaders, ValueFormsCarryEveryMember) {
    // Fields are filled by position. to and bcc hold different addresses and cc is empty, so a
    // mix-up of the three lists would show in the text.
    Preview preview{Kind::FORWARD, "f@x.y", {"a@b.c"}, {}, {"z@b.c"}, "S", "B", {{"i", "n", "m/t", 3, "h"}}};
    EXPECT_EQ(
        write_sorted_compact(preview_to_value(preview)),
        R"({"attachments":[{"filename":"n","id":"i","media_type":"m/t","sha256":"h","size":3}],"bcc":["z@b.c"],)"
        R"("body":"B","cc":[],"from":"f@x.y","kind":"FORWARD","subject":"S","to":["a@b.c"]})");
    DraftInput draft{Kind::COMPOSE, {}, {"c@d.e"}, {}, "s", "b", {"x"}};
    EXPECT_EQ(
        write_sorted_compact(draft_input_to_value(draft)),
        R"({"bcc":[],"blob_ids":["x"],"body":"b","cc":["c@d.e"],"kind":"COMPOSE","subject":"s","to":[]})");
    EXPECT_EQ(write_sorted_compact(draft_kind_to_value(Kind::REPLY)), R"("REPLY")");
    // What a value form holds reads back as the same draft.
    auto again = draft_input_from_value(draft_input_to_value(draft));
    ASSERT_TRUE(again.has_value());
    std::string first, second;
    write_draft_input_json(draft, first);
    write_draft_input_json(*again, second);
    EXPECT_EQ(first, second);
}

} // namespace
} // namespace selka::outgoing

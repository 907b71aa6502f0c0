// The outgoing request road without a provider: the member sets and rules of the
// fourteen actions, the dispatcher's checks before any account is bound (window
// binding, owner guard, native owner binding), the owner-side actions that never bind
// an account, the task's input taken once, and the fixed answer records.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mail/gmail_address.hpp"
#include "mail/gmail_service.hpp"
#include "outgoing/delivery_request.hpp"
#include "outgoing/outgoing_record.hpp"
#include "platform/json_full.hpp"
#include "support/temp_dir.hpp"

namespace selka::outgoing {
namespace {

// Sixty-four lower-case hex digits, the shape the parser accepts for a generation, a revision, a
// digest or a confirm token. The upper-case and 63-digit cases below are refused, so a replacement
// value must keep both the length and the case.
const std::string kHex64 = std::string(64, 'a');
// Operation ids are half as long: 32 lower-case hex digits. The table refuses 31, 33 and upper
// case.
const std::string kHex32 = std::string(32, 'b');

// Starts from a complete COMPOSE draft that the parser accepts, then writes the given members over
// it. A test names just what it changes, as in draft({{"kind", "REPLY"}}), and the other six
// members stay valid.
Json draft(Json changes = Json::object()) {
    Json value{{"kind", "COMPOSE"},        {"to", {"a@example.com"}}, {"cc", Json::array()},
               {"bcc", Json::array()},     {"subject", "Plans"},      {"body", "Hello"},
               {"blob_ids", Json::array()}};
    // Assigning through the name replaces a member that exists and adds one that does not, so a
    // misspelt name in a test would add an extra member and have the request refused for that
    // instead.
    for (const auto& [name, member] : changes.items())
        value[name] = member;
    return value;
}

// Wraps a draft in the members that outgoing_prepare needs. It has neither "source" nor
// "resume_operation_id"; a test adds these through with(), since a REPLY without its source is
// refused and a COMPOSE with one is refused too.
Json prepare(Json draft_value) {
    return Json{{"action", "outgoing_prepare"},
                {"account_id", "gmail-1"},
                {"generation", kHex64},
                {"draft", std::move(draft_value)}};
}

// The mail a reply answers: an id of "mail-" plus 64 hex digits, and its revision. The parser
// refuses a further member inside this object as well as in the request around it.
Json source() {
    return Json{{"id", "mail-" + kHex64}, {"source_revision", kHex64}};
}

// Takes the request by value and returns the changed copy, so a base such as `blob` can be reused
// by many cases without one case's change leaking into the next. It serves both to replace a
// member and to add a foreign one.
Json with(Json request, const std::string& name, Json value) {
    request[name] = std::move(value);
    return request;
}

// The counterpart of with(): returns a copy that lacks one member, to show that a required member
// cannot be left out.
Json without(Json request, const std::string& name) {
    request.erase(name);
    return request;
}

// Repeats one address `count` times. The case with 40, 40 and 20 recipients passes with these, so
// the parser counts entries across "to", "cc" and "bcc" as they stand, without merging equal ones:
// 100 pass and 101 are refused.
std::vector<Json> addresses(std::size_t count) {
    return std::vector<Json>(count, Json("x@example.com"));
}

// One well-formed request of each action.
std::vector<Json> well_formed() {
    // The positions in this list matter: the rules table picks the confirm request as [16], the
    // blob as [17] and the import as [18]. Put a new request at the end, or adjust those indexes.
    // Drafts, draft export and status appear twice, and prepare three times, to cover their
    // optional members and variants. The forward names a resumed operation in place of a source.
    return {
        Json{{"action", "outgoing_drafts"}},
        Json{{"action", "outgoing_drafts"}, {"account_id", "gmail-1"}},
        Json{{"action", "outgoing_legacy_drafts"}, {"account_id", "gmail-1"}},
        Json{{"action", "outgoing_draft_read"}, {"operation_id", kHex32}},
        Json{{"action", "outgoing_draft_export"}, {"operation_id", kHex32}, {"format", "EML"}},
        Json{{"action", "outgoing_draft_export"}, {"operation_id", kHex32}, {"format", "TEXT"}},
        Json{{"action", "outgoing_legacy_read"}, {"draft_id", "legacy-" + kHex64}},
        Json{{"action", "outgoing_legacy_export"}, {"draft_id", "legacy-" + kHex64}, {"format", "JSON"}},
        Json{{"action", "outgoing_legacy_recovery_prepare"}},
        Json{{"action", "outgoing_legacy_recovery_confirm"},
             {"handle", "legacy-import-" + kHex64},
             {"sha256", kHex64},
             {"confirm_token", kHex64}},
        Json{{"action", "outgoing_status"}},
        Json{{"action", "outgoing_status"}, {"account_id", "gmail-1"}, {"operation_id", kHex32}},
        Json{{"action", "outgoing_abandon"}, {"account_id", "gmail-1"}, {"operation_id", kHex32}},
        prepare(draft()),
        with(prepare(draft({{"kind", "REPLY"}})), "source", source()),
        with(prepare(draft({{"kind", "FORWARD"}})), "resume_operation_id", kHex32),
        Json{{"action", "outgoing_confirm"},
             {"account_id", "gmail-1"},
             {"generation", kHex64},
             {"operation_id", kHex32},
             {"preview_sha256", kHex64},
             {"confirm_token", kHex64}},
        Json{{"action", "outgoing_blob"},
             {"account_id", "gmail-1"},
             {"generation", kHex64},
             {"filename", "plan.pdf"},
             {"mime_type", "text/plain"},
             {"data_base64", "AQ=="}},
        Json{{"action", "outgoing_blob_import"},
             {"account_id", "gmail-1"},
             {"generation", kHex64},
             {"id", "mail-" + kHex64},
             {"source_revision", kHex64},
             {"attachment_id", "attachment-" + kHex64},
             {"attachment_revision", kHex64}},
    };
}

// Each accepted form must parse before the table below means anything: its refusals are made by
// altering one of these forms, and would prove nothing if the unaltered request were refused too.
TEST(DeliveryRequest, EveryActionHasItsMemberSet) {
    for (const Json& request : well_formed())
        EXPECT_TRUE(parse_delivery_request(request)) << request.dump();
}

// Pairs of cases sit on either side of a limit, such as 16,384 and 16,385 body characters, so a
// limit moved by one fails here. As every refusal carries the same code, a case should break a
// single rule; otherwise a second fault could hide that the first is no longer checked.
TEST(DeliveryRequest, TheRulesOfBothTablesHold) {
    // Picked by position in well_formed(): [17] is the outgoing_blob request and [18] the
    // outgoing_blob_import request.
    const Json blob = well_formed()[17];
    const Json import = well_formed()[18];
    struct Case {
        std::string name;
        Json request;
        // True when the parser must accept the request, false when it must refuse it.
        bool passes;
    };
    const Case cases[] = {
        {"not an object", Json::array({"outgoing_status"}), false},
        {"no action", Json::object(), false},
        {"an action that is no text", Json{{"action", 7}}, false},
        {"an unknown action", Json{{"action", "outgoing_send"}}, false},
        {"status with a draft", Json{{"action", "outgoing_status"}, {"draft", draft()}}, false},
        {"a required member missing", without(blob, "mime_type"), false},
        {"account id of 128 characters", with(blob, "account_id", std::string(128, 'x')), true},
        {"account id of 129 characters", with(blob, "account_id", std::string(129, 'x')), false},
        {"account id of 128 two-byte characters",
         with(blob, "account_id",
              [] {
                  // Builds 128 characters that take 256 bytes in UTF-8. The request passes, which
                  // shows that the 128 limit on an account id counts characters; a limit on bytes
                  // would already refuse it after 64 of them.
                  std::string id;
                  for (int i = 0; i < 128; ++i)
                      id += "\u00e9";
                  return id;
              }()),
         true},
        {"empty account id", with(blob, "account_id", ""), false},
        {"account id with a line feed", with(blob, "account_id", "gmail\n1"), false},
        {"account id with U+0085", with(blob, "account_id", "gmail\u00851"), false},
        {"generation in upper case", with(blob, "generation", std::string(64, 'A')), false},
        {"generation of 63 digits", with(blob, "generation", std::string(63, 'a')), false},
        {"operation id of 31 digits",
         Json{{"action", "outgoing_draft_read"}, {"operation_id", std::string(31, 'b')}}, false},
        {"operation id of 33 digits",
         Json{{"action", "outgoing_draft_read"}, {"operation_id", std::string(33, 'b')}}, false},
        {"operation id in upper case",
         Json{{"action", "outgoing_draft_read"}, {"operation_id", std::string(32, 'B')}}, false},
        {"an EML legacy export",
         Json{{"action", "outgoing_legacy_export"}, {"draft_id", "legacy-" + kHex64}, {"format", "EML"}},
         false},
        {"a JSON draft export",
         Json{{"action", "outgoing_draft_export"}, {"operation_id", kHex32}, {"format", "JSON"}}, false},
        {"a draft id without its prefix", Json{{"action", "outgoing_legacy_read"}, {"draft_id", kHex64}},
         false},
        {"a recovery handle of a draft",
         Json{{"action", "outgoing_legacy_recovery_confirm"},
              {"handle", "legacy-" + kHex64},
              {"sha256", kHex64},
              {"confirm_token", kHex64}},
         false},
        {"resume and source together",
         with(with(prepare(draft()), "resume_operation_id", kHex32), "source", source()), false},
        {"a reply without its source", prepare(draft({{"kind", "REPLY"}})), false},
        {"a compose with a source", with(prepare(draft()), "source", source()), false},
        {"a source with an extra member",
         with(prepare(draft({{"kind", "REPLY"}})), "source", with(source(), "x", 1)), false},
        {"an unknown kind", prepare(draft({{"kind", "compose"}})), false},
        {"a draft with an extra member", prepare(with(draft(), "x", 1)), false},
        {"40, 40 and 20 recipients",
         prepare(draft({{"to", addresses(40)}, {"cc", addresses(40)}, {"bcc", addresses(20)}})), true},
        {"40, 40 and 21 recipients",
         prepare(draft({{"to", addresses(40)}, {"cc", addresses(40)}, {"bcc", addresses(21)}})), false},
        {"an empty recipient", prepare(draft({{"to", {""}}})), false},
        {"a recipient of 255 characters", prepare(draft({{"to", {std::string(255, 'a')}}})), false},
        {"a body of spaces and line breaks", prepare(draft({{"body", "  \r\n \n"}})), false},
        {"a body of U+3000 only", prepare(draft({{"body", "\u3000\u3000"}})), false},
        {"a body with a TAB", prepare(draft({{"body", "a\tb"}})), true},
        {"a body with a form feed", prepare(draft({{"body", "a\fb"}})), false},
        {"a body with U+0085", prepare(draft({{"body", "a\u0085b"}})), false},
        {"a body of 16,384 characters", prepare(draft({{"body", std::string(16'384, 'x')}})), true},
        {"a body of 16,385 characters", prepare(draft({{"body", std::string(16'385, 'x')}})), false},
        {"a subject of 512 characters", prepare(draft({{"subject", std::string(512, 's')}})), true},
        {"a subject of 513 characters", prepare(draft({{"subject", std::string(513, 's')}})), false},
        {"a subject with a TAB", prepare(draft({{"subject", "a\tb"}})), false},
        {"an empty subject", prepare(draft({{"subject", ""}})), true},
        {"16 blob ids", prepare(draft({{"blob_ids", std::vector<Json>(16, Json("blob-" + kHex64))}})), true},
        {"17 blob ids", prepare(draft({{"blob_ids", std::vector<Json>(17, Json("blob-" + kHex64))}})), false},
        {"a blob id of 63 digits", prepare(draft({{"blob_ids", {"blob-" + std::string(63, 'a')}}})), false},
        {"mime type text/", with(blob, "mime_type", "text/"), false},
        {"mime type /plain", with(blob, "mime_type", "/plain"), false},
        {"mime type text/plain/x", with(blob, "mime_type", "text/plain/x"), false},
        {"mime type with a parameter", with(blob, "mime_type", "text/plain; charset=utf-8"), false},
        {"an empty file name", with(blob, "filename", ""), false},
        {"a file name of 181 bytes", with(blob, "filename", std::string(181, 'f')), false},
        {"a file name with a colon", with(blob, "filename", "a:b"), false},
        {"data of 6,990,508 bytes", with(blob, "data_base64", std::string(6'990'508, 'A')), true},
        {"data of 6,990,509 bytes", with(blob, "data_base64", std::string(6'990'509, 'A')), false},
        {"data with a byte above 0x7f", with(blob, "data_base64", "A\u00e9=="), false},
        {"an import id of 63 digits", with(import, "id", "mail-" + std::string(63, 'a')), false},
        {"an attachment id without its prefix", with(import, "attachment_id", kHex64), false},
        {"an attachment revision in upper case", with(import, "attachment_revision", std::string(64, 'F')),
         false},
        {"a confirm token of 63 digits", with(well_formed()[16], "confirm_token", std::string(63, 'a')),
         false},
    };
    // The case name is printed with each failure, since the requests alone are hard to tell apart,
    // and EXPECT lets the remaining cases run after one fails.
    for (const auto& c : cases) {
        auto parsed = parse_delivery_request(c.request);
        EXPECT_EQ(parsed.has_value(), c.passes) << c.name;
        // error() may be read only when there is no value, hence the test before it.
        if (!parsed) {
            // All refusals share one code, whichever rule was broken, so a caller cannot learn the
            // rule from the answer.
            EXPECT_EQ(parsed.error(), "POSTWELL_OUTGOING_REQUEST_HELD") << c.name;
        }
    }
}

// An authority whose guard counts its runs and answers what the test set.
struct CountedAuthority {
    // Held through a shared pointer, so every authority made from this object and every copy of
    // its guard adds to the same count, and the test can read or reset it from outside.
    std::shared_ptr<int> runs = std::make_shared<int>(0);
    // An empty optional lets the guard pass; a text in it becomes the guard's refusal. Being
    // shared, it can be changed after make() has returned, and it stays set until someone resets
    // it.
    std::shared_ptr<std::optional<std::string>> refusal = std::make_shared<std::optional<std::string>>();
    // The label is the window binding that the dispatcher checks. The default is an accepted one,
    // so tests that are not about the binding can leave it out.
    std::shared_ptr<const RequestAuthority> make(std::string label = "main-w0-s0") const {
        // The lambda captures copies of the shared pointers and not `this`, so the guard remains
        // valid even if it outlives this object.
        return std::make_shared<const RequestAuthority>(RequestAuthority{
            std::move(label), [runs = runs, refusal = refusal]() -> tl::expected<void, std::string> {
                // Counted before the refusal is looked at, so a run that ends in a refusal counts
                // as well.
                ++*runs;
                // The first star reaches the optional, the second its text; that text is copied
                // into the error and the setting itself is left in place.
                if (*refusal) return tl::make_unexpected(**refusal);
                return {};
            }});
    }
};

// GoogleTest builds a new fixture for each test, so the folder, the run count and the refusal
// start afresh there; within one test they are shared by all its cases.
class DeliveryDispatch : public ::testing::Test {
protected:
    // A mail folder with no registration: binding an account fails at its first read.
    std::shared_ptr<GmailService> service(std::optional<std::string> binding = std::string("owner-binding")) {
        // The "gmail" folder is named but not created in the temporary folder. The tests rely on
        // this: code that gets past the checks stops at the missing folder, and its error tells
        // how far it came. Passing std::nullopt gives a service without a native owner binding.
        return std::make_shared<GmailService>((dir_.path() / "gmail").string(), std::move(binding),
                                              std::chrono::seconds(300), nullptr);
    }

    test::TempDir dir_{"selka-delivery-dispatch"};
    // Every authority a test makes comes from this one object, so its count covers all calls since
    // the last reset.
    CountedAuthority owner_;
};

// The order runs: request, window binding, guard, native owner binding, handler. Two cases break
// two checks at once to prove it, since the error must then be that of the earlier check. The
// others break one check or, in the last case, none.
TEST_F(DeliveryDispatch, TheChecksBeforeTheAccountRunInTheirOrder) {
    const Json status{{"action", "outgoing_status"}};
    struct Case {
        std::string name;
        // Kept as a callable and run in the loop, so that a case's setup, such as the guard's
        // refusal, takes effect at its own turn and not while the table is built.
        std::function<DeliveryAnswer()> run;
        std::string expected;
    };
    const Case cases[] = {
        {"a held request",
         [&] {
             // The action is unknown and the window binding is empty. The answer names the
             // request, so the request is parsed before the binding is looked at.
             return handle_delivery_request(service(), Json{{"action", "x"}}, owner_.make(""));
         },
         "POSTWELL_OUTGOING_REQUEST_HELD"},
        {"an empty window binding",
         [&] { return handle_delivery_request(service(), status, owner_.make("")); },
         "POSTWELL_OUTGOING_WINDOW_HELD"},
        {"a window binding of 129 bytes",
         [&] { return handle_delivery_request(service(), status, owner_.make(std::string(129, 'm'))); },
         "POSTWELL_OUTGOING_WINDOW_HELD"},
        {"a window binding with a control",
         [&] { return handle_delivery_request(service(), status, owner_.make("main\x7f")); },
         "POSTWELL_OUTGOING_WINDOW_HELD"},
        {"the guard's refusal",
         [&] {
             *owner_.refusal = "POSTWELL_WINDOW_HIDDEN";
             // This service also lacks its native owner binding, yet the guard's refusal comes
             // back: the guard runs before that binding is checked.
             auto answer = handle_delivery_request(service(std::nullopt), status, owner_.make());
             // The refusal is shared by all authorities of this test; left in place, it would
             // answer for the cases that follow.
             owner_.refusal->reset();
             return answer;
         },
         "POSTWELL_WINDOW_HIDDEN"},
        {"no native owner binding",
         [&] { return handle_delivery_request(service(std::nullopt), status, owner_.make()); },
         "POSTWELL_OUTGOING_NATIVE_OWNER_REQUIRED"},
        {"a native owner binding of 513 bytes",
         [&] { return handle_delivery_request(service(std::string(513, 'o')), status, owner_.make()); },
         "POSTWELL_OUTGOING_NATIVE_OWNER_REQUIRED"},
        {"a native owner binding with a line feed",
         [&] { return handle_delivery_request(service("owner\nbinding"), status, owner_.make()); },
         "POSTWELL_OUTGOING_NATIVE_OWNER_REQUIRED"},
        // The handler cannot make the journal's folder in a mail folder that is absent.
        {"a window binding of 128 bytes reaches the handler",
         [&] {
             // Both bindings are at their longest accepted length, 512 and 128 bytes, one byte
             // below the refused cases above. The storage error comes from the handler, so every
             // earlier check has passed.
             return handle_delivery_request(service(std::string(512, 'o')), status,
                                            owner_.make(std::string(128, 'm')));
         },
         "POSTWELL_OUTGOING_STORAGE_CUSTODY"},
    };
    for (const auto& c : cases) {
        auto answer = c.run();
        // A case that succeeds ends the whole test here, because reading error() on an answer that
        // holds a value is not allowed.
        ASSERT_FALSE(answer) << c.name;
        EXPECT_EQ(answer.error(), c.expected) << c.name;
    }
}

// Tells the two kinds of action apart by the error each ends with and by how often the guard ran,
// since with an absent mail folder none of them can succeed.
TEST_F(DeliveryDispatch, OnlyTheFourAccountActionsBindAnAccount) {
    for (const Json& request : well_formed()) {
        const std::string action = request["action"];
        *owner_.runs = 0;
        auto answer = handle_delivery_request(service(), request, owner_.make());
        ASSERT_FALSE(answer) << action;
        // The owner-side handler fails making its folder in the absent mail folder (the
        // journal's, or the earlier drafts' for the legacy actions) after its own guard
        // runs; the binding runs its guard once, then fails reading the missing registration.
        const bool legacy = action.starts_with("outgoing_legacy_");
        // The branch follows the program's own classification. An action put in the wrong class
        // would be checked against the wrong error and so fail here.
        if (is_owner_side_action(action)) {
            EXPECT_EQ(answer.error(),
                      legacy ? "POSTWELL_STORAGE_CUSTODY" : "POSTWELL_OUTGOING_STORAGE_CUSTODY")
                << action;
            // One run belongs to the dispatcher's check, the rest to the handler: 1 + 1 for the
            // legacy actions and 1 + 2 for those that use the journal. A change in these counts
            // means that a guard check was added or dropped on the way.
            EXPECT_EQ(*owner_.runs, legacy ? 2 : 3) << action;
        } else {
            // The dispatcher's run plus the one made while binding the account: 1 + 1.
            EXPECT_EQ(*owner_.runs, 2) << action;
            // The exact error is left open; what matters is that neither storage code appears, as
            // either would mean that an owner-side handler had taken the request.
            EXPECT_NE(answer.error(), "POSTWELL_STORAGE_CUSTODY") << action;
            EXPECT_NE(answer.error(), "POSTWELL_OUTGOING_STORAGE_CUSTODY") << action;
        }
    }
}

// A task gives up its input on the first run, so a repeated run cannot carry out the request
// twice, and the mail service is not kept alive by a finished task.
TEST_F(DeliveryDispatch, TheTaskInputIsTakenOnceAndLetGo) {
    auto mail = service();
    DeliveryTask task(DeliveryInput{owner_.make(), JsonBox(Json{{"action", "outgoing_status"}}), mail});
    // One share is the local `mail`, the other is inside the task. This is the starting figure for
    // the check after the run.
    EXPECT_EQ(mail.use_count(), 2);
    EXPECT_EQ(run_delivery_task(task).error(), "POSTWELL_OUTGOING_STORAGE_CUSTODY");
    EXPECT_EQ(mail.use_count(), 1) << "the task's share is gone";
    EXPECT_FALSE(task.take());
    // Remembered after the first run, so that the comparison below shows what the second run
    // added, which must be nothing.
    const int runs = *owner_.runs;
    EXPECT_EQ(run_delivery_task(task).error(), "POSTWELL_OUTGOING_NATIVE_UNAVAILABLE");
    EXPECT_EQ(*owner_.runs, runs) << "the second run had nothing to answer";
}

// The members come out sorted by their bytes whatever the order they were set in, so the text of a
// record is fixed and can be compared whole.
TEST(OutgoingRecord, RecordsAreWrittenInByteOrder) {
    const Json record = postwell_outgoing_record("outgoing_drafts");
    EXPECT_EQ(write_sorted_compact(record),
              R"({"action":"outgoing_drafts","delivery_available":true,"ok":true,)"
              R"("schema":"SELKA_POSTWELL_OUTGOING_V1","source":"LOCAL_GMAIL"})");
    Json extended = postwell_outgoing_record(Json("outgoing_blob"));
    // Set in the order "blob", "account_id" on purpose. The text must still begin with
    // "account_id", then "action", then "blob": "acc" sorts before "act", and both before "b".
    extended["blob"] = 1;
    extended["account_id"] = "a";
    // rfind with start position 0 can match only at the very beginning, so this tests the prefix
    // and leaves the remaining members open.
    EXPECT_EQ(
        write_sorted_compact(extended).rfind(R"({"account_id":"a","action":"outgoing_blob","blob":1,)", 0),
        0U);

    // The flags for the earlier drafts say that delivery is not available, where the plain record
    // above says that it is. A name that is the beginning of another sorts first, so "owner_local"
    // precedes "owner_local_drafts_available".
    const Json flags = outgoing_delivery_flags("outgoing_legacy_drafts");
    EXPECT_EQ(
        write_sorted_compact(flags),
        R"({"action":"outgoing_legacy_drafts","delivery_available":false,"historical_source":true,)"
        R"("ok":true,"owner_local":true,"owner_local_drafts_available":true,)"
        R"("schema":"SELKA_POSTWELL_OUTGOING_V1","source":"LOCAL_GMAIL","source_current_verified":false})");
}

TEST(OutgoingRecord, AnExportCarriesItsBytes) {
    // An empty export is still a complete object: size 0, empty data, and the digest of zero bytes
    // in place of a missing one.
    const Json empty = build_export_object("a.eml", "message/rfc822", {});
    EXPECT_EQ(empty["size"], 0);
    EXPECT_EQ(empty["data_base64"], "");
    EXPECT_EQ(empty["sha256"], sha256_hex(""));
    // Chosen to include a byte above 0x7f and a zero byte, which text handling could alter or stop
    // at. In base64 the bits of ff 00 41 split into 63, 48, 1, 1, which is "/wBB".
    const std::vector<std::uint8_t> bytes{0xff, 0x00, 0x41};
    const Json three = build_export_object("x.txt", "text/plain", bytes);
    // The expected digest is taken over a string built with an explicit length of 3; without it
    // the zero byte would end the literal after its first byte.
    EXPECT_EQ(write_sorted_compact(three),
              std::string(R"({"data_base64":"/wBB","filename":"x.txt","mime_type":"text/plain","sha256":")") +
                  sha256_hex(std::string("\xff\x00\x41", 3)) + R"(","size":3})");
}

} // namespace
} // namespace selka::outgoing

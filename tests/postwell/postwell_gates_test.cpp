// The mail area's shared gates without a window: the request reader, the message
// identity, the stored-draft check, the draft a projection becomes, the outgoing flag,
// the two admissions of provider pages and the session's rejection.
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/json_full.hpp"
#include "postwell/postwell_message.hpp"
#include "postwell/postwell_request.hpp"
#include "postwell/postwell_session.hpp"

namespace selka {
namespace {

using nlohmann::json;

// Runs each gate against tables of inputs, most rows sitting on or just past one limit, and
// compares the result with "ok" or the gate's error code. Request rows are JSON text that parse()
// turns into values for the request reader. Draft rows are edits that stored_draft() applies to
// one valid draft, recomputing the identity around the edit so that the intended defect is the one
// that counts. projection_of() turns the same valid draft back into a message, which lets the
// draft builder be checked by comparing its result with the original. The preview rows share one
// set of seen ids, so their order matters.
constexpr const char* kFourByteChar = "\xF0\x9F\x98\x80"; // U+1F600
// The multi-byte characters tell a limit in characters from one in bytes: 128 of these take 256
// bytes and still pass as an account id, and 2048 four-byte ones take 8192 bytes and pass as q.
constexpr const char* kTwoByteChar = "\xC3\xA9";          // U+00E9

std::string repeat(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i)
        out.append(piece);
    return out;
}

std::string hex64(char digit = 'a') {
    return std::string(64, digit);
}

// Uses EXPECT because gtest's ASSERT macros return without a value and so cannot stand in a
// function that returns one. Text that cannot be read fails the test, and the caller goes on with
// a null value.
Json parse(const std::string& text) {
    auto value = read_json(text);
    EXPECT_TRUE(value) << text;
    return value ? *value : Json();
}

// Folds success and failure into one text, so a failed comparison prints the error code itself and
// two gates can be compared with each other directly.
std::string outcome(const tl::expected<void, std::string>& result) {
    return result ? "ok" : result.error();
}

// ---- the request reader ----------------------------------------------------------------

TEST(PostwellRequest, ReadsEachActionByItsMembersAndForms) {
    // The quotes belong to the value: these four are complete JSON strings, spliced into the
    // request texts between raw literals. Rows that need a malformed or upper-case id write their
    // own quotes instead.
    const std::string id = "\"mail-" + hex64() + "\"";
    const std::string digest = "\"" + hex64('b') + "\"";
    const std::string cursor = "\"cursor-" + hex64('c') + "\"";
    const std::string attachment = "\"attachment-" + hex64('d') + "\"";
    struct Case {
        const char* name;
        // Kept as text so that a number reaches read_json as it is spelled: 40, 40.0 and 4e1 are
        // equal in value, but the rows accept only the first.
        std::string request;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"drafts alone", R"({"action":"drafts"})", true},
        {"drafts with an account", R"({"action":"drafts","account_id":"a"})", false},
        {"inbox alone", R"({"action":"inbox"})", true},
        {"offset 0", R"({"action":"inbox","offset":0})", true},
        {"offset 40", R"({"action":"inbox","offset":40})", true},
        {"offset 100000", R"({"action":"inbox","offset":100000})", true},
        {"offset 39", R"({"action":"inbox","offset":39})", false},
        {"offset -40", R"({"action":"inbox","offset":-40})", false},
        {"offset 40.0", R"({"action":"inbox","offset":40.0})", false},
        {"offset 4e1", R"({"action":"inbox","offset":4e1})", false},
        {"offset 100040", R"({"action":"inbox","offset":100040})", false},
        {"offset as text", R"({"action":"inbox","offset":"40"})", false},
        {"cursor with generation",
         R"({"action":"inbox","cursor":)" + cursor + R"(,"generation":)" + digest + "}", true},
        {"cursor without generation", R"({"action":"inbox","cursor":)" + cursor + "}", false},
        {"generation without cursor", R"({"action":"search","q":"x","generation":)" + digest + "}", false},
        {"cursor, generation and offset 0",
         R"({"action":"inbox","offset":0,"cursor":)" + cursor + R"(,"generation":)" + digest + "}", false},
        {"cursor of 63 digits",
         R"({"action":"inbox","cursor":"cursor-)" + std::string(63, 'c') + R"(","generation":)" + digest +
             "}",
         false},
        {"search", R"({"action":"search","q":"invoice"})", true},
        {"search without q", R"({"action":"search"})", false},
        {"q empty", R"({"action":"search","q":""})", false},
        {"q blank", R"({"action":"search","q":"  \u3000 "})", false},
        {"q of 2048 four-byte characters",
         R"({"action":"search","q":")" + repeat(kFourByteChar, 2048) + "\"}", true},
        {"q of 2049 four-byte characters",
         R"({"action":"search","q":")" + repeat(kFourByteChar, 2049) + "\"}", false},
        {"q with a line feed", R"({"action":"search","q":"a\nb"})", false},
        {"q on an inbox request", R"({"action":"inbox","q":"x"})", false},
        {"account id empty", R"({"action":"inbox","account_id":""})", false},
        {"account id of 128 two-byte characters",
         R"({"action":"folders","account_id":")" + repeat(kTwoByteChar, 128) + "\"}", true},
        {"account id of 129 characters",
         R"({"action":"folders","account_id":")" + std::string(129, 'a') + "\"}", false},
        {"account id null", R"({"action":"inbox","account_id":null})", false},
        {"account id with a tab", R"({"action":"inbox","account_id":"a\tb"})", false},
        {"folder Inbox", R"({"action":"inbox","folder":"Inbox"})", false},
        {"folder PROVIDER_DRAFTS", R"({"action":"inbox","folder":"PROVIDER_DRAFTS"})", true},
        {"message",
         R"({"action":"message","account_id":"a","id":)" + id + R"(,"generation":)" + digest +
             R"(,"source_revision":)" + digest + "}",
         true},
        {"message with upper-case hex id",
         R"({"action":"message","account_id":"a","id":"mail-)" + hex64('A') + R"(","generation":)" + digest +
             R"(,"source_revision":)" + digest + "}",
         true},
        {"message without account",
         R"({"action":"message","id":)" + id + R"(,"generation":)" + digest + R"(,"source_revision":)" +
             digest + "}",
         false},
        {"message with a folder",
         R"({"action":"message","account_id":"a","folder":"ALL","id":)" + id + R"(,"generation":)" + digest +
             R"(,"source_revision":)" + digest + "}",
         false},
        {"attachment",
         R"({"action":"attachment","account_id":"a","id":)" + id + R"(,"generation":)" + digest +
             R"(,"source_revision":)" + digest + R"(,"attachment_id":)" + attachment +
             R"(,"attachment_revision":)" + digest + "}",
         true},
        {"attachment without its id",
         R"({"action":"attachment","account_id":"a","id":)" + id + R"(,"generation":)" + digest +
             R"(,"source_revision":)" + digest + R"(,"attachment_revision":)" + digest + "}",
         false},
        {"draft save",
         R"({"action":"draft_save","id":)" + id + R"(,"generation":)" + digest + R"(,"source_revision":)" +
             digest + R"(,"subject":"","text":"Thanks,\n\tA"})",
         true},
        {"draft save without subject",
         R"({"action":"draft_save","id":)" + id + R"(,"generation":)" + digest + R"(,"source_revision":)" +
             digest + R"(,"text":"Thanks"})",
         false},
        {"draft save with a blank text",
         R"({"action":"draft_save","id":)" + id + R"(,"generation":)" + digest + R"(,"source_revision":)" +
             digest + R"(,"subject":"s","text":" \n"})",
         false},
        {"draft save with a text of 16385 characters",
         R"({"action":"draft_save","id":)" + id + R"(,"generation":)" + digest + R"(,"source_revision":)" +
             digest + R"(,"subject":"s","text":")" + std::string(16385, 't') + "\"}",
         false},
        {"draft discard", R"({"action":"draft_discard","id":)" + id + "}", true},
        {"draft discard of a short id", R"({"action":"draft_discard","id":"mail-abc"})", false},
        {"unknown action", R"({"action":"Inbox"})", false},
        {"outgoing without underscore", R"({"action":"outgoing"})", false},
        {"no action", R"({"offset":0})", false},
        {"not an object", R"(["inbox"])", false},
        {"a text", R"("inbox")", false},
    };
    for (const auto& c : cases) {
        const Json request = parse(c.request);
        const Json before = request;
        // Refusals share one code, so a row cannot show which rule held it. A new refused row
        // should therefore differ from an accepted one in a single point.
        EXPECT_EQ(outcome(parse_postwell_request(request)), c.accepted ? "ok" : "POSTWELL_REQUEST_HELD")
            << c.name;
        // Holds for refused requests as well: reading a request must leave it as it came.
        EXPECT_TRUE(json_equal(request, before)) << c.name;
    }
}

// ---- the message identity and the stored draft -------------------------------------------

TEST(PostwellMessage, IdentityIsTheTaggedDigestOfAccountAndProviderId) {
    // Digests computed with sha256sum over the tagged text.
    auto plain = postwell_message_identity("owner@example.com", "18c2f0a1b2c3d4e5");
    // The digests are written out instead of computed here, so any change to the tagged text, even
    // to a separator, shows up as a failure.
    EXPECT_EQ(plain.digest, "465d58e097e39e3f8f68046876e35f0808dfffdd678f2719a565b30d6a79d7a7");
    EXPECT_EQ(plain.id, "mail-465d58e097e39e3f8f68046876e35f0808dfffdd678f2719a565b30d6a79d7a7");
    // The reference carries the account and the provider id in clear, joined by colons, while the
    // id carries only the digest behind "mail-".
    EXPECT_EQ(plain.source_ref, "local-gmail-message:owner@example.com:18c2f0a1b2c3d4e5");
    // The accented letter is given as its two UTF-8 bytes, which fixes the digest for an account
    // id outside ASCII.
    auto accented = postwell_message_identity("acct-\xc3\xa9", "m_1-A");
    EXPECT_EQ(accented.digest, "85b06ead25a51aff16d38fbab005ade29f71e44370fc58c73daf67bc7b66917b");
}

// A valid stored draft; `change` edits it and the identity follows its account and
// provider message id unless `keep_identity` is set.
Json stored_draft(const std::function<void(Json&)>& change = {}, bool keep_identity = false) {
    // These 17 members, the three digests set below and the three that identify() writes make the
    // 23 of a stored draft. That is why one more member is the "24th" in the table.
    Json draft = parse(R"({
        "account_id": "owner@example.com", "account_address": "owner@example.com", "connected_at": 1700000000,
        "provider_message_id": "18c2f0a1b2c3d4e5", "thread_id": "18c2f0a1b2c3d4e0",
        "sender": "Ada <ada@example.com>", "received_at": "Mon, 4 Mar 2024 09:00:00 +0000",
        "subject": "Re: invoice", "text": "Thanks, I will pay it today.", "recipient": "ada@example.com",
        "message_id_header": "<abc@mail.example.com>", "references": "<abc@mail.example.com>",
        "content_kind": "GMAIL_FULL_TEXT", "body_available": true, "state": "UNSENT",
        "delivery_available": false, "send_default": "OWNER_REVIEW_REQUIRED"})");
    // The digits differ from one another, so a builder that copied one digest into another's place
    // would fail the comparison with this draft.
    draft["generation"] = hex64('1');
    draft["source_revision"] = hex64('2');
    draft["body_sha256"] = hex64('3');
    // The three members are derived together from the two ids. A null from string_member counts as
    // an empty text, so an edit may remove an id or change its type without breaking this step.
    auto identify = [&draft] {
        const std::string* account = string_member(draft, "account_id");
        const std::string* provider = string_member(draft, "provider_message_id");
        auto identity = postwell_message_identity(account ? *account : "", provider ? *provider : "");
        draft["id"] = identity.id;
        draft["projection_sha256"] = identity.digest;
        draft["source_ref"] = identity.source_ref;
    };
    // Runs before the edit because an edit may read the derived members, as the upper-case id row
    // does with projection_sha256.
    identify();
    // An empty std::function throws when called, and the default argument and the "as written" row
    // both pass one.
    if (change) change(draft);
    // Runs again so that a new account or provider id gets its matching identity; without it an
    // overlong account_id would be held for the mismatch and prove nothing about its length. It
    // also overwrites edits to the derived members themselves, which is why such rows set
    // keep_identity. The object test is needed because a text key on an array throws.
    if (!keep_identity && draft.is_object()) identify();
    return draft;
}

// The edit owns its member name and value, since it is stored in a table and runs long after this
// call returns. Assigning by key replaces a member that exists and adds one that does not, which
// is how reply_eligible becomes the extra member.
std::function<void(Json&)> set(std::string member, Json value) {
    return [member = std::move(member), value = std::move(value)](Json& draft) { draft[member] = value; };
}

TEST(PostwellMessage, StoredDraftsPassOnlyInTheirExactForm) {
    struct Case {
        std::string name;
        std::function<void(Json&)> change;
        bool accepted;
        // Rows that leave this out get a recomputed identity. It must be true where the mismatch
        // itself is under test, or the second identify() would repair the draft and the row would
        // pass.
        bool keep_identity = false;
    };
    // Upper-case digits pass in generation, where only the form is judged, but not in id, which
    // must equal the identity recomputed from the account and provider id. For the same reason a
    // well-formed but different projection digest is held.
    std::vector<Case> cases = {
        {"as written", {}, true},
        {"empty subject", set("subject", ""), true},
        {"connected_at 0", set("connected_at", 0), true},
        {"upper-case generation digits", set("generation", hex64('A')), true},
        {"a 24th member", set("reply_eligible", true), false},
        {"a member missing", [](Json& d) { d.erase("references"); }, false},
        {"upper-case hex id",
         [](Json& d) {
             // Only the letters change: 465d58... becomes 465D58.... The projection digest in the
             // draft stays in lower case, so the id alone is off.
             std::string digest = d["projection_sha256"].get<std::string>();
             for (char& c : digest)
                 if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
             d["id"] = "mail-" + digest;
         },
         false, true},
        {"state SENT", set("state", "SENT"), false},
        {"delivery available", set("delivery_available", true), false},
        {"body not available", set("body_available", false), false},
        {"another content kind", set("content_kind", "GMAIL_SNIPPET"), false},
        {"another send default", set("send_default", "SEND_NOW"), false},
        {"connected_at 1.5", set("connected_at", 1.5), false},
        {"connected_at -1", set("connected_at", -1), false},
        {"connected_at as text", set("connected_at", "1"), false},
        {"blank text", set("text", " \t\n\u3000"), false},
        {"text with a bell", set("text", "a\x07"), false},
        {"subject with a line feed", set("subject", "a\nb"), false},
        {"empty recipient", set("recipient", ""), false},
        {"provider id with a dot", set("provider_message_id", "18c2.f0"), false},
        {"generation of 63 digits", set("generation", std::string(63, 'a')), false},
        {"another projection digest", set("projection_sha256", hex64('f')), false, true},
        {"another source ref", set("source_ref", "local-gmail-message:x:y"), false, true},
        {"identity of another account", set("account_id", "other@example.com"), false, true},
        {"not an object", [](Json& d) { d = Json::array(); }, false, true},
    };
    // max counts characters, not bytes. Each entry yields three rows below: at the bound, one past
    // it, and empty.
    struct Bound {
        const char* member;
        std::size_t max;
        bool may_be_empty;
    };
    const Bound bounds[] = {
        {"account_id", 128, false},
        {"account_address", 254, false},
        {"provider_message_id", 128, false},
        {"thread_id", 128, false},
        {"sender", 254, true},
        {"received_at", 128, true},
        {"subject", 512, true},
        {"text", 16384, false},
        {"recipient", 254, false},
        {"message_id_header", 998, false},
        {"references", 4096, true},
    };
    for (const auto& bound : bounds) {
        // Picks out account_id, provider_message_id and thread_id; message_id_header does not end
        // in "_id" and gets the two-byte character. A subject at its bound is thus 512 characters
        // in 1024 bytes and must still pass.
        const bool ascii_only = std::string_view(bound.member).ends_with("_id");
        const std::string unit = ascii_only ? "a" : kTwoByteChar;
        // keep_identity stays false in these rows, so when account_id or provider_message_id is
        // the member under test the identity follows it and length alone decides.
        cases.push_back(
            {std::string(bound.member) + " at its bound", set(bound.member, repeat(unit, bound.max)), true});
        cases.push_back({std::string(bound.member) + " past its bound",
                         set(bound.member, repeat(unit, bound.max + 1)), false});
        cases.push_back({std::string(bound.member) + " empty", set(bound.member, ""), bound.may_be_empty});
    }
    for (const auto& c : cases) {
        const Json draft = stored_draft(c.change, c.keep_identity);
        EXPECT_EQ(outcome(check_postwell_draft(draft)), c.accepted ? "ok" : "POSTWELL_STORED_DRAFT_HELD")
            << c.name;
        // Projecting a stored draft must succeed or fail exactly as the check does, with the same
        // code, so a draft the check holds cannot get out through the projection.
        EXPECT_EQ(outcome(project_postwell_message(draft)), outcome(check_postwell_draft(draft))) << c.name;
    }
}

// Works backwards from a stored draft: six of its 23 members go and five that only a message has
// come in, leaving 22. The rest, identity and source_revision included, stay equal, so the draft
// built from the result can be compared member by member.
Json projection_of(const Json& draft) {
    Json message = draft;
    for (const char* member :
         {"generation", "subject", "text", "state", "delivery_available", "send_default"})
        message.erase(member);
    message["reply_eligible"] = true;
    // A digit that no digest of the draft uses, so this revision would be noticed if it turned up
    // in the built draft.
    message["message_revision"] = hex64('9');
    message["attachments"] = Json::array();
    message["attachments_available"] = false;
    message["body_omitted_attachment_count"] = 0;
    return message;
}

TEST(PostwellMessage, ADraftFromAProjectionIsAStoredDraftOrNothing) {
    const Json expected = stored_draft();
    const Json message = projection_of(expected);
    // The generation, subject and text repeat the values in stored_draft(); the state,
    // delivery_available and send_default that projection_of() removed must come from the builder.
    // Changing those values in one place means changing them in both.
    auto draft =
        postwell_draft_from_message(message, hex64('1'), "Re: invoice", "Thanks, I will pay it today.");
    // Has to stop the test on failure, because the next line dereferences the result.
    ASSERT_TRUE(draft) << draft.error();
    EXPECT_TRUE(json_equal(*draft, expected)) << write_sorted_compact(*draft);

    // The subject and text passed with these two messages are good, so the member set alone causes
    // the refusal: one unknown member is too many and one missing is too few.
    Json extra = message;
    extra["labels"] = Json::array();
    EXPECT_EQ(postwell_draft_from_message(extra, hex64('1'), "s", "t").error(), "POSTWELL_STORED_DRAFT_HELD");
    Json short_of_one = message;
    short_of_one.erase("thread_id");
    EXPECT_EQ(postwell_draft_from_message(short_of_one, hex64('1'), "s", "t").error(),
              "POSTWELL_STORED_DRAFT_HELD");
    // Here the message is whole and only the text is blank, so the text the caller supplies is
    // held to the stored draft's rules too.
    EXPECT_EQ(postwell_draft_from_message(message, hex64('1'), "s", " ").error(),
              "POSTWELL_STORED_DRAFT_HELD");
}

// ---- flags, admissions and the session --------------------------------------------------

TEST(PostwellMessage, OutgoingIsAvailableOnlyWithAPlainBindingOfAtMost512Bytes) {
    struct Case {
        const char* name;
        std::optional<std::string> binding;
        bool available;
    };
    // std::string() gives an optional that holds an empty text, which is not the same as nullopt;
    // neither makes the flag true. The limit is inclusive: 512 bytes pass and 513 do not.
    const Case cases[] = {
        {"none", std::nullopt, false},
        {"empty", std::string(), false},
        {"a binding", std::string("ORMIN.SELKA/LOCAL_GMAIL/outgoing-owner/v1|sprig|dev-0123456789abcdef"),
         true},
        {"512 bytes", std::string(512, 'b'), true},
        {"513 bytes", std::string(513, 'b'), false},
        {"a control character", std::string("a\x01"), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(postwell_outgoing_available(c.binding), c.available) << c.name;
}

TEST(PostwellMessage, LabelsAndPreviewIdsAreAdmittedOneByOne) {
    struct LabelCase {
        const char* name;
        Json label;
        bool admitted;
    };
    // An empty label is admitted, while an empty preview id further down is not.
    const LabelCase labels[] = {
        {"INBOX", "INBOX", true},
        {"empty", "", true},
        {"128 bytes", std::string(128, 'l'), true},
        {"129 bytes", std::string(129, 'l'), false},
        {"a control character", "a\x1f", false},
        {"not a text", 7, false},
    };
    for (const auto& c : labels) {
        auto admitted = folders_held(c.label);
        EXPECT_EQ(admitted ? "ok" : admitted.error(), c.admitted ? "ok" : "POSTWELL_FOLDERS_HELD") << c.name;
    }

    // Lives across all the preview rows, since the admission compares each id with those admitted
    // before it.
    std::set<std::string> seen;
    struct PreviewCase {
        const char* name;
        Json entry;
        bool admitted;
    };
    // The order counts: the third row is held only because the first has already put 18c2f0a1 into
    // the set. Moved to the top, it would be admitted and the other row would fail.
    const PreviewCase previews[] = {
        {"first id", {{"id", "18c2f0a1"}}, true},
        {"another id", {{"id", "18c2f0a2_-Z"}}, true},
        {"the first id again", {{"id", "18c2f0a1"}}, false},
        {"empty id", {{"id", ""}}, false},
        {"129 characters", {{"id", std::string(129, 'x')}}, false},
        {"128 characters", {{"id", std::string(128, 'x')}}, true},
        {"a dot", {{"id", "a.b"}}, false},
        {"no id", Json::object(), false},
        {"numeric id", {{"id", 5}}, false},
    };
    for (const auto& c : previews) {
        auto admitted = local_gmail_preview_held(c.entry, seen);
        EXPECT_EQ(admitted ? "ok" : admitted.error(), c.admitted ? "ok" : "POSTWELL_LOCAL_GMAIL_PREVIEW_HELD")
            << c.name;
    }
    // The three admitted ids: 18c2f0a1, 18c2f0a2_-Z and the one of 128 characters. A refused id
    // must not enter the set, or it would block a later entry.
    EXPECT_EQ(seen.size(), 3u);

    const std::vector<std::string> list = {"INBOX", "STARRED"};
    EXPECT_TRUE(str_in_list("STARRED", list));
    // The comparison is exact, letter case included.
    EXPECT_FALSE(str_in_list("starred", list));
    EXPECT_FALSE(str_in_list("INBOX", std::vector<std::string>{}));
}

TEST(PostwellSession, StartsAtZeroAndEveryResetMovesTheMirrorAtOnce) {
    PostwellSession session = create_postwell_state();
    auto state = session.session->lock();
    // The lines below reach through the lock, so the test cannot go on without it.
    ASSERT_TRUE(state);
    EXPECT_EQ((*state)->generation, 0u);
    EXPECT_TRUE((*state)->scope.empty());
    (*state)->scope = hex64();
    // The scope was filled just above so that its clearing can be seen. The reset receives the
    // state itself while this test still holds the lock.
    reset_postwell_session(**state);
    EXPECT_EQ((*state)->generation, 1u);
    // Read before the lock is released: the atomic copy must already show the new generation, 1,
    // together with the field it mirrors.
    EXPECT_EQ((*state)->generation_cell->load(), 1u);
    EXPECT_TRUE((*state)->scope.empty());
    EXPECT_EQ(postwell_session_unavailable_error(), "POSTWELL_SESSION_UNAVAILABLE");
}

} // namespace
} // namespace selka

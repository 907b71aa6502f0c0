// The current conversation thread without a Manor: the journal thread id and what makes
// it unavailable, the stamps every delivered event carries, and the thread guard the
// routing commands pass.
#include "hub/journal_thread.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "manor_client/digests.hpp"
#include "platform/base64.hpp"
#include "platform/json_full.hpp"

namespace selka {
namespace {

using nlohmann::json;

// Encodes a run of one repeated byte. With 31, 32 or 33 bytes the base64 text is 44 characters
// long each time, and only the padding differs ("==", "=" and none), so a check of the text's
// length alone could not tell a wrong key size from a right one.
std::string key_of(char fill, std::size_t bytes = 32) {
    return base64_encode(std::string(bytes, fill));
}

// An empty optional leaves that field of the store unset, which the tests keep apart from an empty
// string. The device id is fixed because the derivation is expected to ignore it.
Store store_with(std::optional<std::string> manor_id, std::optional<std::string> key) {
    Store store;
    store.device_id = "dev-0123456789abcdef";
    store.manor_id = std::move(manor_id);
    store.manor_pubkey_b64 = std::move(key);
    return store;
}

// Takes the value without looking at an error, so it suits only literals known to be well-formed
// JSON.
Json parse(std::string_view text) {
    return read_json(text).value();
}

TEST(JournalThreadId, IsThePrefixedDigestOfTheSchemaTagManorIdAndPinnedKey) {
    const std::string key = key_of('\x07');
    auto id = derive_thread_journal_id(store_with("manor-0011223344556677", key));
    ASSERT_TRUE(id.has_value());
    // 14 characters of "manor-journal-" and the 64 hex digits of a SHA-256 digest.
    EXPECT_EQ(id->size(), 78u);
    // The digest of the sorted compact text of the three strings, written out by hand.
    EXPECT_EQ(*id, "manor-journal-" +
                       wire_sha256_hex(R"(["ormin.selka.manor-journal.v1","manor-0011223344556677",")" + key +
                                       "\"]"));
}

TEST(JournalThreadId, DependsOnTheManorIdentityAloneAndChangesWithEitherPart) {
    Store first = store_with("manor-a", key_of('\x01'));
    Store second = first;
    // Every field changed from here on belongs to the device, the connection or the pairing, not
    // to the Manor's identity. If one of them entered the digest, the same Manor would get a new
    // thread id after a new pairing or a changed address.
    second.device_id = "dev-ffffffffffffffff";
    second.device_secret_b64 = "other";
    second.manor_url = "http://127.0.0.1:9";
    second.credential = Json::object();
    second.pairing_id = "pair-x";
    EXPECT_EQ(derive_thread_journal_id(first), derive_thread_journal_id(second));

    // Each copy changes one part only, so an id derived from just the manor id or just the key
    // would fail one of the two comparisons below.
    Store other_id = first;
    other_id.manor_id = "manor-b";
    Store other_key = first;
    other_key.manor_pubkey_b64 = key_of('\x02');
    EXPECT_NE(derive_thread_journal_id(first), derive_thread_journal_id(other_id));
    EXPECT_NE(derive_thread_journal_id(first), derive_thread_journal_id(other_key));
}

TEST(JournalThreadId, IsUnavailableForAnUnusableManorIdOrKey) {
    const std::string good = key_of('\x05');
    // "...BQU=" becomes "...BQV=": the last digit then carries bits beyond the 32 bytes.
    std::string stray_bits = good;
    // 32 bytes are 256 bits, but 43 base64 digits carry 258, so the last digit has two spare bits
    // that must be zero. Index 42 is that digit and index 43 the padding. 'U' is 20 (binary
    // 010100) and 'V' is 21 (010101), which sets a spare bit while a lenient decoder would still
    // give the same 32 bytes.
    stray_bits[42] = static_cast<char>(stray_bits[42] + 1);
    struct Row {
        const char* what;
        std::optional<std::string> manor_id;
        std::optional<std::string> key;
    };
    // Each row spoils one part and keeps the other usable, so the refusal can come only from the
    // part named. Blanks around an id or key are refused, not trimmed, and this includes the
    // no-break space, which is not ASCII.
    const std::vector<Row> rows = {
        {"no manor id", std::nullopt, good},
        {"trailing blank", "manor-a ", good},
        {"leading no-break space", "\u00a0manor-a", good},
        {"empty manor id", "", good},
        {"257 characters", std::string(257, 'm'), good},
        {"no key", "manor-a", std::nullopt},
        {"key without padding", "manor-a", good.substr(0, good.size() - 1)},
        {"31-byte key", "manor-a", key_of('\x05', 31)},
        {"33-byte key", "manor-a", key_of('\x05', 33)},
        {"key with stray bits", "manor-a", stray_bits},
        {"key with a blank", "manor-a", good + " "},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        auto id = derive_thread_journal_id(store_with(row.manor_id, row.key));
        ASSERT_FALSE(id.has_value());
        EXPECT_EQ(id.error(), "JOURNAL_ID_UNAVAILABLE");
    }
    // The upper bound is inclusive: 256 characters pass here, while the row above with 257 is
    // refused.
    EXPECT_TRUE(derive_thread_journal_id(store_with(std::string(256, 'm'), good)).has_value());
    // The length counts characters, not bytes: 256 two-byte characters pass, 257 do not.
    std::string wide;
    // Builds 512 bytes of UTF-8, which a limit of 256 bytes would refuse.
    for (int i = 0; i < 256; ++i)
        wide += "\u00e9";
    EXPECT_TRUE(derive_thread_journal_id(store_with(wide, good)).has_value());
    EXPECT_FALSE(derive_thread_journal_id(store_with(wide + "\u00e9", good)).has_value());
}

TEST(StampThreadEvents, CopiesUnsignedSeqsAndNamesTheCurrentThreadOnEveryEvent) {
    const std::string id = "manor-journal-" + std::string(64, 'a');
    struct Row {
        const char* what;
        const char* event;
        json expected;
    };
    // Only a seq that is an unsigned integer is copied to stream_seq. The text "12", 12.0 and -1
    // stay in seq as they came and add no stream_seq, and without a usable seq a stream_seq
    // already present survives. The expected objects leave out thread_id because the loop adds it
    // to each of them.
    const std::vector<Row> rows = {
        {"seq copied, thread added",
         R"({"seq":5,"type":"x"})",
         {{"seq", 5}, {"stream_seq", 5}, {"type", "x"}}},
        {"seq replaces the Manor's stream_seq",
         R"({"seq":3,"stream_seq":99})",
         {{"seq", 3}, {"stream_seq", 3}}},
        {"string seq", R"({"seq":"12"})", {{"seq", "12"}}},
        {"fractional seq", R"({"seq":12.0})", {{"seq", 12.0}}},
        {"negative seq", R"({"seq":-1})", {{"seq", -1}}},
        {"stream_seq kept without a usable seq", R"({"stream_seq":40})", {{"stream_seq", 40}}},
        {"another thread's id replaced", R"({"thread_id":"manor-journal-other"})", json::object()},
        {"a numeric thread id replaced", R"({"thread_id":7})", json::object()},
        {"a null thread id replaced", R"({"thread_id":null})", json::object()},
        {"null becomes an object", "null", json::object()},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // The function stamps a whole list in place, so the single event is wrapped in an array.
        Json events = parse(std::string("[") + row.event + "]");
        stamp_thread_events(events, id);
        json expected = row.expected;
        expected["thread_id"] = id;
        // The expected value is written out and read back as Json so that both sides go through
        // the same sorted writer; key order cannot then make them differ.
        EXPECT_EQ(write_sorted_compact(events), write_sorted_compact(parse("[" + expected.dump() + "]")));
    }
}

TEST(StampThreadEvents, KeepsOrderAndLengthAndPassesValuesThatCannotCarryStampsThrough) {
    const std::string id = "manor-journal-" + std::string(64, 'b');
    // The seqs run 2 then 1 to show that events are not sorted by seq. The last event already
    // names the current thread, and stamping it again changes nothing there.
    Json events = parse(R"([{"seq":2},"text",7,[1],true,{"seq":1,"thread_id":")" + id + R"("}])");
    stamp_thread_events(events, id);
    EXPECT_EQ(write_sorted_compact(events),
              R"([{"seq":2,"stream_seq":2,"thread_id":")" + id +
                  R"("},"text",7,[1],true,{"seq":1,"stream_seq":1,"thread_id":")" + id + R"("}])");
}

TEST(ThreadGuard, FillsInOrRefusesTheThreadOfTheFourBoundCommands) {
    const Store store = store_with("manor-a", key_of('\x09'));
    const std::string id = derive_thread_journal_id(store).value();
    struct Row {
        const char* command;
        std::string input;
        std::optional<std::string_view> refusal;
        std::string after; // the input after a pass
    };
    // A missing thread_id is filled in, but one that is present must equal the current id exactly:
    // null, a number, another id and even the id's own first 20 characters are refused. Commands
    // outside the four bound ones keep their input untouched, and names match by case, so
    // "Selka_turn_send" is not bound. Inputs are written with sorted keys and no blanks, because
    // the loop compares them with the sorted compact output.
    const std::vector<Row> rows = {
        {"selka_turn_send", R"({"client_message_id":"c-1","payload":{}})", std::nullopt,
         R"({"client_message_id":"c-1","payload":{},"thread_id":")" + id + "\"}"},
        {"selka_routing_state_get", R"({"thread_id":")" + id + "\"}", std::nullopt,
         R"({"thread_id":")" + id + "\"}"},
        {"selka_routing_consent_set", R"({"thread_id":null})", "THREAD_NOT_CURRENT", ""},
        {"selka_routing_consent_revoke", R"({"thread_id":"manor-journal-other"})", "THREAD_NOT_CURRENT", ""},
        {"selka_turn_send", R"({"thread_id":7})", "THREAD_NOT_CURRENT", ""},
        {"selka_turn_send", R"({"thread_id":")" + id.substr(0, 20) + "\"}", "THREAD_NOT_CURRENT", ""},
        {"selka_turn_status_get", R"({"turn_id":"t"})", std::nullopt, R"({"turn_id":"t"})"},
        {"selka_brain_rotate", R"({"thread_id":"anything"})", std::nullopt, R"({"thread_id":"anything"})"},
        {"selka_session_end", R"({})", std::nullopt, R"({})"},
        {"Selka_turn_send", R"({})", std::nullopt, R"({})"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.command) + " " + row.input);
        Json input = parse(row.input);
        // The guard edits the input in place, so the checks below read the result from the same
        // object.
        auto bound = bind_current_thread_id(row.command, input, store);
        if (row.refusal) {
            ASSERT_FALSE(bound.has_value());
            EXPECT_EQ(bound.error(), *row.refusal);
            EXPECT_EQ(write_sorted_compact(input), row.input) << "a refused input is left as it was";
        } else {
            ASSERT_TRUE(bound.has_value());
            EXPECT_EQ(write_sorted_compact(input), row.after);
        }
    }
}

// The thread id cannot be derived here. An input without thread_id still passes, unfilled, while
// one that has the field is refused with the derivation's own error rather than
// THREAD_NOT_CURRENT, even when its value is null.
TEST(ThreadGuard, WithoutAPinnedKeyOnlyAnInputThatNamesAThreadIsRefused) {
    const Store store = store_with("manor-a", std::nullopt);
    Json unnamed = parse(R"({"client_message_id":"c-1"})");
    EXPECT_TRUE(bind_current_thread_id("selka_turn_send", unnamed, store).has_value());
    EXPECT_EQ(write_sorted_compact(unnamed), R"({"client_message_id":"c-1"})");
    for (const char* named : {R"({"thread_id":"manor-journal-x"})", R"({"thread_id":null})"}) {
        Json input = parse(named);
        auto bound = bind_current_thread_id("selka_routing_state_get", input, store);
        ASSERT_FALSE(bound.has_value()) << named;
        EXPECT_EQ(bound.error(), "JOURNAL_ID_UNAVAILABLE");
    }
    // An unbound command passes with the same null thread_id, so a missing key does not hold up
    // commands that the guard does not cover.
    Json other = parse(R"({"thread_id":null})");
    EXPECT_TRUE(bind_current_thread_id("selka_session_end", other, store).has_value());
}

// A value that is not an object has no place for a thread_id. Null is refused too, although
// stamping events turns a null into an object.
TEST(ThreadGuard, RefusesAnInputThatIsNotAnObjectWithoutThrowing) {
    const Store store = store_with("manor-a", key_of('\x09'));
    for (const char* text : {"null", "[]", "\"t\"", "3"}) {
        Json input = parse(text);
        auto bound = bind_current_thread_id("selka_turn_send", input, store);
        ASSERT_FALSE(bound.has_value()) << text;
        EXPECT_EQ(bound.error(), "THREAD_NOT_CURRENT");
    }
}

} // namespace
} // namespace selka

// The hub commands that follow the paired Manor, driven through the real dispatcher
// against the stand-in Manor on an ephemeral port: the event poll and its stamps and
// head, the workspace snapshot, thread pages, the brain lease, the open proposals and
// the owner's refusal of one, and every road on which the Manor is not contacted.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hub/session_commands.hpp"
#include "hub_world.hpp"
#include "manor_client/manor_fixtures.hpp"
#include "manor_client/pairing.hpp"
#include "manor_client/signed_requests.hpp"
#include "platform/json_full.hpp"

namespace selka {
namespace {

using nlohmann::json;
using test::HubWorld;
using test::must;

// Matched as a prefix in targets_to, so the query string after it doesn't matter, and passed
// unchanged as the path a fault is limited to.
constexpr std::string_view kThreadPath = "/desktop/v1/selka/thread";
constexpr std::string_view kStatusPath = "/desktop/v1/manor/status";
// Used as a `since` beyond every event the tests create: the reply then has no events but still
// carries the head and the status.
constexpr std::uint64_t kLargestScriptInteger = 9007199254740991; // 2^53 - 1

// Wall-clock time, because it is compared with the snapshot's `updated_at`, which counts seconds
// from the Unix epoch. A steady clock has no relation to that epoch.
double unix_seconds_now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A device paired with a stand-in Manor of its own, registered as the hub session of a
// detached application; every request the client sends is recorded.
class HubSessionTest : public ::testing::Test {
protected:
    // Pairs the device through the client's real calls instead of filling the store by hand, so
    // each test starts from a state that pairing itself produced. A fatal failure here makes
    // GoogleTest skip the test body, so no test runs against a half-paired device.
    void SetUp() override {
        manor_.emplace(test::ManorStandin::start(world_.user().root() / "manor"));
        recorder_ = std::make_shared<test::RecordingTransport>(make_curl_transport());
        {
            // The guard lives only until the end of this block, so no test body begins with the
            // hub session still locked by its own setup.
            auto guard = world_.manor().lock();
            ASSERT_TRUE(guard);
            ManorClient& client = **guard;
            // The recorder goes in before pairing starts, so the client has a single transport for
            // its whole life. What pairing sends through it is thrown away by the clear at the
            // end.
            client.set_transport(recorder_);
            must(start_pairing(client, manor().base_url(), "Test desk", manor().fingerprint()),
                 "start_pairing");
            // The approval has to fall between the two client calls: start_pairing creates the
            // request that is approved here, and the status fetch after it is what brings the
            // client to Connected.
            manor().approve_latest();
            ASSERT_EQ(must(fetch_pairing_status(client), "fetch_pairing_status"), ManorConnState::Connected);
        }
        journal_id_ = manor().identity().at("journal_thread_id").get<std::string>();
        // Drops the pairing traffic. Tests that expect a count of 0, or an exact list of targets,
        // rely on starting from an empty record.
        recorder_->clear();
    }

    test::ManorStandin& manor() { return *manor_; }
    test::RecordingTransport& recorder() { return *recorder_; }

    // Gives the reply as parsed JSON. Tests that need the exact text, or need to know whether the
    // call was rejected, use world_.call instead. The label names the calling window, and a label
    // other than "main" is how a test plays another window.
    json reply(std::string command, const json& args = json::object(), std::string label = "main") {
        return world_.reply(std::move(command), args, std::move(label));
    }

    void append(const json& events, bool raw = false) {
        manor().post("thread/events", {{"events", events}, {"raw", raw}});
    }
    // Takes {"head": value}, where the value may be of a wrong type on purpose, or {"omit": true}
    // for a thread reply that names no head.
    void set_head(const json& setting) { manor().post("thread/head", setting); }

    // The targets ("/desktop/v1/selka/thread?since=0") of the recorded requests to a path.
    std::vector<std::string> targets_to(std::string_view path) {
        // Targets are kept in sending order with the base URL removed, so they can be compared
        // with literal paths although the port differs from run to run. The prefix match also lets
        // one call cover a whole subtree such as "/desktop/v1/quarry/".
        std::vector<std::string> targets;
        for (const HttpRequest& request : recorder().requests()) {
            std::string target = test::target_of(request, manor().base_url());
            if (target.starts_with(path)) targets.push_back(target);
        }
        return targets;
    }

    // Edits the client's store under the session lock, for states that would be slow or awkward to
    // reach by requests. Edits add up within a test, since nothing restores the store. The helper
    // returns void because ASSERT_TRUE needs that, and a failure leaves only the helper, not the
    // test.
    void change_store(const std::function<void(Store&)>& change) {
        auto guard = world_.manor().lock();
        ASSERT_TRUE(guard);
        change((*guard)->store());
    }

    HubWorld world_;
    std::optional<test::ManorStandin> manor_;
    std::shared_ptr<test::RecordingTransport> recorder_;
    std::string journal_id_;
};

// --- poll ---

TEST_F(HubSessionTest, PollDeliversTheManorsEventsStampedWithTheJournalThreadId) {
    // The two messages take seq 1 and 2 and the note takes 3. The note arrives with another
    // thread's id, so the check below proves that the stamp replaces an id and doesn't merely fill
    // a gap.
    manor().post("thread/say", {{"text", "Good morning."}, {"from", "owner"}});
    manor().post("thread/say", {{"text", "Morning."}, {"from", "selka"}});
    append(json::array({{{"type", "note"}, {"thread_id", "manor-journal-other"}}}));

    json polled = reply("poll", {{"since", 0}});
    EXPECT_EQ(polled["ok"], true);
    EXPECT_EQ(polled["conn"], "Connected");
    EXPECT_EQ(polled["subscription_id"], "selka-desktop-local-v1");
    EXPECT_EQ(polled["head"], 3);
    EXPECT_EQ(polled["status"]["manor_id"], manor().identity()["manor_id"]);
    ASSERT_EQ(polled["events"].size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(polled["events"][i]["seq"], i + 1);
        EXPECT_EQ(polled["events"][i]["stream_seq"], i + 1);
        EXPECT_EQ(polled["events"][i]["thread_id"], journal_id_);
    }
    EXPECT_EQ(polled["events"][0]["type"], "user.message.committed");
    EXPECT_EQ(polled["events"][0]["text"], "Good morning.");

    // `since` is exclusive: with events 1 to 3 in the thread, 2 brings back only the third.
    json later = reply("poll", {{"since", 2}});
    ASSERT_EQ(later["events"].size(), 1u);
    EXPECT_EQ(later["events"][0]["type"], "note");
    EXPECT_EQ(later["events"][0]["thread_id"], journal_id_);

    // With no event delivered, the head of 3 can come only from the Manor's own head, not from the
    // events.
    json status_only = reply("poll", {{"since", kLargestScriptInteger}});
    EXPECT_EQ(status_only["events"], json::array());
    EXPECT_EQ(status_only["head"], 3);
    // `since` goes to the Manor as plain digits, 0 as the single digit.
    EXPECT_EQ(
        targets_to(kThreadPath),
        (std::vector<std::string>{"/desktop/v1/selka/thread?since=0", "/desktop/v1/selka/thread?since=2",
                                  "/desktop/v1/selka/thread?since=9007199254740991"}));
    // Each of the three polls also asks for the status once, even the one that can bring no
    // events.
    EXPECT_EQ(targets_to(kStatusPath).size(), 3u);
}

// A head below a delivered event would send the page back over events it has already seen, so the
// poll takes the larger of the two. Worked through the first row: hub head 6 and events 5, 9, 7
// give 9, and the events keep the order 5, 9, 7.
TEST_F(HubSessionTest, PollHeadIsTheLargerOfTheHubHeadAndTheDeliveredStreamSequences) {
    struct Row {
        const char* what;
        json events;
        json head; // the thread/head setting
        std::uint64_t expected_head;
        json expected_stream_seqs; // of the delivered events, null where none
    };
    // Only an unsigned integer counts as a number here. Head "12" is read as no head and gives 0,
    // and seq "12" or 12.0 yields no stream_seq. A stream_seq of 40 survives when there is no seq,
    // but seq 3 overwrites 99, so the head stays 3.
    const std::vector<Row> rows = {
        {"events above the hub head",
         json::parse(R"([{"seq":5},{"seq":9},{"seq":7}])"),
         {{"head", 6}},
         9,
         {5, 9, 7}},
        {"no events, hub head 4", json::array(), {{"head", 4}}, 4, json::array()},
        {"no events, no hub head", json::array(), {{"omit", true}}, 0, json::array()},
        {"a string or fractional seq",
         json::parse(R"([{"seq":"12"},{"seq":12.0}])"),
         {{"head", "12"}},
         0,
         {nullptr, nullptr}},
        {"the Manor's stream_seq without a usable seq",
         json::parse(R"([{"stream_seq":40}])"),
         {{"head", 2}},
         40,
         {40}},
        {"seq wins over the Manor's stream_seq",
         json::parse(R"([{"seq":3,"stream_seq":99}])"),
         {{"head", 3}},
         3,
         {3}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        manor().post("thread/clear");
        append(row.events, true);
        set_head(row.head);
        json polled = reply("poll", {{"since", 0}});
        ASSERT_EQ(polled["ok"], true) << polled;
        EXPECT_EQ(polled["head"], row.expected_head);
        ASSERT_EQ(polled["events"].size(), row.expected_stream_seqs.size());
        // An event without a stream_seq reads as null through the default of value(), which is how
        // a null in the table stands for "not stamped".
        for (std::size_t i = 0; i < row.expected_stream_seqs.size(); ++i) {
            EXPECT_EQ(polled["events"][i].value("stream_seq", json()), row.expected_stream_seqs[i]) << i;
            EXPECT_EQ(polled["events"][i]["thread_id"], journal_id_) << i;
        }
    }
}

TEST_F(HubSessionTest, PollPassesEveryEventThroughAndStampsNullOnes) {
    // Four kinds of element in one reply: null becomes an object holding only the thread id, the
    // string and the number pass through as they are, and only the real event gains a stream_seq.
    // Neither the odd elements nor their positions are dropped.
    append(json::parse(R"([null,"text",7,{"seq":1,"type":"x"}])"), true);
    json polled = reply("poll", {{"since", 0}});
    ASSERT_EQ(polled["ok"], true);
    EXPECT_EQ(polled["events"], json::parse(R"([{"thread_id":")" + journal_id_ +
                                            R"("},"text",7,{"seq":1,"stream_seq":1,"thread_id":")" +
                                            journal_id_ + R"(","type":"x"}])"));
    // Only the last element has a number, so the head follows from its seq of 1.
    EXPECT_EQ(polled["head"], 1);
    // Nothing was poisoned on the way: the next command works.
    EXPECT_EQ(reply("poll", {{"since", 1}})["ok"], true);
}

// --- the roads without the Manor ---

TEST_F(HubSessionTest, ARevokedOrUnconnectedDeviceAnswersItsStateAloneAndSendsNothing) {
    struct Row {
        const char* what;
        std::function<void(Store&)> change;
        const char* conn;
    };
    // The rows build on each other and must stay in this order. The second undoes the first row's
    // revocation and empties the credential; the third only removes the pairing id and counts on
    // the credential being empty already.
    const std::vector<Row> rows = {
        {"revoked with a credential", [](Store& s) { s.revoked = true; }, "Revoked"},
        {"no credential, pairing under way",
         [](Store& s) {
             s.revoked = false;
             s.credential = JsonBox();
             s.pairing_id = "pair-1";
         },
         "Pairing"},
        {"no credential, no pairing", [](Store& s) { s.pairing_id.reset(); }, "Unpaired"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        change_store(row.change);
        // The state alone, without an `error` member: nothing was attempted, so there is no
        // failure to report. Whole-object equality makes an added member fail the test.
        const json expected = {{"ok", false}, {"conn", row.conn}};
        EXPECT_EQ(reply("poll", {{"since", 0}}), expected);
        EXPECT_EQ(reply("workspace_snapshot"), expected);
        EXPECT_EQ(reply("thread_page", {{"threadId", journal_id_}, {"limit", 50}}), expected);
    }
    // Checked once after the loop, so it covers all three commands in all three states.
    EXPECT_EQ(recorder().count(), 0u);
}

TEST_F(HubSessionTest, WithoutAPinnedKeyTheJournalIdIsUnavailable) {
    // The journal thread id depends on the pinned key. Removing just the key leaves the credential
    // in place, so the device still counts as connected and requests can still be sent.
    change_store([](Store& s) { s.manor_pubkey_b64.reset(); });
    const json unavailable = {
        {"ok", false}, {"conn", "Degraded"}, {"error", "LOCAL: JOURNAL_ID_UNAVAILABLE"}};
    // The page is refused before the Manor is asked; the poll and the snapshot after both
    // of their requests.
    EXPECT_EQ(reply("thread_page", {{"threadId", journal_id_}, {"limit", 50}}), unavailable);
    // Has to stand before the poll and the snapshot below, since both of them do send requests.
    EXPECT_EQ(recorder().count(), 0u);
    EXPECT_EQ(reply("poll", {{"since", 0}}), unavailable);
    EXPECT_EQ(reply("workspace_snapshot"), unavailable);
    // One status request and one thread request from each of the two commands, which shows that
    // the missing id is noticed only after both replies are in.
    EXPECT_EQ(targets_to(kStatusPath).size(), 2u);
    EXPECT_EQ(targets_to(kThreadPath).size(), 2u);
}

TEST_F(HubSessionTest, AFailedHubRequestGivesTheHubFailureReply) {
    // The fault is limited to the thread path, so the status request of the same poll succeeds and
    // the error can come only from the thread request. The reply joins the status code and the
    // body: "REFUSED: 500 down".
    manor().fault(
        {{"kind", "http_error"}, {"status", 500}, {"body", "down"}, {"path", std::string(kThreadPath)}});
    json polled = reply("poll", {{"since", 0}});
    EXPECT_EQ(polled, (json{{"ok", false}, {"conn", "Degraded"}, {"error", "REFUSED: 500 down"}}));
    manor().fault({{"kind", "unauthorized"}, {"code", "REVOKED"}});
    EXPECT_EQ(reply("workspace_snapshot"), (json{{"ok", false}, {"conn", "Revoked"}, {"error", "REVOKED"}}));
    // The revocation mark is kept: the next poll answers without traffic.
    recorder().clear();
    // Unlike the reply just above, this one has no `error` member, because the stored revocation
    // answers before a request is made.
    EXPECT_EQ(reply("poll", {{"since", 0}}), (json{{"ok", false}, {"conn", "Revoked"}}));
    EXPECT_EQ(recorder().count(), 0u);
}

// A Manor answering an error with a huge body reaches the page as a few lines of it:
// at most kManorTextInErrorBound bytes, ending on a whole character, then the cut mark.
TEST_F(HubSessionTest, AFailedHubRequestQuotesAtMostAKibibyteOfTheManorsBody) {
    const std::string cut_mark = "\xE2\x80\xA6"; // U+2026
    const std::string euro = "\xE2\x82\xAC";     // 3 bytes: the bound of 1,024 falls inside one
    // Fills the text with as many whole three-byte characters as fit into the larger bound, so the
    // body itself never ends inside a character and any broken character in the reply would come
    // from the cut.
    std::string euros;
    while (euros.size() + euro.size() <= kErrorBodyTextBound)
        euros += euro;
    // The longest run of whole characters within the bound: 341 of them make 1,023 bytes, and one
    // more would reach 1,026. The cut must therefore fall one byte short of 1,024.
    std::string first_euros;
    while (first_euros.size() + euro.size() <= kManorTextInErrorBound)
        first_euros += euro;
    struct Case {
        const char* name;
        std::string body;
        std::string expected_text; // what follows "REFUSED: 500 "
    };
    // A body of exactly the bound is quoted in full and gets no cut mark. The mark appears only
    // when something was left out, and it is added on top of the bound, not counted in it.
    const Case cases[] = {
        {"a body of the bound", std::string(kManorTextInErrorBound, 'e'),
         std::string(kManorTextInErrorBound, 'e')},
        {"10 MiB of ASCII", std::string(kErrorBodyTextBound, 'e'),
         std::string(kManorTextInErrorBound, 'e') + cut_mark},
        {"10 MiB of three-byte characters", euros, first_euros + cut_mark},
    };
    for (const auto& c : cases) {
        manor().fault(
            {{"kind", "http_error"}, {"status", 500}, {"body", c.body}, {"path", std::string(kThreadPath)}});
        const json polled = reply("poll", {{"since", 0}});
        EXPECT_EQ(polled.at("ok"), false) << c.name;
        EXPECT_EQ(polled.at("conn"), "Degraded") << c.name;
        const std::string error = polled.at("error").get<std::string>();
        // Fatal, because the substr below assumes the prefix is there. The message shows 64 bytes
        // at most, so a failing case doesn't flood the log.
        ASSERT_TRUE(error.starts_with("REFUSED: 500 ")) << c.name << ": " << error.substr(0, 64);
        const std::string body_text = error.substr(std::string_view("REFUSED: 500 ").size());
        EXPECT_LE(body_text.size(), kManorTextInErrorBound + cut_mark.size()) << c.name;
        // Compared inside EXPECT_TRUE rather than with EXPECT_EQ, so a failure reports the two
        // sizes and not kilobytes of text.
        EXPECT_TRUE(body_text == c.expected_text)
            << c.name << ": " << body_text.size() << " bytes, expected " << c.expected_text.size();
    }
}

TEST_F(HubSessionTest, APoisonedHubSessionHoldsEveryCommandAndSendsNothing) {
    // From here on the session lock reports itself poisoned, as after a command that failed while
    // holding it. The device is still paired, so the held answer can't be mistaken for a missing
    // connection.
    world_.poison();
    const std::vector<std::pair<std::string, json>> calls = {
        {"poll", {{"since", 0}}},
        {"workspace_snapshot", json::object()},
        {"thread_page", {{"threadId", "t"}, {"limit", 5}}},
        {"manor_brain", json::object()},
        {"approval_state", json::object()},
        {"approval_decide", {{"proposal", {{"proposal_id", "p"}}}, {"approve", false}}},
    };
    // The raw text is compared, so every command must give the very same held reply, whatever its
    // arguments. Thread "t" would otherwise get an empty page, which shows that the lock is looked
    // at first.
    for (const auto& [command, args] : calls)
        EXPECT_EQ(world_.call(command, args).json, test::kPoisonedHold) << command;
    EXPECT_EQ(recorder().count(), 0u);
}

TEST_F(HubSessionTest, AnotherWindowGetsEachCommandsOwnRefusalAndNothingIsSent) {
    // The device is paired and the session healthy, so the window label is the only ground for
    // refusal. The wording differs by command, and three of them share one text.
    const std::vector<std::tuple<std::string, json, std::string>> calls = {
        {"poll", {{"since", 0}}, std::string(test::kHubWindowRefusalText)},
        {"workspace_snapshot", json::object(), std::string(test::kHubWindowRefusalText)},
        {"thread_page", {{"threadId", "t"}, {"limit", 5}}, std::string(test::kHubWindowRefusalText)},
        {"manor_brain", json::object(), "Brain view unavailable in this window."},
        {"approval_state", json::object(), "Approval queue is unavailable in this window."},
        // The window comes before the approval hold.
        {"approval_decide",
         {{"proposal", {{"proposal_id", "p"}}}, {"approve", true}},
         "Decision refused outside the main app."},
    };
    // The refusal has no `conn` member: a window that may not use the command isn't told the
    // connection state either.
    for (const auto& [command, args, refusal] : calls)
        EXPECT_EQ(reply(command, args, "settings"), (json{{"ok", false}, {"error", refusal}})) << command;
    EXPECT_EQ(recorder().count(), 0u);
}

// --- workspace_snapshot ---

TEST_F(HubSessionTest, TheSnapshotSummarisesTheStatusAndTheWholeThread) {
    // Only exact type names count as messages, so the capitalised one is left out and
    // message_count is 2. The last event supplies `updated_at`, here 100.
    append(json::parse(R"([{"type":"user.message.committed"},{"type":"selka.response.committed"},
                           {"type":"User.Message.Committed"},{"type":"quarry.proposal.viewed","at":100}])"));
    // Deliberately unlike the number of events, so a snapshot that counted the four events instead
    // of using the hub's head would fail.
    set_head({{"head", 12}});
    manor().post("status", {{"patch", {{"quarry_detail", {{"open_proposals", 3}}}}}});

    json snapshot = reply("workspace_snapshot");
    ASSERT_EQ(snapshot["ok"], true) << snapshot;
    const json empty_category = {{"alerts", json::array()},
                                 {"projects", json::array()},
                                 {"reminders", json::array()},
                                 {"todos", json::array()}};
    // The one head of 12 appears four times: in `generation`, `stream_seq`, `journal_seq` and
    // `last_sequence`. The digest is the fingerprint of the paired Manor, and `needs_you` is the
    // open proposal count patched into the status above.
    const json expected = {
        {"schema", "ormin.selka.desktop.workspace.v1"},
        {"generation", "journal-12"},
        {"availability", "READY"},
        {"subscription_id", "selka-desktop-local-v1"},
        {"stream_seq", 12},
        {"journal_seq", 12},
        {"policy_version", "selka-manor/v1"},
        {"authorization_set_digest", manor().fingerprint()},
        {"counts", {{"needs_you", 3}}},
        {"thread_heads", json::array({{{"id", journal_id_},
                                       {"context", "selka"},
                                       {"title", "Selka"},
                                       {"updated_at", 100.0},
                                       {"last_sequence", 12},
                                       {"message_count", 2}}})},
        {"life", {{"home", empty_category}, {"work", empty_category}}},
    };
    // Equality over the whole reply, so a member that is added, lost or renamed fails here and not
    // first in the page that reads it.
    EXPECT_EQ(snapshot, (json{{"ok", true}, {"workspace", expected}}));
    EXPECT_EQ(targets_to(kThreadPath), std::vector<std::string>{"/desktop/v1/selka/thread?since=0"});
}

TEST_F(HubSessionTest, TheSnapshotFallsBackToTheClockZeroAndNoOpenProposals) {
    struct Row {
        const char* what;
        json events;
        json head;
        json open_proposals;
        std::uint64_t expected_head;
    };
    // Each value of a wrong type or sign falls back by itself: open_proposals "3" and -1 give 0,
    // head -1 gives 0, and `at` "100" gives the clock. In the second row the first event's `at` of
    // 5 isn't used, because only the last event is asked for its time.
    const std::vector<Row> rows = {
        {"empty thread, no head", json::array(), {{"omit", true}}, nullptr, 0},
        {"last event without at",
         json::parse(R"([{"type":"x","at":5},{"type":"y"}])"),
         {{"head", 7}},
         "3",
         7},
        {"last event with a string at", json::parse(R"([{"type":"x","at":"100"}])"), {{"head", -1}}, -1, 0},
        // Unlike the poll's, the snapshot's head is never raised to the events' numbers.
        {"events numbered above the hub head",
         json::parse(R"([{"seq":20,"type":"x"}])"),
         {{"head", 12}},
         nullptr,
         12},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        manor().post("thread/clear");
        append(row.events, true);
        set_head(row.head);
        // The patch is laid over the status as it stands, so the reset comes first to keep one
        // row's values out of the next.
        manor().post("status", {{"reset", true}});
        manor().post("status", {{"patch", {{"quarry_detail", {{"open_proposals", row.open_proposals}}}}}});
        // The two clock readings enclose the command, so the fallback time must lie between them.
        // The check allows a second on either side.
        const double before = unix_seconds_now();
        json snapshot = reply("workspace_snapshot");
        const double after = unix_seconds_now();
        ASSERT_EQ(snapshot["ok"], true) << snapshot;
        const json& workspace = snapshot["workspace"];
        EXPECT_EQ(workspace["journal_seq"], row.expected_head);
        EXPECT_EQ(workspace["generation"], "journal-" + std::to_string(row.expected_head));
        EXPECT_EQ(workspace["counts"]["needs_you"], 0);
        EXPECT_EQ(workspace["thread_heads"][0]["message_count"], 0);
        const double updated_at = workspace["thread_heads"][0]["updated_at"].get<double>();
        EXPECT_GE(updated_at, before - 1.0);
        EXPECT_LE(updated_at, after + 1.0);
    }
}

// --- thread_page ---

TEST_F(HubSessionTest, PagesReadTheThreadBackwardsFiftyAtATime) {
    json events = json::array();
    for (int i = 1; i <= 120; ++i)
        events.push_back({{"type", "note"}, {"n", i}});
    append(events);
    struct Row {
        json before;
        int limit;
        int first; // 0: an empty page
        int last;
        bool has_more;
    };
    // `before` is exclusive, and the limit is brought into 1 to 50: 0 still gives one event, 120,
    // while 51 and 65535 give the fifty from 71 to 120. Passing each page's first seq as the next
    // `before` walks 71–120, 21–70 and 1–20, and only the last says there is no more.
    const std::vector<Row> rows = {
        {nullptr, 50, 71, 120, true}, {71, 50, 21, 70, true},
        {21, 50, 1, 20, false},       {0, 50, 0, 0, false},
        {1, 50, 0, 0, false},         {nullptr, 0, 120, 120, true},
        {nullptr, 51, 71, 120, true}, {nullptr, 65535, 71, 120, true},
        {2, 65535, 1, 1, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE("before " + row.before.dump() + " limit " + std::to_string(row.limit));
        json args = {{"threadId", journal_id_}, {"limit", row.limit}};
        // Left out entirely for a null row, so the table tests the missing argument; an explicit
        // null is tested after the loop.
        if (!row.before.is_null()) args["before"] = row.before;
        json page = reply("thread_page", args);
        ASSERT_EQ(page["ok"], true) << page;
        EXPECT_EQ(page["page"]["schema"], "ormin.selka.desktop.thread-page.v1");
        EXPECT_EQ(page["page"]["thread_id"], journal_id_);
        EXPECT_EQ(page["page"]["has_more"], row.has_more);
        const json& got = page["page"]["events"];
        // The empty page needs its own case, since 0 to 0 would otherwise count as one event. For
        // 71 to 120 the sum gives 50.
        const std::size_t count = row.first == 0 ? 0 : static_cast<std::size_t>(row.last - row.first + 1);
        // Fatal, because indexing a constant JSON array past its end is undefined behaviour.
        ASSERT_EQ(got.size(), count);
        for (std::size_t i = 0; i < count; ++i) {
            EXPECT_EQ(got[i]["seq"], row.first + static_cast<int>(i));
            EXPECT_EQ(got[i]["stream_seq"], got[i]["seq"]);
            EXPECT_EQ(got[i]["thread_id"], journal_id_);
        }
    }
    // A null `before` means no bound, as a missing one does.
    json unbounded = reply("thread_page", {{"threadId", journal_id_}, {"before", nullptr}, {"limit", 1}});
    EXPECT_EQ(unbounded["page"]["events"][0]["seq"], 120);
}

TEST_F(HubSessionTest, APageLeavesOutEventsWithoutAnUnsignedSeqAndLooksOnlyAtItsFirst) {
    // Three of the seven elements can be paged: 5, 8 and 7. The string "6", the fractional 6.0,
    // the event without a seq and the null are left out, though the poll would deliver them.
    append(json::parse(R"([{"seq":5},{"type":"unnumbered"},{"seq":"6"},{"seq":6.0},)"
                       R"({"seq":8,"thread_id":"manor-journal-other"},null,{"seq":7}])"),
           true);
    json page = reply("thread_page", {{"threadId", journal_id_}, {"limit", 50}});
    ASSERT_EQ(page["ok"], true) << page;
    std::vector<int> seqs;
    for (const json& event : page["page"]["events"])
        seqs.push_back(event["seq"].get<int>());
    // By position, as the Manor sent them, even out of order.
    EXPECT_EQ(seqs, (std::vector<int>{5, 8, 7}));
    // Stamped as the poll stamps: another thread's id on an event becomes the current one.
    for (const json& event : page["page"]["events"]) {
        EXPECT_EQ(event["stream_seq"], event["seq"]);
        EXPECT_EQ(event["thread_id"], journal_id_);
    }
    // The page already holds every usable event, yet reports more: the answer depends only on
    // whether its first seq is above 1, and here it is 5.
    EXPECT_EQ(page["page"]["has_more"], true);
    // The limit counts from the end by position, not by number. The last two are 8 and then 7, so
    // the page begins with 8.
    json two = reply("thread_page", {{"threadId", journal_id_}, {"limit", 2}});
    EXPECT_EQ(two["page"]["events"][0]["seq"], 8);
    // Nothing lies below 5, so the page is empty, and an empty page has no first event that could
    // claim more.
    json earlier = reply("thread_page", {{"threadId", journal_id_}, {"before", 5}, {"limit", 50}});
    EXPECT_EQ(earlier["page"], (json{{"schema", "ormin.selka.desktop.thread-page.v1"},
                                     {"thread_id", journal_id_},
                                     {"events", json::array()},
                                     {"has_more", false}}));
}

TEST_F(HubSessionTest, AnotherThreadsPageIsEmptyAndItsIdNeverReachesTheManor) {
    append(json::array({{{"type", "note"}}}));
    // The same id with its letters a to f in upper case, to show that ids are compared exactly and
    // not as hexadecimal values.
    std::string upper = journal_id_;
    for (char& c : upper)
        if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    for (const std::string& other : {upper, std::string("manor-journal-other"), std::string()}) {
        json page = reply("thread_page", {{"threadId", other}, {"limit", 50}});
        // An unknown id isn't an error: the page comes back empty under the id that was asked for,
        // even when that is the empty string.
        EXPECT_EQ(page, (json{{"ok", true},
                              {"page",
                               {{"schema", "ormin.selka.desktop.thread-page.v1"},
                                {"thread_id", other},
                                {"events", json::array()},
                                {"has_more", false}}}}));
    }
    EXPECT_EQ(recorder().count(), 0u);
}

TEST_F(HubSessionTest, AnOutOfRangeLimitOrBeforeIsRejectedBeforeTheCommandRuns) {
    // 65536 is one past the largest limit accepted, since 65535 still passes in the paging test
    // and is merely lowered to 50. Values outside the argument types are rejected, not adjusted.
    for (const json& args :
         {json{{"threadId", journal_id_}, {"limit", 65536}}, json{{"threadId", journal_id_}, {"limit", -1}},
          json{{"threadId", journal_id_}, {"limit", 5}, {"before", -1}},
          json{{"threadId", journal_id_}, {"limit", 5}, {"before", 1.5}}}) {
        auto answer = world_.call("thread_page", args);
        // A rejected call, not a reply with `ok` false: the arguments fail to parse, so the
        // command body never starts.
        EXPECT_FALSE(answer.resolved) << args;
    }
    EXPECT_EQ(recorder().count(), 0u);
}

// --- manor_brain ---

TEST_F(HubSessionTest, TheBrainLeaseIsTheSummaryOfTheStatusEvenWithoutABrain) {
    manor().post("brain", {{"model", "m-2"}, {"lease", {{"flips", 2}}}});
    json brain = reply("manor_brain");
    ASSERT_EQ(brain["ok"], true) << brain;
    EXPECT_EQ(brain["brain"]["active"], "primary");
    EXPECT_EQ(brain["brain"]["model"], "m-2");
    EXPECT_EQ(brain["brain"]["effort"], "medium");
    EXPECT_EQ(brain["brain"]["fallback"], "secondary");
    EXPECT_EQ(brain["brain"]["lease"]["flips"], 2);
    EXPECT_EQ(targets_to(kStatusPath).size(), 1u);

    // Removes the brain from the status. The five members stay present as nulls and `ok` stays
    // true, so the page can read them without first asking whether there is a brain.
    manor().post("brain", nullptr);
    EXPECT_EQ(reply("manor_brain"), (json{{"ok", true},
                                          {"brain",
                                           {{"active", nullptr},
                                            {"effort", nullptr},
                                            {"fallback", nullptr},
                                            {"lease", nullptr},
                                            {"model", nullptr}}}}));
}

// --- approval_state ---

TEST_F(HubSessionTest, TheApprovalQueueListsTheOpenProposalsOfTheThread) {
    json plain = manor().post("proposals", {{"proposal_id", "prop-plain-1"},
                                            {"payload", {{"action", "archive"}, {"count", 2}}}})["event"];
    json routing = manor().post("proposals", {{"form", "routing_consent"}})["event"];
    // Another route, so another id: a malformed one of its own, closed.
    manor().post(
        "proposals",
        {{"form", "routing_consent"},
         {"payload", {{"authority_class", "PLANNING_ONLY"}, {"executable", false}, {"route", "other"}}},
         {"members", {{"continuation", "CONTINUE"}}}});
    manor().post("proposals", {{"proposal_id", "prop-closed"}});
    manor().post("proposals/close", {{"proposal_id", "prop-closed"}});
    append(json::array(
        {{{"type", "desktop.route.consent"}, {"route", "r"}}, {{"type", "user.message.committed"}}}));

    json state = reply("approval_state");
    ASSERT_EQ(state["ok"], true) << state;
    EXPECT_EQ(state["queue"]["schema"], "ormin.selka.desktop.open-proposals.v1");
    std::vector<std::string> types;
    for (const json& event : state["events"])
        types.push_back(event["type"].get<std::string>());
    // In thread order: four proposals created, then the closing of one as a refusal, then the
    // route consent. The ordinary message is the only event left out. Malformed and closed
    // proposals remain in this list although the queue drops them.
    EXPECT_EQ(types, (std::vector<std::string>{"quarry.proposal.created", "quarry.proposal.created",
                                               "quarry.proposal.created", "quarry.proposal.created",
                                               "quarry.proposal.refused", "desktop.route.consent"}));
    // Approval events reach the page unchanged, unstamped.
    EXPECT_EQ(state["events"][0], plain);

    // Four were created, but the malformed one and the closed one don't become open proposals.
    ASSERT_EQ(state["queue"]["proposals"].size(), 2u) << state;
    // The digests the stand-in computed with its own writer.
    EXPECT_EQ(state["queue"]["proposals"][0], (json{{"proposal_id", "prop-plain-1"},
                                                    {"payload", plain["payload"]},
                                                    {"payload_sha256", plain["payload_sha256"]}}));
    // A routing record is the event without the four members the journal adds around it;
    // everything else must come through untouched.
    json routing_record = routing;
    for (const char* key : {"type", "seq", "at", "thread_id"})
        routing_record.erase(key);
    EXPECT_EQ(state["queue"]["proposals"][1], routing_record);
    EXPECT_EQ(targets_to(kThreadPath), std::vector<std::string>{"/desktop/v1/selka/thread?since=0"});
}

TEST_F(HubSessionTest, AnEmptyThreadGivesAnEmptyQueue) {
    // Compared as text, which also fixes the compact form and the sorted order of the keys.
    EXPECT_EQ(
        world_.call("approval_state").json,
        R"({"events":[],"ok":true,"queue":{"proposals":[],"schema":"ormin.selka.desktop.open-proposals.v1"}})");
}

// --- approval_decide ---

TEST_F(HubSessionTest, ARefusalReachesTheDecisionEndpointWithExactlyItsBody) {
    // The decision is posted only when the status names this context; without it the command stops
    // after the status request.
    manor().post("status", {{"patch", {{"desktop_decision_context", "right-pane.v1"}}}});
    json created = manor().post("proposals", {{"payload", {{"action", "archive old mail"}}}})["event"];
    // The proposal is passed back just as the queue gave it, the way the page would do it. The
    // record is cleared afterwards so that the counts below cover the decision alone.
    json proposal = reply("approval_state")["queue"]["proposals"][0];
    recorder().clear();

    json decided = reply("approval_decide", {{"proposal", proposal},
                                             {"approve", false},
                                             {"papaNote", "Not now \u00e9t\u00e9."},
                                             {"routeToken", "route-token-1"}});
    EXPECT_EQ(decided, (json{{"ok", true}, {"state", "REFUSED"}}));

    const std::string path =
        "/desktop/v1/quarry/proposals/" + created["proposal_id"].get<std::string>() + "/decision";
    ASSERT_EQ(targets_to(path).size(), 1u);
    std::string body;
    for (const HttpRequest& request : recorder().requests())
        if (test::target_of(request, manor().base_url()) == path) body = request.body;
    // The bytes are fixed, not just the values: keys sorted, no spaces, the accented letters as
    // plain UTF-8. The route token given in the call has no place in the body of a refusal. The
    // note's letters stand outside the raw literals because escapes aren't processed inside them.
    EXPECT_EQ(body, R"({"decision":"refuse","papa_note":"Not now )"
                    "\u00e9t\u00e9."
                    R"(","payload_sha256":")" +
                        created["payload_sha256"].get<std::string>() + R"(","surface":"right-pane"})");
    // The capability check came first.
    EXPECT_EQ(targets_to(kStatusPath).size(), 1u);
    EXPECT_EQ(manor().get("decisions")["decisions"].size(), 1u);
    // The Manor's thread now closes it, so the queue drops it.
    EXPECT_EQ(reply("approval_state")["queue"]["proposals"], json::array());
}

TEST_F(HubSessionTest, WithoutANoteTheManorReceivesAnEmptyOneAndAStatelessReplyGivesNull) {
    manor().post("status", {{"patch", {{"desktop_decision_context", "right-pane.v1"}}}});
    json created = manor().post("proposals", json::object())["event"];
    const std::string id = created["proposal_id"].get<std::string>();
    // Makes the decision reply leave out its `state`. The refusal still counts as delivered, and
    // the missing member reaches the page as null, not as an error.
    manor().fault({{"kind", "reply_members"},
                   {"path", "/desktop/v1/quarry/proposals/" + id + "/decision"},
                   {"omit", {"state"}}});
    json proposal = reply("approval_state")["queue"]["proposals"][0];
    // A note already inside the proposal must not slip through: a null papaNote overwrites it, and
    // the Manor receives the empty string.
    proposal["papa_note"] = "an earlier note";
    EXPECT_EQ(reply("approval_decide", {{"proposal", proposal}, {"approve", false}, {"papaNote", nullptr}}),
              (json{{"ok", true}, {"state", nullptr}}));
    json decisions = manor().get("decisions")["decisions"];
    ASSERT_EQ(decisions.size(), 1u);
    EXPECT_EQ(decisions[0]["body"]["papa_note"], "");
    EXPECT_FALSE(decisions[0]["body"].contains("turn_route_token"));
}

TEST_F(HubSessionTest, AManorWithoutDecisionContextOrAProposalWithoutIdGetsNoDecisionPost) {
    // An older Manor: its status does not name the decision context.
    manor().post("status", {{"patch", {{"desktop_decision_context", nullptr}}}});
    manor().post("proposals", {{"proposal_id", "prop-1"}});
    json proposal = reply("approval_state")["queue"]["proposals"][0];
    EXPECT_EQ(reply("approval_decide", {{"proposal", proposal}, {"approve", false}}),
              (json{{"ok", false},
                    {"conn", "Degraded"},
                    {"error", "REFUSED: Your Manor needs the right-pane update before it can record decision "
                              "context. Nothing ran."}}));

    manor().post("status", {{"patch", {{"desktop_decision_context", "right-pane.v1"}}}});
    // Both a record without an id and a null proposal get past argument parsing and the local
    // checks, and fail only when the id is needed for the path.
    for (const json& without_id : {json{{"payload", {{"action", "x"}}}}, json(nullptr)}) {
        EXPECT_EQ(reply("approval_decide", {{"proposal", without_id}, {"approve", false}}),
                  (json{{"ok", false}, {"conn", "Degraded"}, {"error", "PROTOCOL: no proposal_id"}}));
    }
    // An id that would steer the signed request elsewhere never goes out.
    json steering = proposal;
    steering["proposal_id"] = "../../session/pair";
    EXPECT_EQ(reply("approval_decide", {{"proposal", steering}, {"approve", false}})["conn"], "Degraded");
    EXPECT_EQ(targets_to("/desktop/v1/quarry/").size(), 0u);
    // One for each of the four decisions tried, so the capability is asked for before the id is
    // looked at. Reading the approval queue adds none.
    EXPECT_EQ(targets_to(kStatusPath).size(), 4u);
    EXPECT_EQ(manor().get("decisions")["decisions"], json::array());
}

TEST_F(HubSessionTest, LocalChecksAnswerBeforeTheManorInTheirOrder) {
    // One character over the limit of 280. Used in most rows as a second fault, so the reply shows
    // which check ran first.
    const std::string too_long(281, 'n');
    struct Row {
        const char* what;
        json args;
        json expected;
    };
    const json hold = {{"ok", false},
                       {"code", "ROUTING_CONTINUATION_UNAVAILABLE"},
                       {"error",
                        "Approval is held until Manor can bind the continuation to Routing & Consent. "
                        "Nothing was approved."}};
    const json owner_key = {{"ok", false},
                            {"error", "Owner key required. This action cannot be decided here."}};
    const json note_refusal = {{"ok", false}, {"error", "Note is too long."}};
    // The order is hold, owner key, note, and each row also breaks a later rule where it can. An
    // approval is held even when the proposal isn't a record, whereas a refusal with such a
    // proposal is rejected as an invalid argument.
    const std::vector<Row> rows = {
        {"approval held before the owner key and the note",
         {{"proposal", {{"proposal_id", "p"}, {"payload", {{"action", "kill"}}}}},
          {"approve", true},
          {"papaNote", too_long}},
         hold},
        {"approval of anything", {{"proposal", "not a record"}, {"approve", true}}, hold},
        {"owner key before the note",
         {{"proposal", {{"payload", {{"action", "Kill"}}}}}, {"approve", false}, {"papaNote", too_long}},
         owner_key},
        {"note of 281 characters",
         {{"proposal", {{"proposal_id", "p"}}}, {"approve", false}, {"papaNote", too_long}},
         note_refusal},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(reply("approval_decide", row.args), row.expected);
    }
    EXPECT_EQ(recorder().count(), 0u);
}

TEST_F(HubSessionTest, ANonObjectProposalIsRejectedWithoutPoisoningTheHubSession) {
    // Null is missing from this list because it is accepted and treated as an empty record.
    for (const json& proposal : {json("prop-1"), json(7), json::array({"prop-1"}), json(true)}) {
        auto answer = world_.call("approval_decide", {{"proposal", proposal}, {"approve", false}});
        EXPECT_FALSE(answer.resolved) << proposal;
        EXPECT_EQ(answer.json,
                  R"("invalid args `proposal` for command `approval_decide`: invalid type: expected a )"
                  R"(proposal record (an object) or null")");
    }
    EXPECT_EQ(recorder().count(), 0u);
    // A parse failure that left the session lock poisoned would turn this poll into the held
    // reply.
    EXPECT_EQ(reply("poll", {{"since", 0}})["ok"], true);
}

// --- the owner-key words and the note, without the Manor ---

TEST(OwnerKeyWords, AreWholeAsciiLetterWordsInAnyCase) {
    // Anything but an ASCII letter ends a word: "grant2" yields grant, "unseal_vault" yields
    // unseal, and in the last one the accented letter parts x from cold. Listed forms such as
    // "grants" match as words of their own, not as a stem with an ending.
    for (const char* action : {"Kill", "KILL-SWITCH", "unseal_vault", "grant2", "please resume now",
                               "cold storage", "grants", "restore", "x\u00e9cold"})
        EXPECT_TRUE(needs_owner_key(action)) << action;
    for (const char* action :
         {"killing", "coldstart", "re-sume", "granted", "restored", "unsealed", "", "k i l l", "kil\u0130"})
        EXPECT_FALSE(needs_owner_key(action)) << action;
}

TEST(PrepareDecision, WritesTheNoteIntoTheProposalAndCountsItInCharacters) {
    // 280 characters in 560 bytes: a limit counted in bytes would refuse this note, one counted in
    // characters just lets it through.
    std::string two_byte_note;
    for (int i = 0; i < 280; ++i)
        two_byte_note += "\u00e9";
    ASSERT_EQ(two_byte_note.size(), 560u);
    auto prepared = prepare_decision(read_json(R"({"papa_note":"old","proposal_id":"p"})").value(), false,
                                     std::string_view(two_byte_note));
    ASSERT_TRUE(prepared.has_value());
    EXPECT_EQ(write_sorted_compact(*prepared),
              R"({"papa_note":")" + two_byte_note + R"(","proposal_id":"p"})");

    // With neither a record nor a note, the result is still an object with an empty `papa_note`,
    // so later steps needn't handle a null.
    auto from_null = prepare_decision(Json(nullptr), false, std::nullopt);
    ASSERT_TRUE(from_null.has_value());
    EXPECT_EQ(write_sorted_compact(*from_null), R"({"papa_note":""})");

    // The added letter makes 281 characters. The error side carries the finished reply for the
    // page, which is why it is compared in written form.
    auto too_long = prepare_decision(Json::object(), false, std::string_view(two_byte_note + "a"));
    ASSERT_FALSE(too_long.has_value());
    EXPECT_EQ(write_sorted_compact(too_long.error().value.get()),
              R"({"error":"Note is too long.","ok":false})");
    // A payload without a string action passes the owner-key check.
    for (const char* proposal :
         {R"({"payload":{}})", R"({"payload":{"action":["kill"]}})", R"({"payload":"kill"})"})
        EXPECT_TRUE(prepare_decision(read_json(proposal).value(), false, std::nullopt).has_value())
            << proposal;
}

TEST(ManorPayload, TheRecordOfTheSameIdGivesThePayloadTheDecisionDigests) {
    // The 1.0 matters: script numbers don't keep the difference between 1.0 and 1, so a payload
    // that has passed through the page is written differently and would give another digest than
    // the Manor's.
    const Json records =
        read_json(R"([{"payload":{"action":"archive","n":1.0},"proposal_id":"p-1"},{"proposal_id":"p-2"}])")
            .value();
    struct Case {
        const char* name;
        const char* proposal;
        const char* expected;
    };
    // The payload is replaced only when the ids match and the record has a payload. In the three
    // other cases the proposal stays as the page sent it, with nothing removed and no error.
    const Case cases[] = {
        {"the Manor's payload replaces the page's",
         R"({"payload":{"action":"archive","n":1},"proposal_id":"p-1"})",
         R"({"payload":{"action":"archive","n":1.0},"proposal_id":"p-1"})"},
        {"an id the queue did not hold keeps the page's", R"({"payload":{"n":1},"proposal_id":"p-9"})",
         R"({"payload":{"n":1},"proposal_id":"p-9"})"},
        {"a record without a payload changes nothing", R"({"payload":{"n":1},"proposal_id":"p-2"})",
         R"({"payload":{"n":1},"proposal_id":"p-2"})"},
        {"a proposal without an id is left alone", R"({"payload":{"n":1}})", R"({"payload":{"n":1}})"},
    };
    // Compared as written text, because as numbers 1 and 1.0 could count as equal and hide the
    // very difference under test.
    for (const Case& c : cases)
        EXPECT_EQ(write_sorted_compact(with_manor_payload(records, read_json(c.proposal).value())),
                  c.expected)
            << c.name;
    // A null in place of the record list is treated like an empty one, and the proposal comes back
    // unchanged.
    EXPECT_EQ(write_sorted_compact(
                  with_manor_payload(Json(nullptr), read_json(R"({"proposal_id":"p-1"})").value())),
              R"({"proposal_id":"p-1"})");
}

} // namespace
} // namespace selka

// The mailbox bridge over a stand-in read: which reads it refuses and what each refusal
// does to the session, freshness at its bounds, scope changes, the message map's order
// and duplicates, searching and local pages; then the reply draft actions over a real
// store folder, every refusal leaving the store's bytes as they were.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "draft_world.hpp"
#include "platform/json_full.hpp"
#include "postwell/mailbox_bridge.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace selka {
namespace {

namespace fs = std::filesystem;
using test::FakeReadSource;
using test::reply_draft;

// FakeReadSource hashes the client id into the owner digest behind "LOCAL_GMAIL|", so a planted
// store and the read over it agree on the owner as long as both use this one id.
constexpr const char* kClientId = "client-1.apps.example.com";
constexpr const char* kBinding = "ORMIN.SELKA/LOCAL_GMAIL/outgoing-owner/v1|sprig|dev-0123456789abcdef";
constexpr std::uint64_t kObservedAt = 1'700'000'000;
// Ten seconds after kObservedAt, well inside the accepted span of 60 s old to 30 s ahead, so a
// test that leaves the time alone is never refused for freshness.
constexpr double kNow = 1'700'000'010.0;

// Sixty-four equal characters have the length of a SHA-256 in hex. Different digits give digests
// that differ plainly, which lets a test tell scopes and revisions apart by one character.
std::string digest(char digit) {
    return std::string(64, digit);
}

// The message a stored draft was saved from (same revision, reply eligible).
Json message_of(const Json& draft) {
    // Copying the draft keeps its id, sender and source_revision ('2' sixty-four times), the
    // values a stored draft is matched against. The members erased next belong to the draft alone.
    Json message = draft;
    for (const char* member : {"generation", "state", "delivery_available", "send_default"})
        message.erase(member);
    message["reply_eligible"] = true;
    // Deliberately another value than source_revision, so code that compared a draft with the
    // wrong one of the two would not match.
    message["message_revision"] = digest('9');
    message["attachments"] = Json::array();
    message["attachments_available"] = false;
    message["body_omitted_attachment_count"] = 0;
    return message;
}

// The same serial gives the same id as reply_draft, so message(1) is the mail that a planted
// reply_draft(1) answers.
Json message(std::size_t serial) {
    return message_of(reply_draft(serial));
}

// Without an argument the offset member is left out altogether, which is not the same request as
// offset 0, although the answer then reports offset 0.
Json inbox(std::optional<std::uint64_t> offset = std::nullopt) {
    Json request{{"action", "inbox"}};
    if (offset) request["offset"] = *offset;
    return request;
}

// A session, and a mail folder with a read over it whose hand-over gives what a test
// sets.
struct BridgeWorld {
    // Members are built in the order they are declared: mail_dir needs root and read needs
    // mail_dir. The folder is also destroyed last, after the read and the session that refer to
    // it.
    test::TempDir root{"selka-postwell-bridge"};
    std::string mail_dir = (root.path() / "gmail").string();
    FakeReadSource read;
    PostwellSessionState session;

    explicit BridgeWorld(std::optional<std::string> binding = std::nullopt)
        : read(mail_dir, kClientId, std::move(binding)) {
        fs::create_directory(mail_dir);
        // What create_directory leaves depends on the umask, so the mode is set outright to owner
        // only. The read checks its storage folders under CustodyMode::Private.
        fs::permissions(mail_dir, fs::perms::owner_all);
    }

    // A fresh read of `items` in scope `scope_digit`, made for `request`, then the answer.
    tl::expected<Json, std::string> ask(const Json& request, const std::vector<Json>& items,
                                        char scope_digit = '5', double now = kNow) {
        // The hand-over works once per read, so a second ask in one test would answer
        // POSTWELL_LOCAL_GMAIL_SNAPSHOT_USED without this. The scope is replaced whole for the
        // same reason: no items or finished answer of an earlier ask stay behind. The calls and
        // fail_at counters are not touched.
        read.used = false;
        read.made_for = request;
        read.scope = MailReadScope{};
        read.scope.digest = digest(scope_digit);
        read.scope.observed_at = kObservedAt;
        read.scope.inventory = {JsonBox(Json{{"account_id", "owner@example.com"}})};
        read.scope.folders = {JsonBox(Json{{"id", "INBOX"}})};
        for (const Json& item : items)
            read.scope.items.emplace_back(item);
        // The session's own generation is passed, so an ask is never stale on that ground. Tests
        // that need another generation, a used read or a finished answer call
        // handle_postwell_request themselves.
        return handle_postwell_request(session, request, read, now, session.generation);
    }

    fs::path store_file() const { return fs::path(read.folder()) / std::string(kPostwellStoreFileName); }

    void plant_store(const std::vector<Json>& drafts) {
        // write_private puts its temporary file beside the target, so the drafts folder must exist
        // first, and in a new world this call is what makes it. ASSERT_TRUE returns from this
        // helper only, not from the test that called it.
        ASSERT_TRUE(open_native_drafts(read));
        test::write_private(store_file(), test::store_bytes(test::drafts_value(drafts), read.owner()));
    }

    // A store that does not exist reads as empty text. Cases that plant nothing can therefore
    // compare before and after too, and a refusal that wrote a store would show up.
    std::string store_bytes() const { return fs::exists(store_file()) ? test::read_file(store_file()) : ""; }

    // Walks the session's map, so the ids come in key order, not in the order the read gave them.
    // ids_of gives the order of an answer; the two are compared on purpose.
    std::vector<std::string> message_ids() const {
        std::vector<std::string> ids;
        for (const auto& [id, value] : session.messages)
            ids.push_back(id);
        return ids;
    }
};

// Folds success and refusal into one string, so a table can hold "ok" beside the error codes and a
// failed comparison prints the code that came instead.
std::string outcome(const tl::expected<Json, std::string>& result) {
    return result ? "ok" : result.error();
}

std::vector<std::string> ids_of(const Json& messages) {
    std::vector<std::string> ids;
    for (const Json& m : messages)
        ids.push_back(m.at("id").get<std::string>());
    return ids;
}

// ---- refusals and freshness ---------------------------------------------------------------

TEST(PostwellBridge, EachRefusalLeavesTheSessionAsItsRowSays) {
    // Each arrange function spoils one thing in a setup that would otherwise succeed. The reset
    // flag says whether the refusal must also empty the session and raise its generation from 0 to
    // 1; rows that answer "ok" do not use it.
    struct Case {
        const char* name;
        std::function<void(BridgeWorld&, Json&, double&, std::uint64_t&)> arrange;
        const char* answer;
        bool reset;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // The first two rows are refused before the read is handed over and leave the session alone;
    // refusals from the hand-over on reset it. NaN has its own row because every ordered
    // comparison with it is false, so a plain "too old or too far ahead" test would let it
    // through. The bounds are inclusive: 60.0 s old and 30.0 s ahead pass, one millisecond more
    // does not, and a double near 1.7 billion still resolves that millisecond.
    const Case cases[] = {
        {"a refused request",
         [](BridgeWorld&, Json& r, double&, std::uint64_t&) {
             // The read stays made for the inbox request, so a bridge that took the hand-over
             // first would answer POSTWELL_LOCAL_GMAIL_REQUEST_CHANGED. The expected code shows
             // that the request itself is judged earlier.
             r = {{"action", "outgoing"}};
         },
         "POSTWELL_REQUEST_HELD", false},
        {"another generation", [](BridgeWorld&, Json&, double&, std::uint64_t& g) { g = 7; },
         "POSTWELL_STALE_READ", false},
        {"a used read", [](BridgeWorld& w, Json&, double&, std::uint64_t&) { w.read.used = true; },
         "POSTWELL_LOCAL_GMAIL_SNAPSHOT_USED", true},
        {"a read for another request",
         [](BridgeWorld& w, Json&, double&, std::uint64_t&) { w.read.made_for = inbox(40); },
         "POSTWELL_LOCAL_GMAIL_REQUEST_CHANGED", true},
        {"a changed source", [](BridgeWorld& w, Json&, double&, std::uint64_t&) { w.read.fail_at = 1; },
         "POSTWELL_LOCAL_GMAIL_SOURCE_CHANGED", true},
        {"NaN", [nan](BridgeWorld&, Json&, double& now, std::uint64_t&) { now = nan; }, "POSTWELL_STALE_READ",
         true},
        {"+infinity", [inf](BridgeWorld&, Json&, double& now, std::uint64_t&) { now = inf; },
         "POSTWELL_STALE_READ", true},
        {"-infinity", [inf](BridgeWorld&, Json&, double& now, std::uint64_t&) { now = -inf; },
         "POSTWELL_STALE_READ", true},
        {"a negative now", [](BridgeWorld&, Json&, double& now, std::uint64_t&) { now = -1.0; },
         "POSTWELL_STALE_READ", true},
        {"60.001 s old", [](BridgeWorld&, Json&, double& now, std::uint64_t&) { now = kObservedAt + 60.001; },
         "POSTWELL_STALE_READ", true},
        {"30.001 s ahead",
         [](BridgeWorld&, Json&, double& now, std::uint64_t&) { now = kObservedAt - 30.001; },
         "POSTWELL_STALE_READ", true},
        {"60.000 s old", [](BridgeWorld&, Json&, double& now, std::uint64_t&) { now = kObservedAt + 60.0; },
         "ok", false},
        {"30.000 s ahead", [](BridgeWorld&, Json&, double& now, std::uint64_t&) { now = kObservedAt - 30.0; },
         "ok", false},
    };
    for (const auto& c : cases) {
        BridgeWorld world;
        // The session starts in the same scope as the read. If the old message disappears, that is
        // the work of a reset and not of a change of scope.
        world.session.scope = digest('5');
        world.session.messages.emplace("mail-old", JsonBox(Json{{"id", "mail-old"}}));
        Json request = inbox();
        double now = kNow;
        std::uint64_t start = 0;
        world.read.made_for = request;
        world.read.scope.digest = digest('5');
        world.read.scope.observed_at = kObservedAt;
        // Runs after the defaults are in place so that it can override them. made_for already
        // holds its own copy of the request, so changing the request here does not change what the
        // read was made for.
        c.arrange(world, request, now, start);
        const auto answer = handle_postwell_request(world.session, request, world.read, now, start);
        EXPECT_EQ(outcome(answer), c.answer) << c.name;
        // An accepted inbox request rebuilds the message map from the read, which has no items
        // here, so the checks below on the old message hold for refusals alone.
        if (std::string(c.answer) == "ok") continue;
        EXPECT_EQ(world.session.generation, c.reset ? 1U : 0U) << c.name;
        // The generation is held twice, as a number in the session and in an atomic cell. Both
        // must show the same value whether the refusal reset the session or not.
        EXPECT_EQ(world.session.generation_cell->load(), world.session.generation) << c.name;
        EXPECT_EQ(world.session.scope, c.reset ? "" : digest('5')) << c.name;
        EXPECT_EQ(world.session.messages.size(), c.reset ? 0U : 1U) << c.name;
    }
}

TEST(PostwellBridge, ZeroAndNegativeZeroAreTimesAtTheEpoch) {
    // Negative zero equals zero and is not less than it, but its sign bit is set. Refusing
    // negative times by the sign bit would reject it, while comparing with zero accepts both. The
    // failure text prints the sign bit to tell the two runs apart.
    for (double now : {0.0, -0.0}) {
        BridgeWorld world;
        const Json request = inbox();
        world.read.made_for = request;
        world.read.scope.digest = digest('5');
        world.read.scope.observed_at = 0;
        EXPECT_EQ(outcome(handle_postwell_request(world.session, request, world.read, now, 0)), "ok")
            << std::signbit(now);
    }
}

TEST(PostwellBridge, TheClockBefore1970IsUnavailable) {
    using std::chrono::system_clock;
    EXPECT_EQ(postwell_clock_seconds(system_clock::time_point{} - std::chrono::seconds(1)).error(),
              "POSTWELL_CLOCK_UNAVAILABLE");
    EXPECT_EQ(postwell_clock_seconds(system_clock::time_point{}).value(), 0.0);
    const auto later =
        system_clock::time_point{} + std::chrono::seconds(kObservedAt) + std::chrono::milliseconds(500);
    // The half second must survive the conversion. 1,700,000,000.5 has an exact double, so
    // comparing for equality is sound here.
    EXPECT_EQ(postwell_clock_seconds(later).value(), static_cast<double>(kObservedAt) + 0.5);
}

// ---- scope, maps and the list answer ------------------------------------------------------

TEST(PostwellBridge, ANewScopeEmptiesBothMapsAndTheSameScopeRebuildsMessages) {
    BridgeWorld world;
    ASSERT_TRUE(world.ask(inbox(), {message(1), message(2)}));
    EXPECT_EQ(world.session.scope, digest('5'));
    EXPECT_EQ(world.session.messages.size(), 2U);

    // The second read in the same scope replaces the messages and does not add to them: 1 and 2
    // are gone and 3 alone remains.
    ASSERT_TRUE(world.ask(inbox(), {message(3)}));
    EXPECT_EQ(world.session.scope, digest('5'));
    EXPECT_EQ(world.message_ids(), std::vector<std::string>{message(3).at("id").get<std::string>()});

    // A finished answer of another scope passes unchanged and leaves both maps empty.
    world.session.drafts.emplace("mail-x", JsonBox(Json{{"id", "mail-x"}}));
    world.read.used = false;
    const Json request{{"action", "folders"}};
    world.read.made_for = request;
    world.read.scope = MailReadScope{};
    world.read.scope.digest = digest('6');
    world.read.scope.observed_at = kObservedAt;
    // The read carries an item beside its finished answer. The message map must still end up
    // empty, because a finished answer goes out without its items being mapped.
    world.read.scope.items = {JsonBox(message(4))};
    const Json finished{{"ok", true}, {"finished", "as the reader made it"}};
    world.read.scope.answer = JsonBox(finished);
    const auto answer = handle_postwell_request(world.session, request, world.read, kNow, 0);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_TRUE(json_equal(*answer, finished));
    EXPECT_EQ(world.session.scope, digest('6'));
    EXPECT_TRUE(world.session.messages.empty());
    EXPECT_TRUE(world.session.drafts.empty());
    // Moving to another scope empties the maps but is not a reset, so requests begun under
    // generation 0 stay valid.
    EXPECT_EQ(world.session.generation, 0U);
}

TEST(PostwellBridge, AFinishedAnswerWhoseSourceChangedIsRefusedWithoutAReset) {
    BridgeWorld world;
    const Json request{{"action", "folders"}};
    world.read.made_for = request;
    world.read.scope.digest = digest('6');
    world.read.scope.observed_at = kObservedAt;
    world.read.scope.answer = JsonBox(Json{{"ok", true}});
    world.read.fail_at = 2; // the hand-over's check passes, the finished answer's fails
    EXPECT_EQ(outcome(handle_postwell_request(world.session, request, world.read, kNow, 0)),
              "POSTWELL_LOCAL_GMAIL_SOURCE_CHANGED");
    EXPECT_EQ(world.session.generation, 0U);
    // The session had already taken over the read's scope when the second check failed, and it
    // keeps it. Compare the changed source in the refusal table, where the first check fails and
    // the session is reset.
    EXPECT_EQ(world.session.scope, digest('6'));
}

std::vector<Json> numbered_items(std::size_t count, const std::string& account = "owner@example.com") {
    std::vector<Json> items;
    for (std::size_t i = 0; i < count; ++i) {
        char id[32];
        // Zero padding to six digits makes the byte order of the ids equal to their numeric order,
        // which holds for the largest list used here, 100,041 items.
        std::snprintf(id, sizeof id, "mail-%06zu", i);
        items.push_back(Json{{"id", id}, {"account_id", account}});
    }
    return items;
}

// The page lists the read's items in the provider's order, not in the order of their
// ids (digests); an id read twice is listed once, where and as it was read last.
TEST(PostwellBridge, MessagesKeepTheReadsOrderAndALaterDuplicateWins) {
    BridgeWorld world;
    const std::vector<Json> items = {{{"id", "mail-b"}, {"n", 1}},
                                     {{"id", "mail-B"}, {"n", 2}},
                                     {{"id", "mail-b"}, {"n", 3}},
                                     {{"id", "mail-a"}, {"n", 4}}};
    const auto answer = world.ask(inbox(), items);
    ASSERT_TRUE(answer) << answer.error();
    // The first mail-b gives way to the third item, so the page follows positions two, three and
    // four of the read, and mail-b carries n = 3.
    EXPECT_EQ(ids_of(answer->at("messages")), (std::vector<std::string>{"mail-B", "mail-b", "mail-a"}));
    EXPECT_EQ(answer->at("messages").at(1).at("n"), 3);
    EXPECT_EQ(answer->at("pagination").at("total_cached"), 3);
    // Byte order puts the capital B before the small letters, so the map runs B, a, b while the
    // page runs B, b, a. The input was chosen so that a page built from the map would fail.
    EXPECT_EQ(world.message_ids(), (std::vector<std::string>{"mail-B", "mail-a", "mail-b"})) << "the map";

    // Forty-five messages read newest first: every local page keeps that order.
    std::vector<Json> newest_first = numbered_items(45);
    // Reversed, the read order is the opposite of the id order. Offset 40 then leaves the last
    // five, mail-000004 down to mail-000000.
    std::reverse(newest_first.begin(), newest_first.end());
    for (const std::uint64_t offset : {std::uint64_t{0}, std::uint64_t{40}}) {
        const auto page = world.ask(inbox(offset), newest_first);
        ASSERT_TRUE(page) << page.error();
        std::vector<std::string> expected;
        for (std::size_t at = offset; at < newest_first.size() && at < offset + 40; ++at)
            expected.push_back(newest_first[at].at("id").get<std::string>());
        EXPECT_EQ(ids_of(page->at("messages")), expected) << offset;
    }
}

TEST(PostwellBridge, TheListAnswerCarriesItsFixedMembersSorted) {
    BridgeWorld world{std::string(kBinding)};
    const auto answer = world.ask(inbox(), {message(1)});
    ASSERT_TRUE(answer) << answer.error();
    // The generation in an answer is the scope's digest, not the session's counter of the same
    // name. next_offset is null because the one cached message fits in a page of 40.
    const Json expected = {{"authority", "READ_ONLY"},
                           {"coverage", {{"complete", false}, {"reason", "BOUNDED_GMAIL_PREVIEWS_ONLY"}}},
                           {"delivery_available", false},
                           {"drafts_available", true},
                           {"folders", Json::array({{{"id", "INBOX"}}})},
                           {"full_messages_available", true},
                           {"generation", digest('5')},
                           {"inventory", Json::array({{{"account_id", "owner@example.com"}}})},
                           {"manor_admitted", false},
                           {"messages", Json::array({message(1)})},
                           {"observed_at", kObservedAt},
                           {"ok", true},
                           {"outgoing_available", true},
                           {"pagination",
                            {{"account_id", nullptr},
                             {"limit", 40},
                             {"next_offset", nullptr},
                             {"offset", 0},
                             {"total_cached", 1}}},
                           {"provider_folders_available", true},
                           {"provider_paging_available", true},
                           {"provider_search_available", true},
                           {"schema", "SELKA_POSTWELL_MAIL_V1"},
                           {"send_default", "OWNER_REVIEW_REQUIRED"},
                           {"source", "LOCAL_GMAIL"},
                           {"status", "PARTIAL"}};
    // Both sides are written sorted here, so this line compares content alone; the dump comparison
    // after it also covers the order of the members.
    EXPECT_EQ(write_sorted_compact(*answer), write_sorted_compact(expected));
    EXPECT_EQ(answer->dump(), expected.dump()) << "members in byte order as written";
}

TEST(PostwellBridge, LocalPagesOfFortyWithTheirNextOffset) {
    struct Case {
        std::uint64_t offset;
        std::size_t page;
        Json next;
    };
    // With 85 items, offset 0 gives 40 and points to 40, and offset 80 gives the last 5 with
    // nothing after them. Offset 120 lies past the end and gets an empty page, not a refusal.
    const Case cases[] = {{0, 40, 40}, {80, 5, nullptr}, {120, 0, nullptr}};
    for (const auto& c : cases) {
        BridgeWorld world;
        const auto answer = world.ask(inbox(c.offset), numbered_items(85));
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_EQ(answer->at("messages").size(), c.page) << c.offset;
        const Json& pagination = answer->at("pagination");
        EXPECT_EQ(pagination.at("next_offset"), c.next) << c.offset;
        EXPECT_EQ(pagination.at("total_cached"), 85) << c.offset;
        EXPECT_EQ(pagination.at("offset"), c.offset);
    }
}

TEST(PostwellBridge, NoNextOffsetIsOfferedBeyondTheLargestAcceptedOffset) {
    // Offsets are whole pages of at most 100,000.
    const std::vector<Json> items = numbered_items(100'041);
    struct Case {
        std::uint64_t offset;
        Json next;
    };
    const Case cases[] = {{99'960, 100'000}, {100'000, nullptr}};
    for (const auto& c : cases) {
        BridgeWorld world;
        const auto answer = world.ask(inbox(c.offset), items);
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_EQ(answer->at("pagination").at("next_offset"), c.next) << c.offset;
        EXPECT_EQ(answer->at("messages").size(), 40U) << c.offset;
    }
}

TEST(PostwellBridge, SearchLowersTheQueryUnlessTheProviderPaged) {
    std::vector<Json> items = {
        {{"id", "mail-1"}, {"account_id", "a@example.com"}, {"subject", "YOUR INVOICE"}},
        {{"id", "mail-2"}, {"account_id", "a@example.com"}, {"subject", "Lunch"}},
        {{"id", "mail-3"}, {"account_id", "b@example.com"}, {"sender", "invoices@x"}},
        {{"id", "mail-4"}, {"account_id", "a@example.com"}, {"text", "an Invoice"}}};
    // The mixed case matches none of the items as written, so hits appear only if both the query
    // and the searched fields are lowered. The items carry the word in subject, sender and text in
    // turn.
    const Json search{{"action", "search"}, {"q", "InVoice"}};
    Json for_a = search;
    for_a["account_id"] = "a@example.com";
    struct Case {
        const char* name;
        Json request;
        bool provider_paged;
        std::vector<std::string> ids;
    };
    // In the provider paged row mail-2 stays although it lacks the word, since the local text
    // search is skipped. mail-3 still drops out, because the account filter applies either way.
    const Case cases[] = {
        {"local", search, false, {"mail-1", "mail-3", "mail-4"}},
        {"local, one account", for_a, false, {"mail-1", "mail-4"}},
        {"provider paged, one account", for_a, true, {"mail-1", "mail-2", "mail-4"}},
    };
    for (const auto& c : cases) {
        BridgeWorld world;
        world.read.used = false;
        world.read.made_for = c.request;
        world.read.scope.digest = digest('5');
        world.read.scope.observed_at = kObservedAt;
        for (const Json& item : items)
            world.read.scope.items.emplace_back(item);
        const Json paging{{"provider_paged", true}, {"next_cursor", nullptr}};
        if (c.provider_paged) world.read.scope.provider_pagination = JsonBox(paging);
        const auto answer = handle_postwell_request(world.session, c.request, world.read, kNow, 0);
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_EQ(ids_of(answer->at("messages")), c.ids) << c.name;
        if (c.provider_paged) {
            EXPECT_TRUE(json_equal(answer->at("pagination"), paging)) << c.name;
        }
    }
}

// ---- reply draft actions ------------------------------------------------------------------

Json save_request(const Json& message, const std::string& generation, const std::string& subject = "Re: hi",
                  const std::string& text = "Thanks, will do.") {
    // The generation sent is a scope digest: ask uses scope '5' by default, so digest('5') is
    // current and digest('3') is not. The id and revision come from the message given here, which
    // some cases make differ from the one in the read.
    return Json{{"action", "draft_save"},   {"id", message.at("id")},
                {"generation", generation}, {"source_revision", message.at("source_revision")},
                {"subject", subject},       {"text", text}};
}

Json discard_request(const Json& message) {
    // Names neither generation nor revision, so the bridge has to take the revision from the
    // message in the current read.
    return Json{{"action", "draft_discard"}, {"id", message.at("id")}};
}

const Json kDraftsRequest{{"action", "drafts"}};

TEST(PostwellReplyDrafts, SaveListAndDiscardRoundTripThroughTheStore) {
    BridgeWorld world;
    const Json m = message(1);
    const auto saved = world.ask(save_request(m, digest('5')), {m, message(2)});
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(saved->at("draft").at("subject"), "Re: hi");
    EXPECT_EQ(saved->at("draft").at("generation"), digest('5'));
    EXPECT_EQ(saved->at("delivery_available"), false);
    EXPECT_TRUE(saved->contains("drafts_available"));

    // Saving again on the same revision replaces it: the store keeps one draft.
    ASSERT_TRUE(world.ask(save_request(m, digest('5'), "Re: hi again"), {m}));
    // Reads the file and not the answer or the session, so the replacement is shown to have
    // reached the store.
    auto stored = read_json(world.store_bytes());
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->at("drafts").size(), 1U);
    EXPECT_EQ(stored->at("drafts").at(0).at("subject"), "Re: hi again");

    // The new scope '7' empties the session's drafts, so the one listed here must have come back
    // from the store. It was saved under '5' and is listed under '7'.
    const auto listed = world.ask(kDraftsRequest, {m}, '7');
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->at("drafts").size(), 1U);
    EXPECT_EQ(listed->at("drafts").at(0).at("generation"), digest('7')) << "bound to the current scope";
    EXPECT_EQ(listed->at("generation"), digest('7'));
    EXPECT_EQ(listed->at("source"), "LOCAL_GMAIL");

    const auto discarded = world.ask(discard_request(m), {m}, '7');
    ASSERT_TRUE(discarded) << discarded.error();
    EXPECT_TRUE(world.session.drafts.empty());
    stored = read_json(world.store_bytes());
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->at("drafts").empty());
    // Asking in scope '5' again changes the scope once more, so the empty list reflects the store
    // and not drafts left in memory.
    EXPECT_EQ(world.ask(kDraftsRequest, {m})->at("drafts").size(), 0U);
}

TEST(PostwellReplyDrafts, RefusalsAnswerTheirCodeAndLeaveTheStoreAsItWas) {
    const Json stored_draft = reply_draft(1);
    const Json same = message_of(stored_draft);
    // Same id, another source revision: the stored draft no longer belongs to this message's
    // current state.
    Json revised = same;
    revised["source_revision"] = digest('4');
    // Same id and same revision, so the stored draft is found, but the sender copied into it
    // disagrees with the mail. That is a binding failure and not a missing draft.
    Json other_sender = same;
    other_sender["sender"] = "Mallory <m@example.com>";
    Json not_eligible = same;
    not_eligible["reply_eligible"] = false;
    Json no_body = same;
    no_body["body_available"] = false;
    std::vector<Json> fifty;
    // Serials 10 to 59 make fifty drafts and leave out serial 1, so saving a reply to message 1
    // would need a new place and not replace one.
    for (std::size_t i = 10; i < 60; ++i)
        fifty.push_back(reply_draft(i));
    struct Case {
        const char* name;
        std::vector<Json> planted;
        Json request;
        std::vector<Json> items;
        const char* answer;
    };
    // The row with one key twice depends on the writer accepting such a list, since store_bytes
    // would throw otherwise; the refusal comes when the store is read. Rows with nothing planted
    // start without a store file.
    const Case cases[] = {
        {"discarding a draft of an older revision",
         {stored_draft},
         discard_request(revised),
         {revised},
         "POSTWELL_REQUEST_HELD"},
        {"listing with another sender",
         {stored_draft},
         kDraftsRequest,
         {other_sender},
         "POSTWELL_STORED_DRAFT_BINDING"},
        {"saving with another sender",
         {stored_draft},
         save_request(other_sender, digest('5')),
         {other_sender},
         "POSTWELL_STORED_DRAFT_BINDING"},
        {"discarding with another sender",
         {stored_draft},
         discard_request(other_sender),
         {other_sender},
         "POSTWELL_STORED_DRAFT_BINDING"},
        {"saving under an older generation",
         {},
         save_request(same, digest('3')),
         {same},
         "POSTWELL_SOURCE_CHANGED"},
        {"saving an unknown message",
         {},
         save_request(same, digest('5')),
         {message(2)},
         "POSTWELL_REQUEST_HELD"},
        {"saving another revision",
         {},
         save_request(revised, digest('5')),
         {same},
         "POSTWELL_SOURCE_CHANGED"},
        {"saving where no reply is allowed",
         {},
         save_request(same, digest('5')),
         {not_eligible},
         "POSTWELL_SOURCE_CHANGED"},
        {"saving without a body", {}, save_request(same, digest('5')), {no_body}, "POSTWELL_SOURCE_CHANGED"},
        {"a 51st draft", fifty, save_request(same, digest('5')), {same}, "POSTWELL_REQUEST_HELD"},
        {"stored drafts with one key twice",
         {stored_draft, stored_draft},
         kDraftsRequest,
         {same},
         "POSTWELL_STORED_DRAFT_HELD"},
    };
    for (const auto& c : cases) {
        BridgeWorld world;
        if (!c.planted.empty()) world.plant_store(c.planted);
        const std::string before = world.store_bytes();
        EXPECT_EQ(outcome(world.ask(c.request, c.items)), c.answer) << c.name;
        // Compares the whole file, so a refused action that rewrote the store with changed
        // contents would be noticed even if its answer was right.
        EXPECT_EQ(world.store_bytes(), before) << c.name;
    }
}

TEST(PostwellReplyDrafts, ADraftOfAnOlderRevisionIsHiddenButKept) {
    BridgeWorld world;
    const Json stored_draft = reply_draft(1);
    world.plant_store({stored_draft});
    Json revised = message_of(stored_draft);
    revised["source_revision"] = digest('4');
    const auto listed = world.ask(kDraftsRequest, {revised});
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_TRUE(listed->at("drafts").empty());

    // A save on the new revision keeps the old draft beside it.
    ASSERT_TRUE(world.ask(save_request(revised, digest('5')), {revised}));
    auto stored = read_json(world.store_bytes());
    ASSERT_TRUE(stored);
    // Drafts are told apart by message and source revision together: the planted one has revision
    // '2' and the new one '4', so neither replaces the other. Saving twice on one revision leaves
    // a single draft.
    EXPECT_EQ(stored->at("drafts").size(), 2U);
}

TEST(PostwellReplyDrafts, WithFiftyStoredASaveOverOneOfThemStillWorks) {
    BridgeWorld world;
    std::vector<Json> fifty;
    for (std::size_t i = 0; i < kPostwellStoreMaxDrafts; ++i)
        fifty.push_back(reply_draft(i));
    world.plant_store(fifty);
    // Serial 3 is among the planted drafts and has the same revision, so this save replaces it and
    // the count stays at the limit. The limit must be applied to the list after the save, not to
    // whether the store was already full.
    const Json m = message(3);
    ASSERT_TRUE(world.ask(save_request(m, digest('5'), "Re: replaced"), {m}));
    auto stored = read_json(world.store_bytes());
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->at("drafts").size(), kPostwellStoreMaxDrafts);
}

} // namespace
} // namespace selka

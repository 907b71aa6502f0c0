// Mail learning on temporary family stores, from the observations beside these tests
// (tests/family/mail_observations): what is accepted and when, what newsletters teach
// and under which ids, the withdrawal on a change of scope and on a clear, and the
// freshness check. Every refusal leaves "family.json" byte for byte as it was.
#include "family/mail_learning.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "family/family_ops_fixture.hpp"
#include "family/family_queue.hpp"
#include "family/family_state.hpp"
#include "manor_client/digests.hpp"
#include "platform/json_full.hpp"
#include "selka_tree_paths.hpp"
#include "support/files.hpp"

namespace selka {
namespace {

using test::kFamilyOpsOwner;
using test::kFamilyTestNow;

// A double, because observation times may carry fractions such as 30.5 seconds, which decide the
// cases just beyond a limit.
constexpr double kNow = static_cast<double>(kFamilyTestNow);

// An observation file beside the tests, observed `age` seconds before the tests' now.
Json observation(std::string_view name, double age = 0) {
    // The age shifts the time backwards, so a negative age lies in the future: -30 gives an
    // observation 30 seconds ahead of the tests' clock.
    const auto path = std::filesystem::path(SELKA_STANDINS_DIR) / "family" / "mail_observations" /
                      (std::string(name) + ".json");
    Json observed = read_json(test::read_file(path)).value();
    // Replaces whatever time the file holds. Without this the outcome would depend on when the
    // observation was recorded and not on the age asked for.
    observed["observed_at"] = kNow - age;
    return observed;
}

std::string hashed_id(std::string_view prefix, const Json& observed, std::string_view topic) {
    // Works out the expected id independently of the learning code: the prefix, then the SHA-256
    // of scope, colon and topic. Interests, projects and memories differ in the prefix alone.
    return std::string(prefix) +
           wire_sha256_hex(observed.at("scope").get<std::string>() + ":" + std::string(topic));
}

// The topics of the state's interests, in order.
std::vector<std::string> topics_of(const Json& state) {
    std::vector<std::string> topics;
    for (const Json& interest : state.at("interests"))
        topics.push_back(member_or_null(interest, "topic").is_string()
                             ? interest.at("topic").get<std::string>()
                             : "<none>");
    return topics;
}

std::vector<std::string> statuses_of(const Json& list) {
    std::vector<std::string> statuses;
    for (const Json& record : list)
        statuses.push_back(record.at("status").get<std::string>());
    return statuses;
}

// The helpers run the learning, the clear and the freshness check on the fixture's own root and
// owner. They also pass the fixture's options, whose clock the tests control, so the limits on age
// can be tested to the half second.
class MailLearningTest : public test::FamilyOpsTest {
protected:
    // Hands back the unopened result; learned() and learn_code() below build on it.
    FamilyResult<Json> learn(const Json& observed) {
        return learn_from_mail(root().string(), kFamilyOpsOwner, observed, options());
    }
    // For tests that expect acceptance: a refusal throws with its code, otherwise the resulting
    // state is returned.
    Json learned(const Json& observed) {
        auto answer = learn(observed);
        if (!answer) throw std::runtime_error("learning: " + std::string(answer.error()));
        return answer->at("data");
    }
    // For tests that expect a particular outcome: "ok" or the refusal's code.
    std::string learn_code(const Json& observed) {
        auto answer = learn(observed);
        return answer ? "ok" : std::string(answer.error());
    }
    FamilyResult<Json> clear() { return clear_mail_learning(root().string(), kFamilyOpsOwner, options()); }
    // Unlike learned(), this gives no state back; the check answers only whether the observation
    // still matches what was learned.
    std::string observe_code(const Json& observed) {
        auto checked = observe_mail_message(root().string(), kFamilyOpsOwner, observed, options());
        return checked ? "ok" : std::string(checked.error());
    }

    // A state that learned nothing yet, as the store holds it.
    void plant_default() { plant(default_family_state()); }
};

TEST_F(MailLearningTest, GardenNewsletterTeachesTwoTopicsWithTheirEvidence) {
    plant_default();
    // Three quarters of a second before now. The stored time drops the fraction, so with a now of
    // 1000 the time 999.25 would be kept as 999, one less than now.
    const Json observed = observation("garden", 0.75);
    const Json data = learned(observed);
    const Json& newsletter = observed.at("messages").at(0);
    const std::string scope = observed.at("scope");

    EXPECT_EQ(data.at("mail_scope"), scope);
    EXPECT_EQ(data.at("mail_observed_at"), kFamilyTestNow - 1); // whole seconds, truncated
    ASSERT_EQ(data.at("messages").size(), 3U);
    for (std::size_t index = 0; index < 3; ++index) {
        const Json& sent = observed.at("messages").at(index);
        // A stored message keeps five members and a digest. The digest is taken over the scope,
        // the account, the id and the whole message as sent, so a change in a member that is not
        // stored can still be noticed later.
        const Json expected{{"id", sent.at("id")},
                            {"source_account", sent.at("source_account")},
                            {"recipient", sent.at("recipient")},
                            {"sender", sent.at("sender")},
                            {"preview", sent.at("preview")},
                            {"digest", json_sha256_hex(Json::array(
                                           {scope, sent.at("source_account"), sent.at("id"), sent}))}};
        EXPECT_TRUE(json_equal(data.at("messages").at(index), expected)) << index;
    }

    // The evidence quotes the preview and names the message, account, scope and sender, so an
    // interest can be traced back to its mail.
    const Json evidence{{"account_id", "acct-home"},
                        {"evidence", newsletter.at("preview")},
                        {"message_id", newsletter.at("id")},
                        {"scope", scope},
                        {"sender", newsletter.at("sender")}};
    // One newsletter can teach several topics; the other two previews add none.
    EXPECT_EQ(topics_of(data), (std::vector<std::string>{"technology", "gardening"}));
    const Json technology{{"id", hashed_id("interest-", observed, "technology")},
                          {"label", "Technology"},
                          {"provenance", Json::array({evidence})},
                          {"status", "INFERRED"},
                          {"topic", "technology"}};
    EXPECT_TRUE(json_equal(data.at("interests").at(0), technology)) << data.at("interests").at(0).dump();
    // A new interest brings one project idea with it. The idea points to the interest by id and
    // carries its origin, by which a later change of scope recognises it.
    const Json project{{"id", hashed_id("project-", observed, "technology")},
                       {"interest_ids", Json::array({technology.at("id")})},
                       {"next_step", "Choose what you want to build or learn; this is an inferred idea."},
                       {"origin", "MAIL_INTEREST"},
                       {"product_ids", Json::array()},
                       {"scope", scope},
                       {"status", "IDEA"},
                       {"title", "Explore Technology"}};
    ASSERT_EQ(data.at("projects").size(), 2U);
    EXPECT_TRUE(json_equal(data.at("projects").at(0), project)) << data.at("projects").at(0).dump();
    EXPECT_EQ(data.at("projects").at(1).at("title"), "Explore Gardening");
    // The memory's text is put together from the sender and the preview. Its provenance is the
    // evidence object itself, whereas the interest holds a list of them.
    const Json memory{{"id", hashed_id("memory-", observed, "gardening")},
                      {"interest_id", hashed_id("interest-", observed, "gardening")},
                      {"kind", "MAIL_INTEREST"},
                      {"provenance", evidence},
                      {"status", "INFERRED"},
                      {"text",
                       "Inferred from Green Letters <letters@garden.example>: Machine learning in the "
                       "garden: sensors that water for you."},
                      {"title", "Interest: Gardening"}};
    ASSERT_EQ(data.at("memories").size(), 2U);
    EXPECT_TRUE(json_equal(data.at("memories").at(1), memory)) << data.at("memories").at(1).dump();
    EXPECT_EQ(data.at("generation"), 2U);
    // What the answer says is what the store holds.
    EXPECT_TRUE(json_equal(state(), data));
}

TEST_F(MailLearningTest, WithoutAutoMemoryNoMemoryIsWritten) {
    Json planted = default_family_state();
    planted["policy"]["auto_memory"] = "true"; // only the boolean true allows it
    plant(planted);
    const Json data = learned(observation("garden"));
    // The policy holds back the memories alone; interests are learned as usual.
    EXPECT_EQ(data.at("interests").size(), 2U);
    EXPECT_TRUE(data.at("memories").empty());
}

TEST_F(MailLearningTest, AcceptanceOfTheObservation) {
    struct Case {
        std::string name;
        Json observed;
        std::string expected;
    };
    // Starts from an acceptable observation and replaces the one member the pointer names, so a
    // refusal can be put down to that member.
    auto with = [](const std::string& pointer, const Json& value, double age = 0) {
        Json observed = observation("garden", age);
        observed[Json::json_pointer(pointer)] = value;
        return observed;
    };
    auto without = [](const std::string& member) {
        Json observed = observation("garden");
        observed.erase(member);
        return observed;
    };
    // Repeats the three garden messages in turn under ids of their own, m-0, m-1 and so on, so
    // that the count is what decides and not repeated ids.
    auto previews = [](std::size_t count) {
        Json observed = observation("garden");
        Json messages = Json::array();
        for (std::size_t index = 0; index < count; ++index) {
            Json message = observed.at("messages").at(index % 3);
            message["id"] = "m-" + std::to_string(index);
            messages.push_back(message);
        }
        observed["messages"] = messages;
        return observed;
    };
    // The limits are inclusive: 30 seconds ahead and 300 seconds old pass, half a second more is
    // refused. Likewise 500 previews pass and 501 do not. An empty list is a valid observation.
    // The scope is refused under text codes of its own, distinct from the general "unavailable"
    // one.
    const std::vector<Case> cases = {
        {"30 s ahead", observation("garden", -30), "ok"},
        {"30.5 s ahead", observation("garden", -30.5), "FAMILY_MAIL_UNAVAILABLE"},
        {"300 s old", observation("garden", 300), "ok"},
        {"300.5 s old", observation("garden", 300.5), "FAMILY_MAIL_UNAVAILABLE"},
        {"observed_at as text", with("/observed_at", std::to_string(kFamilyTestNow)),
         "FAMILY_MAIL_UNAVAILABLE"},
        {"observed_at missing", without("observed_at"), "FAMILY_MAIL_UNAVAILABLE"},
        {"observed_at negative", with("/observed_at", -1.0), "FAMILY_MAIL_UNAVAILABLE"},
        {"another schema", with("/schema", "ormin.selka.mail-orbit.v2"), "FAMILY_MAIL_UNAVAILABLE"},
        {"unavailable", with("/availability", "UNAVAILABLE"), "FAMILY_MAIL_UNAVAILABLE"},
        {"scope empty", with("/scope", ""), "FAMILY_ID_REQUIRED"},
        {"scope missing", without("scope"), "FAMILY_STRING_REQUIRED"},
        {"scope with a line feed", with("/scope", "a\nb"), "FAMILY_INVALID_TEXT"},
        {"messages not a list", with("/messages", Json::object()), "FAMILY_MAIL_UNAVAILABLE"},
        {"500 previews", previews(500), "ok"},
        {"501 previews", previews(501), "FAMILY_MAIL_LIMIT"},
        {"empty list", with("/messages", Json::array()), "ok"},
    };
    for (const Case& c : cases) {
        // Planted again for each case, so that an accepted observation leaves nothing behind for
        // the next one.
        plant_default();
        const std::string before = stored_bytes();
        EXPECT_EQ(learn_code(c.observed), c.expected) << c.name;
        if (c.expected != "ok") {
            // The raw bytes are compared, so even a rewrite that changed nothing but the
            // generation would be caught.
            EXPECT_EQ(stored_bytes(), before) << c.name;
        }
    }
}

TEST_F(MailLearningTest, NegativeZeroAtTheEpochIsAccepted) {
    plant_default();
    // With the clock at 100 an observation at the epoch is 100 seconds old, well within the 300
    // allowed. At the usual test time it would be refused for its age, and the sign of the zero
    // would not be tested.
    set_now(100);
    Json observed = observation("garden");
    // Negative zero compares equal to zero, so it must not be refused as a negative time; it is
    // stored as plain 0.
    observed["observed_at"] = -0.0;
    EXPECT_EQ(learned(observed).at("mail_observed_at"), 0U);
}

TEST_F(MailLearningTest, TheClockIsReadAfreshForEachTimeTest) {
    plant_default();
    // The first reading passes the ahead test; the second finds the observation too old.
    std::vector<std::uint64_t> readings = {kFamilyTestNow, kFamilyTestNow + 400};
    FamilyOpOptions stepping = options();
    // Each call gives out the front reading and drops it, except that the last one is kept and
    // repeated, so further calls cannot empty the list. The lambda holds `readings` by reference,
    // so the list has to outlive the options.
    stepping.clock = [&readings] {
        const std::uint64_t reading = readings.front();
        if (readings.size() > 1) readings.erase(readings.begin());
        return reading;
    };
    const std::string before = stored_bytes();
    // The observation is made at the first reading. Against the second it is 400 seconds old, more
    // than the 300 allowed, so a learning that read the clock once and reused the value would
    // wrongly accept it.
    auto answer = learn_from_mail(root().string(), kFamilyOpsOwner, observation("garden"), stepping);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "FAMILY_MAIL_UNAVAILABLE");
    EXPECT_EQ(stored_bytes(), before);
}

TEST_F(MailLearningTest, WhatEachPreviewTeaches) {
    struct Case {
        std::string name;
        Json sender;
        Json preview;
        Json list_unsubscribe; // null: the member is left out
        std::vector<std::string> topics;
    };
    // Two things are needed: a sign that the mail is a newsletter, and a keyword in the sender or
    // the preview. The sign may be the boolean true in "list_unsubscribe", the text "true" not
    // being enough, or a word in the mail. Keywords also count inside longer words, as "seafood"
    // teaches food, and case is ignored beyond ASCII: the Kelvin sign folds to "k", so the odd
    // spelling still reads as "cooking".
    const std::vector<Case> cases = {
        {"a sender named digest, no keyword", "Weekly Digest <d@news.example>", "Five stories", nullptr, {}},
        {"parts", "Shop <s@shop.example>", "Spare parts in stock", true, {"arts"}},
        {"seafood", "Shop <s@shop.example>", "Fresh seafood tonight", true, {"food"}},
        {"COOKING with a Kelvin sign", "Club <c@club.example>", "COO\u212AING club", true, {"food"}},
        {"list_unsubscribe true, any text", "Ann <a@b.example>", "A garden party", true, {"gardening"}},
        {"no marker, keyword only", "Ann <a@b.example>", "A garden party", false, {}},
        {"list_unsubscribe as text", "Ann <a@b.example>", "A garden party", "true", {}},
        {"subscription marker",
         "Ann <a@b.example>",
         "Your subscription: vacation offers",
         nullptr,
         {"travel"}},
        {"tradewinds marks and teaches", "Tradewinds <t@sea.example>", "Weekly", nullptr, {"maritime"}},
        {"a keyword across sender and preview", "Harbour port", "project newsletter", nullptr, {"maritime"}},
        {"every topic at once",
         "newsletter",
         "maritime software physics horticulture flight museum recipe football",
         nullptr,
         {"maritime", "technology", "science", "gardening", "travel", "arts", "food", "sports"}},
    };
    for (const Case& c : cases) {
        plant_default();
        Json observed = observation("garden");
        Json message = observed.at("messages").at(0);
        message["sender"] = c.sender;
        message["preview"] = c.preview;
        // Removed first, since the garden newsletter may bring its own value, which would decide
        // the cases that mean to have none.
        message.erase("list_unsubscribe");
        if (!c.list_unsubscribe.is_null()) message["list_unsubscribe"] = c.list_unsubscribe;
        observed["messages"] = Json::array({message});
        const Json data = learned(observed);
        EXPECT_EQ(topics_of(data), c.topics) << c.name;
        // One project for each topic taught, and none where nothing was taught.
        EXPECT_EQ(data.at("projects").size(), c.topics.size()) << c.name;
        EXPECT_EQ(data.at("messages").size(), 1U) << c.name; // stored whether it teaches or not
    }
}

TEST_F(MailLearningTest, TheSameObservationTwiceAddsNoEvidence) {
    plant_default();
    const Json observed = observation("garden");
    const Json first = learned(observed);
    // The ids come out the same the second time, so existing records are found again and the
    // identical evidence is not appended.
    const Json second = learned(observed);
    EXPECT_TRUE(json_equal(first.at("interests"), second.at("interests")));
    EXPECT_TRUE(json_equal(first.at("projects"), second.at("projects")));
    EXPECT_TRUE(json_equal(first.at("memories"), second.at("memories")));
    EXPECT_TRUE(json_equal(first.at("messages"), second.at("messages")));
    // The repeat still counts as a write: the generation rises by one although the learned records
    // are equal. A caller holding the earlier generation is therefore out of date.
    EXPECT_EQ(second.at("generation"), first.at("generation").get<std::uint64_t>() + 1);
}

TEST_F(MailLearningTest, EvidenceStopsAtThirtyTwoWhileTheMemoryIsRefreshed) {
    const Json observed = observation("garden");
    Json planted = default_family_state();
    // The planted scope equals the observed one. Otherwise the learning would count as a change of
    // scope and withdraw the inferred interest before its evidence could be tested.
    planted["mail_scope"] = observed.at("scope");
    // Filled exactly to the limit of 32 with evidence that differs from the newsletter's, so the
    // new entry would be the thirty-third and not a duplicate.
    Json provenance = Json::array();
    for (int index = 0; index < 32; ++index)
        provenance.push_back(
            Json{{"account_id", "acct-old"}, {"message_id", "old-" + std::to_string(index)}});
    // The id has to be the one the learning derives for this scope and topic, or it would add a
    // second gardening interest instead of finding this one.
    planted["interests"].push_back(Json{{"id", hashed_id("interest-", observed, "gardening")},
                                        {"label", "Gardening"},
                                        {"provenance", provenance},
                                        {"status", "INFERRED"},
                                        {"topic", "gardening"}});
    // A memory with just an id and an old text, to show that it is found by id and rewritten in
    // place.
    planted["memories"].push_back(Json{{"id", hashed_id("memory-", observed, "gardening")}, {"text", "old"}});
    plant(planted);
    const Json data = learned(observed);
    // The full list stays as it was: the new evidence is left out, and no older entry makes room
    // for it.
    EXPECT_TRUE(json_equal(data.at("interests").at(0).at("provenance"), provenance));
    EXPECT_EQ(data.at("projects").size(), 1U); // technology's only: gardening's interest was there
    ASSERT_EQ(data.at("memories").size(), 2U);
    // Still at the first position, now with a title and a fresh text. The second memory is the new
    // one for technology.
    EXPECT_EQ(data.at("memories").at(0).at("title"), "Interest: Gardening");
    EXPECT_TRUE(data.at("memories").at(0).at("text").get<std::string>().starts_with("Inferred from Green"));
}

TEST_F(MailLearningTest, SuppressedTopicTeachesNothingElseStillDoes) {
    Json planted = default_family_state();
    planted["suppressed_topics"] = Json::array({"gardening"});
    plant(planted);
    const Json data = learned(observation("garden"));
    // The same newsletter mentions both topics. Suppression works by topic and not by message, so
    // technology is learned from it as before.
    EXPECT_EQ(topics_of(data), std::vector<std::string>{"technology"});
    EXPECT_EQ(data.at("projects").size(), 1U);
    EXPECT_EQ(data.at("memories").size(), 1U);
}

TEST_F(MailLearningTest, AFieldFailureInAnyPreviewKeepsNoneOfTheOthers) {
    struct Case {
        std::string name;
        std::string member;
        Json value; // null: the member is removed
        std::string expected;
    };
    // One fault per case, and the code tells what kind: an empty id and a missing member are told
    // apart, and a preview that looks like a key has a code of its own.
    const std::vector<Case> cases = {
        {"recipient not an address", "recipient", "not-an-address", "FAMILY_INVALID_EMAIL"},
        {"id empty", "id", "", "FAMILY_ID_REQUIRED"},
        {"source_account missing", "source_account", nullptr, "FAMILY_STRING_REQUIRED"},
        {"sender over two lines", "sender", "a\nb", "FAMILY_INVALID_TEXT"},
        {"sender of 255 bytes", "sender", std::string(255, 's'), "FAMILY_INVALID_TEXT"},
        {"preview of 513 bytes", "preview", std::string(513, 'p'), "FAMILY_INVALID_TEXT"},
        {"preview with a carriage return", "preview", "a\rb", "FAMILY_INVALID_TEXT"},
        {"preview a pasted key", "preview", "sk-proj-abc", "FAMILY_CREDENTIAL_NOT_ALLOWED"},
    };
    const Json garden = observation("garden");
    for (const Case& c : cases) {
        plant_default();
        Json observed = garden;
        Json messages = Json::array();
        // The faulty preview is the one at index 199, with 199 good ones before it and 50 after. A
        // learning that saved as it went along would already have stored some by then.
        for (int index = 0; index < 250; ++index) {
            Json message = garden.at("messages").at(0);
            message["id"] = "m-" + std::to_string(index);
            if (index == 199) {
                if (c.value.is_null())
                    message.erase(c.member);
                else
                    message[c.member] = c.value;
            }
            messages.push_back(message);
        }
        observed["messages"] = messages;
        // Taken after the default state is planted and before the learning, so it is the exact
        // content a refusal has to leave behind.
        const std::string before = stored_bytes();
        EXPECT_EQ(learn_code(observed), c.expected) << c.name;
        EXPECT_EQ(stored_bytes(), before) << c.name;
    }
    // TAB and LF are allowed in a preview, and the sender may be empty.
    Json observed = garden;
    // The loop's last case was refused, so the store still holds the default state that was
    // planted for it.
    observed["messages"][0]["preview"] = "a\tb\nc";
    observed["messages"][0]["sender"] = "";
    EXPECT_EQ(learn_code(observed), "ok");
}

TEST_F(MailLearningTest, ANewRecordPastTheCollectionLimitFails) {
    // Just the projects are full; interests and memories have room. The garden's first new idea
    // would exceed the limit, and the whole learning fails rather than keeping the parts that
    // would fit.
    Json planted = default_family_state();
    for (std::size_t index = 0; index < kFamilyCollectionLimit; ++index)
        planted["projects"].push_back(Json{{"id", "project-" + std::to_string(index)}});
    plant(planted);
    const std::string before = stored_bytes();
    EXPECT_EQ(learn_code(observation("garden")), "FAMILY_LIMIT");
    EXPECT_EQ(stored_bytes(), before);
}

// A state learned under the garden scope with an owner's interest carrying mail evidence,
// a project and memory of the owner's, and queue items in several statuses.
Json learned_state_with_owner_records() {
    // Gives the withdrawal one record for each way it can treat one, so the change of scope, the
    // clear and the first learning after a clear can be compared on the same state.
    const Json observed = observation("garden");
    Json state = default_family_state();
    state["mail_scope"] = observed.at("scope");
    state["mail_observed_at"] = kFamilyTestNow;
    state["messages"].push_back(Json{{"id", "m"}, {"source_account", "acct-home"}});
    // Three statuses, three treatments. The USER interest stays but loses its mail evidence, the
    // INFERRED one is removed even with an empty provenance, and the KEPT one is left as it is. In
    // the first, evidence counts as mail by the presence of a member, whatever its value: a null
    // scope and a numeric account go, and the note stays.
    state["interests"] =
        Json::array({Json{{"id", "interest-own"},
                          {"provenance", Json::array({Json{{"message_id", "m"}}, Json{{"note", "kept"}},
                                                      Json{{"scope", nullptr}}, Json{{"account_id", 7}}})},
                          {"status", "USER"},
                          {"topic", "gardening"}},
                     Json{{"id", "interest-inferred"}, {"provenance", Json::array()}, {"status", "INFERRED"}},
                     Json{{"id", "interest-renamed"},
                          {"provenance", Json::array({Json{{"message_id", "m"}}})},
                          {"status", "KEPT"}}});
    // A learned project is recognised by its origin and a learned memory by its kind, so the
    // owner's own records stay.
    state["projects"] = Json::array({Json{{"id", "project-mail"}, {"origin", "MAIL_INTEREST"}},
                                     Json{{"id", "project-own"}, {"status", "ACTIVE"}}});
    state["memories"] = Json::array({Json{{"id", "memory-mail"}, {"kind", "MAIL_INTEREST"}},
                                     Json{{"id", "memory-own"}, {"kind", "NOTE"}}});
    // Pairs of action and status. The first four are mail actions in open and finished statuses.
    // The last two must be left alone: action names are matched by exact case, so "junk" is not
    // JUNK, and a calendar event is not mail work.
    const std::vector<std::pair<std::string, std::string>> items = {
        {"JUNK", "AWAITING_REVIEW"},
        {"JUNK", "CANCELLED"},
        {"WRITE_EMAIL", "APPROVED_NEEDS_CONNECTOR"},
        {"BLACKLIST", "COMPLETED_LOCAL"},
        {"junk", "AWAITING_REVIEW"},
        {"CALENDAR_EVENT", "AWAITING_REVIEW"},
    };
    for (std::size_t index = 0; index < items.size(); ++index)
        state["queue"].push_back(Json{{"action", items[index].first},
                                      {"id", "family-work-" + std::to_string(index)},
                                      {"status", items[index].second}});
    return state;
}

TEST_F(MailLearningTest, AChangeOfScopeWithdrawsWhatTheOldScopeTaught) {
    plant(learned_state_with_owner_records());
    const Json data = learned(observation("harbour"));
    EXPECT_EQ(topics_of(data), (std::vector<std::string>{"gardening", "<none>", "maritime"}));
    EXPECT_TRUE(
        json_equal(data.at("interests").at(0).at("provenance"), Json::array({Json{{"note", "kept"}}})));
    // An interest whose status the owner changed is no longer recognised as learned.
    EXPECT_EQ(data.at("interests").at(1).at("provenance").size(), 1U);
    EXPECT_EQ(data.at("projects").at(0).at("id"), "project-own");
    EXPECT_EQ(data.at("projects").size(), 2U); // and the new maritime idea
    EXPECT_EQ(data.at("memories").at(0).at("id"), "memory-own");
    // A change of scope marks the mail items that are still open, here the one awaiting review and
    // the approved one. Cancelled and completed items keep their status.
    EXPECT_EQ(statuses_of(data.at("queue")),
              (std::vector<std::string>{"INVALID_SCOPE", "CANCELLED", "INVALID_SCOPE", "COMPLETED_LOCAL",
                                        "AWAITING_REVIEW", "AWAITING_REVIEW"}));
    EXPECT_EQ(data.at("mail_scope"), observation("harbour").at("scope"));
    // The planted message of the old scope is replaced by the harbour's single preview, not joined
    // by it.
    EXPECT_EQ(data.at("messages").size(), 1U);
}

TEST_F(MailLearningTest, ClearMarksEveryMailItemWhateverItsStatus) {
    plant(learned_state_with_owner_records());
    auto cleared = clear();
    ASSERT_TRUE(cleared) << cleared.error();
    const Json& data = cleared->at("data");
    EXPECT_TRUE(data.at("mail_scope").is_null());
    EXPECT_TRUE(data.at("mail_observed_at").is_null());
    EXPECT_TRUE(data.at("messages").empty());
    // The interests are treated as on a change of scope; nothing new is added, since a clear has
    // no observation to learn from.
    EXPECT_EQ(topics_of(data), (std::vector<std::string>{"gardening", "<none>"}));
    EXPECT_TRUE(
        json_equal(data.at("interests").at(0).at("provenance"), Json::array({Json{{"note", "kept"}}})));
    EXPECT_EQ(data.at("projects").size(), 1U);
    EXPECT_EQ(data.at("memories").size(), 1U);
    // Here the status makes no difference: the cancelled and the completed mail items are marked
    // as well, unlike on a change of scope. The two must not be merged into one rule.
    EXPECT_EQ(statuses_of(data.at("queue")),
              (std::vector<std::string>{"INVALID_SCOPE", "INVALID_SCOPE", "INVALID_SCOPE", "INVALID_SCOPE",
                                        "AWAITING_REVIEW", "AWAITING_REVIEW"}));
    EXPECT_TRUE(json_equal(state(), data));

    // Nothing learned: answered as loaded, nothing written.
    const std::string before = stored_bytes();
    auto again = clear();
    ASSERT_TRUE(again);
    // The comparison includes the generation, so a clear that finds nothing to withdraw does not
    // raise it.
    EXPECT_TRUE(json_equal(again->at("data"), data));
    EXPECT_EQ(stored_bytes(), before);
}

TEST_F(MailLearningTest, ClearWithoutAStoreWritesNothing) {
    auto cleared = clear();
    ASSERT_TRUE(cleared) << cleared.error();
    // A missing store is answered with the default state, and the clear does not create the file
    // just to hold it.
    EXPECT_TRUE(json_equal(cleared->at("data"), default_family_state()));
    EXPECT_EQ(stored_bytes(), "<no file>");
}

TEST_F(MailLearningTest, TheFirstLearningAfterAClearWithdrawsNothing) {
    Json planted = learned_state_with_owner_records();
    // Without a stored scope there is no old scope to depart from, so the learning adds to what is
    // there. The other records are left in place to show that the scope alone decides this.
    planted["mail_scope"] = nullptr;
    plant(planted);
    const Json data = learned(observation("harbour"));
    EXPECT_EQ(topics_of(data), (std::vector<std::string>{"gardening", "<none>", "<none>", "maritime"}));
    // All four entries survive, the mail ones included; on a change of scope just the note would
    // remain.
    EXPECT_EQ(data.at("interests").at(0).at("provenance").size(), 4U);
    EXPECT_EQ(data.at("memories").size(), 3U); // both kept, and the maritime one
    EXPECT_EQ(data.at("projects").size(), 3U);
    // No status changes here, not even that of the open mail items.
    EXPECT_EQ(statuses_of(data.at("queue")),
              (std::vector<std::string>{"AWAITING_REVIEW", "CANCELLED", "APPROVED_NEEDS_CONNECTOR",
                                        "COMPLETED_LOCAL", "AWAITING_REVIEW", "AWAITING_REVIEW"}));
}

TEST_F(MailLearningTest, FreshnessCheck) {
    plant_default();
    const Json garden = observation("garden");
    learned(garden);
    struct Case {
        std::string name;
        Json observed;
        std::string expected;
    };
    // Alters one member of the observation that was learned, so a refusal can be put down to that
    // difference.
    auto changed = [&](const std::string& pointer, const Json& value) {
        Json observed = garden;
        observed[Json::json_pointer(pointer)] = value;
        return observed;
    };
    Json reordered = garden;
    // Previews are matched by what identifies them and not by position, so another order is still
    // the same mailbox.
    std::swap(reordered["messages"][0], reordered["messages"][2]);
    Json dropped = garden;
    // The two that remain still match their digests; it is the differing count that gives the
    // change away.
    dropped["messages"].erase(1);
    Json no_time = garden;
    no_time.erase("observed_at");
    // The limits on time are those of the learning, but a breach is answered as stale and not as
    // unavailable. Differences in the messages have a code of their own, and they include members
    // that are not stored, because the digest covers the whole message: a new "message_revision"
    // or an added flag is enough. A malformed id or account gives its text code instead.
    const std::vector<Case> cases = {
        {"the same previews", garden, "ok"},
        {"reordered", reordered, "ok"},
        {"30 s ahead", changed("/observed_at", kNow + 30), "ok"},
        {"30.5 s ahead", changed("/observed_at", kNow + 30.5), "FAMILY_MAIL_STALE"},
        {"300.5 s old", changed("/observed_at", kNow - 300.5), "FAMILY_MAIL_STALE"},
        {"observed_at as text", changed("/observed_at", "now"), "FAMILY_MAIL_STALE"},
        {"observed_at missing", no_time, "FAMILY_MAIL_STALE"},
        {"unavailable", changed("/availability", "UNAVAILABLE"), "FAMILY_MAIL_STALE"},
        {"another schema", changed("/schema", "x"), "FAMILY_MAIL_STALE"},
        {"another scope", observation("harbour"), "FAMILY_MAIL_STALE"},
        {"messages not a list", changed("/messages", "none"), "FAMILY_MAIL_UNAVAILABLE"},
        {"one preview fewer", dropped, "FAMILY_MESSAGE_CHANGED"},
        {"one preview's text", changed("/messages/1/preview", "Lunch on Monday?"), "FAMILY_MESSAGE_CHANGED"},
        {"an unstored member", changed("/messages/2/message_revision", std::string(64, 'e')),
         "FAMILY_MESSAGE_CHANGED"},
        {"an added member", changed("/messages/0/flag", true), "FAMILY_MESSAGE_CHANGED"},
        {"an unknown id", changed("/messages/0/id", "m-new"), "FAMILY_MESSAGE_CHANGED"},
        {"an empty id", changed("/messages/0/id", ""), "FAMILY_ID_REQUIRED"},
        {"source_account a number", changed("/messages/0/source_account", 7), "FAMILY_STRING_REQUIRED"},
    };
    const std::string before = stored_bytes();
    for (const Case& c : cases) {
        EXPECT_EQ(observe_code(c.observed), c.expected) << c.name;
        // Compared after accepted cases too: the check reads the store and does not write to it,
        // whatever the outcome.
        EXPECT_EQ(stored_bytes(), before) << c.name;
    }
}

TEST_F(MailLearningTest, FreshnessCheckWithNothingLearnedIsStale) {
    plant_default();
    EXPECT_EQ(observe_code(observation("garden")), "FAMILY_MAIL_STALE");
    Json empty = observation("garden");
    // With no scope and no messages the observation resembles a store that has learned nothing,
    // whose scope is null and whose list is empty. The two must not be taken for a match, so the
    // answer is stale and not "ok".
    empty.erase("scope");
    empty["messages"] = Json::array();
    EXPECT_EQ(observe_code(empty), "FAMILY_MAIL_STALE");
}

} // namespace
} // namespace selka

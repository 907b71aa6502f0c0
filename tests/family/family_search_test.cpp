// The sender-and-subject search over message items.
#include "family/family_search.hpp"

#include <string>

#include <gtest/gtest.h>

#include "platform/json_full.hpp"
#include "platform/utf8.hpp"

namespace selka {
namespace {

// Checks a match of one query against an item's sender, subject and text, each searched by itself.
// The function lowers the item's texts but expects a query already lowered, so the loop lowers it
// first. A paging request skips the comparison altogether.
TEST(FamilySearch, MatchSenderSubjectLowersTheItemsTextsAndSearchesPlainly) {
    struct Case {
        std::string name;
        bool paging;
        std::string query; // as the user typed it; lowered as the caller does
        Json item;
        bool expected;
    };
    const Json letter = {{"sender", "Ada Lovelace <ada@example.org>"},
                         {"subject", "Engine NOTES"},
                         {"text", "Bring the cards."}};
    const Case cases[] = {
        {"the paging marker accepts all", true, "nowhere", letter, true},
        {"an empty query accepts all", false, "", Json::object(), true},
        {"in the sender", false, "lovelace", letter, true},
        {"in the subject, in other case", false, "engine notes", letter, true},
        {"in the text", false, "the cards", letter, true},
        {"across two members is no match", false, "notes bring", letter, false},
        {"the query typed in capitals", false, "ADA@EXAMPLE", letter, true},
        {"nowhere", false, "babbage", letter, false},
        {"regex characters are plain", false, ".*", letter, false},
        {"dotted capital I lowers to i and a dot", false, "i\xCC\x87stanbul",
         Json{{"subject", "\xC4\xB0stanbul"}}, true},
        {"dotted capital I is not a plain i", false, "istanbul", Json{{"subject", "\xC4\xB0stanbul"}}, false},
        {"the Kelvin sign lowers to k", false, "5k", Json{{"text", "5\xE2\x84\xAA"}}, true},
        {"the Kelvin sign typed as the query", false, "\xE2\x84\xAA", Json{{"sender", "kim"}}, true},
        {"missing members count as empty", false, "ada", Json{{"subject", "Ada"}}, true},
        {"non-text members count as empty", false, "5",
         Json{{"sender", 5}, {"subject", Json::array({"5"})}, {"text", nullptr}}, false},
        {"an item that is no object", false, "a", Json("ada"), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(match_sender_subject(c.paging, unicode_full_lower(c.query), c.item), c.expected) << c.name;
}

} // namespace
} // namespace selka

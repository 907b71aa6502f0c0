#include "profile/profile_facts.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "platform/json_full.hpp"
#include "profile/zone_fixture.hpp"
#include "support/json_text.hpp"

namespace selka {
namespace {

using test::json_of;

struct FactCase {
    std::string_view name;
    std::string_view record;               // JSON text
    std::optional<std::string_view> value; // the normalized value as JSON text; nullopt: dropped
};

constexpr FactCase kNameCases[] = {
    {"plain", R"("Ana Lima")", R"("Ana Lima")"},
    {"trimmed", R"("  Ana Lima ")", R"("Ana Lima")"},
    {"80 characters", "\"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\"",
     "\"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\""},
    {"81 characters dropped",
     "\"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\"", std::nullopt},
    {"blanks count against the limit",
     "\" aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\"", std::nullopt},
    {"empty", R"("")", std::nullopt},
    {"tab", R"("Ana\tLima")", std::nullopt},
    {"object", R"({"name": "Ana"})", std::nullopt},
    {"token", R"("xoxb-1234567890-abcdefghij")", std::nullopt},
};

constexpr FactCase kPlaceCases[] = {
    {"country postal label", R"({"country": "DE", "postal": "10115", "label": "Berlin Mitte"})",
     R"({"country":"DE","label":"Berlin Mitte","latitude":null,"longitude":null,"postal":"10115"})"},
    {"location stands for a missing label", R"({"location": " Lisbon "})",
     R"({"country":"","label":"Lisbon","latitude":null,"longitude":null,"postal":""})"},
    {"label wins over location", R"({"label": "Home", "location": "Porto"})",
     R"({"country":"","label":"Home","latitude":null,"longitude":null,"postal":""})"},
    {"coordinates are not read", R"({"country": "PT", "latitude": 38.7, "longitude": -9.1})",
     R"({"country":"PT","label":"","latitude":null,"longitude":null,"postal":""})"},
    {"postal with blank and hyphen", R"({"postal": "SW1A 1-AA"})",
     R"({"country":"","label":"","latitude":null,"longitude":null,"postal":"SW1A 1-AA"})"},
    {"all empty", R"({"country": "", "postal": ""})", std::nullopt},
    {"lower-case country", R"({"country": "de", "label": "Berlin"})", std::nullopt},
    {"three-letter country", R"({"country": "DEU", "label": "Berlin"})", std::nullopt},
    {"postal with slash", R"({"postal": "10/115"})", std::nullopt},
    {"postal with non-ascii letter",
     "{\"postal\": \"\xc3\x9f"
     "123\"}",
     std::nullopt},
    {"postal of 17", R"({"postal": "12345678901234567"})", std::nullopt},
    {"label of null", R"({"label": null, "location": "Porto"})", std::nullopt},
    {"not an object", R"("Berlin")", std::nullopt},
};

constexpr FactCase kFamilyCases[] = {
    {"with relation", R"({"name": "Rui", "relation": "brother"})", R"({"name":"Rui","relation":"brother"})"},
    {"relation missing", R"({"name": " Rui "})", R"({"name":"Rui","relation":""})"},
    {"name missing", R"({"relation": "sister"})", std::nullopt},
    {"name blank", R"({"name": "  "})", std::nullopt},
    {"relation null", R"({"name": "Rui", "relation": null})", std::nullopt},
};

constexpr FactCase kInterestCases[] = {
    {"topic and label", R"({"topic": "Sailing", "label": "Weekends on the river"})",
     R"({"label":"Weekends on the river","topic":"Sailing"})"},
    {"label defaults to topic", R"({"topic": " Chess "})", R"({"label":"Chess","topic":"Chess"})"},
    {"bare text", R"("Pottery")", R"({"label":"Pottery","topic":"Pottery"})"},
    {"medicine kept", R"("Medicine")", R"({"label":"Medicine","topic":"Medicine"})"},
    {"sensitive label kept", R"({"topic": "Gardening", "label": "after my health scare"})",
     R"({"label":"after my health scare","topic":"Gardening"})"},
    {"grace dropped", R"("Grace")", std::nullopt},
    {"horse races dropped", R"({"topic": "Horse races"})", std::nullopt},
    {"racing kept as it holds no stem", R"({"topic": "Racing"})", R"({"label":"Racing","topic":"Racing"})"},
    {"embrace dropped", R"("Embrace")", std::nullopt},
    {"healthy cooking dropped", R"("Healthy cooking")", std::nullopt},
    {"uk politics dropped", R"("UK politics")", std::nullopt},
    {"religious studies dropped", R"("Religious studies")", std::nullopt},
    {"medical history dropped", R"("Medical history")", std::nullopt},
    {"upper case stem dropped", R"("SEXUAL health")", std::nullopt},
    {"ethnic food dropped", R"("Ethnic food")", std::nullopt},
    {"object without topic", R"({"label": "x"})", std::nullopt},
    {"topic of 81", "\"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\"",
     std::nullopt},
};

constexpr FactCase kPaymentCases[] = {
    {"full",
     R"({"title": "Rent", "due_date": "2024-06-01", "amount": "950.00", "currency": "EUR", "status": "PAID"})",
     R"({"amount":"950.00","currency":"EUR","due_date":"2024-06-01","status":"PAID","title":"Rent"})"},
    {"description stands for a missing title", R"({"description": "Water bill", "due_date": "2024-06-10"})",
     R"({"amount":null,"currency":null,"due_date":"2024-06-10","status":"RECORDED","title":"Water bill"})"},
    {"number amount", R"({"title": "Gym", "due_date": "2024-06-10", "amount": 12.5})",
     R"({"amount":"12.5","currency":null,"due_date":"2024-06-10","status":"RECORDED","title":"Gym"})"},
    {"numeric status", R"({"title": "Gym", "due_date": "2024-06-10", "status": 2})",
     R"({"amount":null,"currency":null,"due_date":"2024-06-10","status":"RECORDED","title":"Gym"})"},
    {"health word kept", R"({"title": "Health insurance", "due_date": "2024-06-10", "status": "CANCELLED"})",
     R"({"amount":null,"currency":null,"due_date":"2024-06-10","status":"CANCELLED","title":"Health insurance"})"},
    {"empty title beats description", R"({"title": "", "description": "Rent", "due_date": "2024-06-01"})",
     std::nullopt},
    {"lower-case status", R"({"title": "Rent", "due_date": "2024-06-01", "status": "paid"})", std::nullopt},
    {"no due date", R"({"title": "Rent"})", std::nullopt},
    {"due date with time", R"({"title": "Rent", "due_date": "2024-06-01T00:00:00Z"})", std::nullopt},
    {"impossible due date", R"({"title": "Rent", "due_date": "2023-02-29"})", std::nullopt},
    {"bad amount", R"({"title": "Rent", "due_date": "2024-06-01", "amount": "1,200.00"})", std::nullopt},
    {"lower-case currency", R"({"title": "Rent", "due_date": "2024-06-01", "currency": "eur"})",
     std::nullopt},
};

constexpr FactCase kEventCases[] = {
    {"date only", R"({"title": "Trip", "start": "2024-02-29"})",
     R"({"end":null,"start":"2024-02-29","timezone":null,"title":"Trip"})"},
    {"end equals start",
     R"({"title": "Call", "start": "2024-05-01T09:00:00Z", "end": "2024-05-01T09:00:00Z"})",
     R"({"end":"2024-05-01T09:00:00Z","start":"2024-05-01T09:00:00Z","timezone":null,"title":"Call"})"},
    {"empty end is none", R"({"title": "Call", "start": "2024-05-01", "end": ""})",
     R"({"end":null,"start":"2024-05-01","timezone":null,"title":"Call"})"},
    {"known zone", R"({"title": "Call", "start": "2024-05-01", "timezone": "Europe/Berlin"})",
     R"({"end":null,"start":"2024-05-01","timezone":"Europe/Berlin","title":"Call"})"},
    {"political title kept", R"({"title": "Politics club", "start": "2024-05-01"})",
     R"({"end":null,"start":"2024-05-01","timezone":null,"title":"Politics club"})"},
    {"end before start", R"({"title": "Call", "start": "2024-05-02", "end": "2024-05-01"})", std::nullopt},
    {"date end on a timed start",
     R"({"title": "Call", "start": "2024-05-01T09:00:00Z", "end": "2024-05-01"})", std::nullopt},
    {"not a leap year", R"({"title": "Trip", "start": "2023-02-29"})", std::nullopt},
    {"hour 24", R"({"title": "Call", "start": "2024-05-01T24:00:00Z"})", std::nullopt},
    {"second 60", R"({"title": "Call", "start": "2024-05-01T10:00:60Z"})", std::nullopt},
    {"offset", R"({"title": "Call", "start": "2024-05-01T10:00:00+02:00"})", std::nullopt},
    {"unknown zone", R"({"title": "Call", "start": "2024-05-01", "timezone": "Mars/Olympus"})", std::nullopt},
    {"no title", R"({"start": "2024-05-01"})", std::nullopt},
    {"line break in title", R"({"title": "Call\nme", "start": "2024-05-01"})", std::nullopt},
};

constexpr FactCase kProjectCases[] = {
    {"default status", R"({"title": "Shed roof"})",
     R"({"next_step":"","status":"IDEA","title":"Shed roof"})"},
    {"active with next step", R"({"title": "Shed roof", "next_step": "Buy felt", "status": "ACTIVE"})",
     R"({"next_step":"Buy felt","status":"ACTIVE","title":"Shed roof"})"},
    {"numeric status", R"({"title": "Shed roof", "status": 1})",
     R"({"next_step":"","status":"IDEA","title":"Shed roof"})"},
    {"unknown status", R"({"title": "Shed roof", "status": "Active"})", std::nullopt},
    {"empty title", R"({"title": " "})", std::nullopt},
    {"token in next step", R"({"title": "Deploy", "next_step": "use Bearer abc.def"})", std::nullopt},
};

constexpr FactCase kTimezoneCases[] = {
    {"zone with country", R"({"zone": "Europe/Berlin", "country": "DE", "label": "Home"})",
     R"({"country":"DE","label":"Home","zone":"Europe/Berlin"})"},
    {"utc through a link", R"({"zone": "UTC"})", R"({"country":"","label":"","zone":"UTC"})"},
    {"unknown zone", R"({"zone": "Europe/Atlantis"})", std::nullopt},
    {"no zone", R"({"country": "DE"})", std::nullopt},
    {"bad country", R"({"zone": "UTC", "country": "de"})", std::nullopt},
    {"label of 101",
     R"({"zone": "UTC", "label": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"})",
     std::nullopt},
};

struct CategoryTable {
    std::string_view category;
    std::span<const FactCase> cases;
};

constexpr CategoryTable kTables[] = {
    {"name", kNameCases},          {"place", kPlaceCases},        {"family", kFamilyCases},
    {"interests", kInterestCases}, {"payments", kPaymentCases},   {"events", kEventCases},
    {"projects", kProjectCases},   {"timezones", kTimezoneCases},
};

void expect_table(const CategoryTable& table, const ZoneRules& zones) {
    for (const auto& c : table.cases) {
        const auto value = normalize_profile_fact(table.category, json_of(c.record), zones);
        ASSERT_EQ(value.has_value(), c.value.has_value()) << table.category << ": " << c.name;
        if (value) {
            EXPECT_EQ(write_sorted_compact(*value), *c.value) << table.category << ": " << c.name;
        }
    }
}

class ProfileFacts : public ::testing::Test {
protected:
    test::ZoneFixture zones_;
};

TEST_F(ProfileFacts, NormalizesNames) {
    expect_table(kTables[0], zones_.rules());
}
TEST_F(ProfileFacts, NormalizesPlaces) {
    expect_table(kTables[1], zones_.rules());
}
TEST_F(ProfileFacts, NormalizesFamily) {
    expect_table(kTables[2], zones_.rules());
}
TEST_F(ProfileFacts, NormalizesInterestsAndDropsSensitiveTopics) {
    expect_table(kTables[3], zones_.rules());
}
TEST_F(ProfileFacts, NormalizesPayments) {
    expect_table(kTables[4], zones_.rules());
}
TEST_F(ProfileFacts, NormalizesEvents) {
    expect_table(kTables[5], zones_.rules());
}
TEST_F(ProfileFacts, NormalizesProjects) {
    expect_table(kTables[6], zones_.rules());
}
TEST_F(ProfileFacts, NormalizesTimezones) {
    expect_table(kTables[7], zones_.rules());
}

TEST_F(ProfileFacts, DropsUnknownCategories) {
    for (const std::string_view category : {"Name", "names", "health", ""})
        EXPECT_FALSE(normalize_profile_fact(category, json_of(R"("Ana")"), zones_.rules())) << category;
}

// Without a zone database every zone is unknown: records that need one are dropped, and
// nothing else changes.
TEST_F(ProfileFacts, MissingZoneDatabaseDropsZonesOnly) {
    for (const auto& table : kTables) {
        for (const auto& c : table.cases) {
            const Json record = json_of(c.record);
            const auto with_database = normalize_profile_fact(table.category, record, zones_.rules());
            const auto without = normalize_profile_fact(table.category, record, zones_.missing());
            const bool needs_zone =
                with_database && (table.category == "timezones" ||
                                  (table.category == "events" && !(*with_database)["timezone"].is_null()));
            if (needs_zone) {
                EXPECT_FALSE(without) << table.category << ": " << c.name;
            } else {
                EXPECT_EQ(without.has_value(), with_database.has_value()) << table.category << ": " << c.name;
            }
        }
    }
}

TEST_F(ProfileFacts, NormalizedValuesNormalizeToThemselves) {
    for (const auto& table : kTables) {
        for (const auto& c : table.cases) {
            const auto value = normalize_profile_fact(table.category, json_of(c.record), zones_.rules());
            if (!value) continue;
            const auto again = normalize_profile_fact(table.category, *value, zones_.rules());
            ASSERT_TRUE(again) << table.category << ": " << c.name;
            EXPECT_TRUE(json_equal(*again, *value)) << table.category << ": " << c.name;
        }
    }
}

} // namespace
} // namespace selka

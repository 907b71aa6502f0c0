// The capability catalogue compiled into the program: the page's own document, byte for
// byte, and its lookups, which find nothing in the shipped document.
#include "family/capability_catalog.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace selka {
namespace {

TEST(CapabilityCatalog, CompiledInDocumentIsThePagesOwnCatalogue) {
    // Indentation and the final newline count, so reformatting the document without changing its
    // data still fails.
    constexpr std::string_view expected = "{\n"
                                          "  \"schema\": \"SELKA_CAPABILITY_CATALOG_V1\",\n"
                                          "  \"core_rights\": [\n"
                                          "    \"Memory controls\",\n"
                                          "    \"Fullerase\",\n"
                                          "    \"Provenance\",\n"
                                          "    \"Authority controls\",\n"
                                          "    \"Receipts\",\n"
                                          "    \"Export\",\n"
                                          "    \"Disconnect and revoke\"\n"
                                          "  ],\n"
                                          "  \"entries\": []\n"
                                          "}\n";
    EXPECT_EQ(capability_catalog_document(), expected);
}

TEST(CapabilityCatalog, ShippedCatalogueFindsNothing) {
    // The last two ids do occur in the document, as the schema value and as a core right; finding
    // neither shows that only the entries are searched.
    for (std::string_view id : {"", "product", "plugin.alpha", "SELKA_CAPABILITY_CATALOG_V1", "Receipts"}) {
        EXPECT_FALSE(capability_catalog_has(id)) << id;
        EXPECT_TRUE(capability_allowed_hosts(id).empty()) << id;
    }
}

TEST(CapabilityCatalog, LookupsReadEntriesIdsAndTheTextHostsOfTheFirstMatch) {
    // For "alpha" the number, the null and the nested array are skipped, leaving a.example and
    // b.example; the second "alpha" entry adds nothing. The numeric id 5 and the bare string test
    // entries of the wrong type, which are passed over without spoiling the others.
    const std::string document = R"({"entries": [
        {"id": "alpha", "allowed_hosts": ["a.example", 7, null, "b.example", ["c"]]},
        {"id": "alpha", "allowed_hosts": ["second.example"]},
        {"id": "beta", "allowed_hosts": "a.example"},
        {"id": "gamma"},
        {"id": 5, "allowed_hosts": ["n.example"]},
        "not an entry"
    ]})";
    struct Case {
        std::string id;
        bool has;
        std::vector<std::string> hosts;
    };
    // Being listed and having hosts are separate answers: "beta" has a string where an array
    // belongs and "gamma" has no hosts member, yet both are found, with an empty list. Ids match
    // by exact letter case.
    const Case cases[] = {
        {"alpha", true, {"a.example", "b.example"}},
        {"beta", true, {}},
        {"gamma", true, {}},
        {"5", false, {}},
        {"Alpha", false, {}},
        {"delta", false, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(capability_catalog_has(document, c.id), c.has) << c.id;
        EXPECT_EQ(capability_allowed_hosts(document, c.id), c.hosts) << c.id;
    }
    // Covers empty and cut-off text, entries that are an object, an array at the root, and a
    // repeated entries member. The last finds nothing although its first copy lists "alpha".
    for (std::string_view broken : {"", "{", R"({"entries": {"id": "alpha"}})", R"([{"id": "alpha"}])",
                                    R"({"entries": [{"id": "alpha"}], "entries": []})"}) {
        EXPECT_FALSE(capability_catalog_has(broken, "alpha")) << broken;
        EXPECT_TRUE(capability_allowed_hosts(broken, "alpha").empty()) << broken;
    }
}

} // namespace
} // namespace selka

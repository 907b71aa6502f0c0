#pragma once

// The mailbox the family's learning is seeded with in its tests: a newsletter on
// machine learning in the garden and an ordinary letter, in one account. Posted to the
// stand-in Manor's mail desk as its "messages".
#include "platform/json_full.hpp"

namespace selka::test {

inline nlohmann::json seeded_family_mailbox() {
    return nlohmann::json::array({{{"account", "acct-home"},
                                   {"key", "garden"},
                                   {"sender", "Green Letters <newsletter@garden.example>"},
                                   {"recipient", "owner@home.example"},
                                   {"subject", "This week"},
                                   {"preview", "Machine learning in the garden: sensors that water for you."},
                                   {"list_unsubscribe", "<mailto:leave@garden.example>"}},
                                  {{"account", "acct-home"},
                                   {"key", "letter"},
                                   {"sender", "Aunt May <may@family.example>"},
                                   {"recipient", "owner@home.example"},
                                   {"subject", "Sunday"},
                                   {"preview", "Lunch on Sunday?"}}});
}

} // namespace selka::test

// The one compiled copy of the JSON library's value type, writer and parsers that
// platform/json_full.hpp declares for every other source.

#include "platform/json_full.hpp"

SELKA_JSON_INSTANCES(template)

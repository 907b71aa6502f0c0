#pragma once

// The whole JSON library, for sources that build or walk values: include this instead of
// <nlohmann/json.hpp>. The value type, its writer and its parsers for the inputs we read
// (a string, a string view or character pointer, a stream) are compiled once, in
// platform/json_instances.cpp; every other source only calls them. Without this, each
// source that parsed or dumped a document compiled and instrumented the library's
// lexer, parser and serializer again.

#include <istream>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/json.hpp"

namespace nlohmann::detail {

// The input adapters `Json::parse` picks: for a string view, a character pointer or a
// pair of them; for a std::string; for a stream (`>>`).
using PointerJsonInput = iterator_input_adapter<const char*>;
using StringJsonInput = iterator_input_adapter<std::string::const_iterator>;
using StreamJsonInput = input_stream_adapter;

} // namespace nlohmann::detail

// Each declaration here has its one definition in platform/json_instances.cpp.
#define SELKA_JSON_INSTANCES(KIND)                                                                           \
    KIND class nlohmann::basic_json<>;                                                                       \
    KIND class nlohmann::detail::serializer<nlohmann::json>;                                                 \
    KIND class nlohmann::detail::json_sax_dom_parser<nlohmann::json>;                                        \
    KIND class nlohmann::detail::json_sax_dom_callback_parser<nlohmann::json>;                               \
    SELKA_JSON_PARSER_INSTANCES(KIND, nlohmann::detail::PointerJsonInput)                                    \
    SELKA_JSON_PARSER_INSTANCES(KIND, nlohmann::detail::StringJsonInput)                                     \
    SELKA_JSON_PARSER_INSTANCES(KIND, nlohmann::detail::StreamJsonInput)

#define SELKA_JSON_PARSER_INSTANCES(KIND, INPUT)                                                             \
    KIND class nlohmann::detail::lexer<nlohmann::json, INPUT>;                                               \
    KIND class nlohmann::detail::parser<nlohmann::json, INPUT>;                                              \
    KIND bool nlohmann::detail::parser<nlohmann::json, INPUT>::sax_parse_internal(                           \
        nlohmann::detail::json_sax_dom_parser<nlohmann::json>*);                                             \
    KIND bool nlohmann::detail::parser<nlohmann::json, INPUT>::sax_parse_internal(                           \
        nlohmann::detail::json_sax_dom_callback_parser<nlohmann::json>*);

SELKA_JSON_INSTANCES(extern template)

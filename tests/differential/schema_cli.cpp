// The routing schema evaluator on the command line, for the differential test against
// an independent JSON Schema implementation.
//
//   schema_cli --document adapter|send   the embedded document text
//   schema_cli                           stdin: one [definition, value] per line;
//                                        stdout: "1" (accepted) or "0" per line

#include <iostream>
#include <string>
#include <string_view>

#include "manor_client/routing_wire.hpp"
#include "platform/json_full.hpp"

int main(int argc, char** argv) {
    if (argc == 3 && std::string_view(argv[1]) == "--document") {
        const std::string_view which = argv[2];
        if (which == "adapter")
            std::cout << selka::routing_adapter_schema_text();
        else if (which == "send")
            std::cout << selka::route_send_receipts_schema_text();
        else
            return 2;
        return 0;
    }
    if (argc != 1) {
        std::cerr << "usage: schema_cli [--document adapter|send]\n";
        return 2;
    }
    std::ios::sync_with_stdio(false);
    std::string line;
    while (std::getline(std::cin, line)) {
        auto pair = selka::read_json(line);
        if (!pair || !pair->is_array() || pair->size() != 2 || !(*pair)[0].is_string()) {
            std::cout << "!bad input\n";
            continue;
        }
        const auto accepted = selka::validate_against_schema((*pair)[0].get<std::string>(), (*pair)[1]);
        std::cout << (accepted ? "1" : "0") << '\n';
    }
    return 0;
}

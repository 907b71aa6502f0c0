// Reads one JSON text per line on stdin and writes, per line, its RFC 8785 canonical
// text, or "!" and the reason it cannot be written. The differential test compares
// this with an independent canonicaliser.

#include <iostream>
#include <string>

#include "platform/jcs.hpp"
#include "platform/json_full.hpp"

int main() {
    std::ios::sync_with_stdio(false);
    std::string line;
    while (std::getline(std::cin, line)) {
        auto value = selka::read_json(line);
        if (!value) {
            std::cout << "!read " << value.error().message << '\n';
            continue;
        }
        auto text = selka::write_jcs(*value);
        if (!text) {
            std::cout << "!jcs " << static_cast<int>(text.error()) << '\n';
            continue;
        }
        std::cout << *text << '\n';
    }
    return 0;
}

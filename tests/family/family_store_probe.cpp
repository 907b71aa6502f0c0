// A second process over the family store: loads the state of the root for the owner
// text and prints it as sorted compact JSON (exit 0), or prints the family code (exit 1).
// Usage: family_store_probe ROOT OWNER
#include <cstdio>
#include <string>

#include "family/family_store.hpp"
#include "platform/json_full.hpp"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: family_store_probe ROOT OWNER\n", stderr);
        return 2;
    }
    auto store = selka::open_family_store(argv[1]);
    if (!store) {
        std::printf("%s\n", std::string(store.error()).c_str());
        return 1;
    }
    auto state = selka::load_family_state(*store, argv[2]);
    if (!state) {
        std::printf("%s\n", std::string(state.error()).c_str());
        return 1;
    }
    std::printf("%s\n", selka::write_sorted_compact(*state).c_str());
    return 0;
}

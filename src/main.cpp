#include <cstdio>

// Until the window shell lands the executable only reports its version, so that the
// build and the run command already produce the real program.
int main() {
    std::printf("ormin-selka-sprig %s\n", SELKA_VERSION);
    return 0;
}

#include "support/processes.hpp"

#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace selka::test {
namespace {

// Between two looks at the condition: often enough to see it soon after it holds.
constexpr std::chrono::milliseconds kPollInterval{5};

} // namespace

bool process_dead(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The state follows the command name's closing parenthesis and a space.
    const auto close = text.rfind(')');
    if (close == std::string::npos || close + 2 >= text.size()) return true;
    const char state = text[close + 2];
    return state == 'Z' || state == 'X';
}

bool poll_until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + kProcessSettleWait;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(kPollInterval);
    }
    return true;
}

} // namespace selka::test

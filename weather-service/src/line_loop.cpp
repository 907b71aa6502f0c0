#include <errno.h>
#include <unistd.h>

#include <string>

#include "platform/child_process.hpp"
#include "weather_service/weather_service.hpp"

namespace selka::weather {
namespace {

constexpr std::string_view kTooLarge = R"({"error":"Weather request is too large."})";
constexpr std::size_t kReadChunkBytes = 16 * 1024;

// Reads what the input holds; false at its end or on a read error.
bool read_more(int fd, std::string& pending) {
    char chunk[kReadChunkBytes];
    while (true) {
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        pending.append(chunk, static_cast<std::size_t>(got));
        return true;
    }
}

} // namespace

void run_weather_line_loop(int in_fd, int out_fd, WeatherService& service) {
    std::string pending; // bytes read past the last answered line
    while (true) {
        std::size_t end = pending.find('\n');
        bool input_open = true;
        // Never holds more than one line's bound plus one read: a line without its LF
        // within the bound is answered as too large, whatever follows it.
        while (end == std::string::npos && pending.size() < kMaxRequestLineBytes && input_open) {
            input_open = read_more(in_fd, pending);
            end = pending.find('\n');
        }
        if (end == std::string::npos || end >= kMaxRequestLineBytes) {
            if (pending.empty()) return; // the input ended between lines
            (void)write_to_child(out_fd, std::string(kTooLarge) + "\n");
            return;
        }
        std::string answer = service.answer_line(std::string_view(pending).substr(0, end));
        pending.erase(0, end + 1);
        answer += '\n';
        // Written whole with write(2), so nothing waits in a buffer between answers; the
        // host reading our output is a pipe reader like any child's, and a gone one is EPIPE.
        if (!write_to_child(out_fd, answer)) return;
    }
}

} // namespace selka::weather

/*
 * Prints one last line and ends the process, by a route that depends on the calling thread.
 */
#include "platform/fatal_stop.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace selka {
namespace {

bool on_main_thread() {
    // On Linux the main thread's id equals the process id.
    return ::syscall(SYS_gettid) == ::getpid();
}

} // namespace

void fatal_stop(std::string_view message) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
    if (on_main_thread()) std::exit(kFatalStopExitCode);
    std::fflush(stderr);
    std::_Exit(kFatalStopExitCode);
}

} // namespace selka

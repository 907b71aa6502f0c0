#pragma once

#include "platform/unique_function.hpp"

namespace selka::shell {

// Queues `task` to run once on the thread that runs the GTK main loop (the default main
// context), from any thread. Tasks run in the order they were posted. A task that
// throws is ended there: the loop goes on. A task posted when no loop will run again is
// released without running.
void post_to_main_loop(UniqueFunction<void()> task);

} // namespace selka::shell

#include "platform/shell/main_loop.hpp"

#include <glib.h>

#include <memory>

namespace selka::shell {
namespace {

using Task = UniqueFunction<void()>;

gboolean run_posted_task(gpointer data) {
    auto* task = static_cast<Task*>(data);
    try {
        (*task)();
    } catch (...) {
        // The task boundary: one failed task must not take the event loop with it.
    }
    return G_SOURCE_REMOVE;
}

void release_posted_task(gpointer data) {
    std::unique_ptr<Task> owned(static_cast<Task*>(data));
}

} // namespace

void post_to_main_loop(UniqueFunction<void()> task) {
    // GLib owns the task from here; release_posted_task takes it back once it has run
    // (or when the source is dropped with its context).
    auto owned = std::make_unique<Task>(std::move(task));
    g_idle_add_full(G_PRIORITY_DEFAULT, run_posted_task, owned.release(), release_posted_task);
}

} // namespace selka::shell

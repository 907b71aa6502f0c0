#include "command/runtime.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "platform/thread.hpp"

namespace selka {
namespace detail {

// A queue of tasks and the threads that take from it. The threads share the pool's
// state, never the runtime object, so a pool outlives its runtime until its last thread
// has seen the stop.
class TaskPool : public std::enable_shared_from_this<TaskPool> {
public:
    struct Shape {
        std::string thread_name_prefix;
        std::size_t threads_at_start = 0;
        std::size_t threads_max = 1;
        // Zero: threads never retire.
        std::chrono::milliseconds keep_alive{0};
    };

    explicit TaskPool(Shape shape) : shape_(std::move(shape)) {}

    void start() {
        std::lock_guard lock(mutex_);
        while (threads_ < shape_.threads_at_start && start_thread_locked()) {
        }
    }

    // A task that cannot run (the pool has stopped, or not one thread could be started)
    // is released here, outside the lock: whatever it owns speaks for it then (a
    // responder rejects its call).
    void post(UniqueFunction<void()> task) {
        UniqueFunction<void()> unrun;
        {
            std::lock_guard lock(mutex_);
            if (stopping_) {
                unrun = std::move(task);
            } else {
                queue_.push_back(std::move(task));
                // Grow when nobody is free to take it; a refused thread leaves the task
                // queued for the threads there are.
                bool nobody_free = idle_ < queue_.size();
                if (nobody_free && threads_ < shape_.threads_max && !start_thread_locked() && threads_ == 0) {
                    unrun = std::move(queue_.back());
                    queue_.pop_back();
                }
            }
        }
        ready_.notify_one();
    }

    void stop() {
        std::deque<UniqueFunction<void()>> dropped;
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            dropped.swap(queue_);
        }
        ready_.notify_all();
    }

private:
    bool start_thread_locked() {
        std::string name = shape_.thread_name_prefix + std::to_string(++started_);
        auto started = start_thread({name}, [pool = shared_from_this()] { pool->work(); });
        if (!started) return false;
        ++threads_;
        std::move(*started).release();
        return true;
    }

    void work() {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (!wait_for_task(lock)) break;
            UniqueFunction<void()> task = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            run(task);
            task = nullptr; // whatever it captured is released off the lock
            lock.lock();
        }
        --threads_;
    }

    // True with a task at the front of the queue; false when this thread should end.
    bool wait_for_task(std::unique_lock<std::mutex>& lock) {
        while (queue_.empty()) {
            if (stopping_) return false;
            ++idle_;
            bool woken = true;
            if (shape_.keep_alive.count() > 0)
                woken =
                    ready_.wait_for(lock, shape_.keep_alive, [this] { return stopping_ || !queue_.empty(); });
            else
                ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            --idle_;
            if (!woken) return false; // idle too long: the pool shrinks
        }
        return !stopping_;
    }

    static void run(UniqueFunction<void()>& task) noexcept {
        try {
            task();
        } catch (...) {
            // The task boundary: the task failed, the thread goes on.
        }
    }

    Shape shape_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<UniqueFunction<void()>> queue_;
    std::size_t threads_ = 0;
    std::size_t idle_ = 0;
    std::size_t started_ = 0;
    bool stopping_ = false;
};

} // namespace detail

namespace {

constexpr std::size_t kWorkersMin = 2;
constexpr std::size_t kWorkersMax = 16;

} // namespace

AsyncRuntime::Options AsyncRuntime::default_options() {
    Options options;
    std::size_t processors = std::thread::hardware_concurrency();
    options.workers = std::clamp(processors, kWorkersMin, kWorkersMax);
    return options;
}

AsyncRuntime::AsyncRuntime(Options options)
    : workers_(std::make_shared<detail::TaskPool>(detail::TaskPool::Shape{
          "selka-worker-", options.workers, std::max<std::size_t>(options.workers, 1), {}})),
      blocking_(std::make_shared<detail::TaskPool>(detail::TaskPool::Shape{
          "selka-blocking-", 0, std::max<std::size_t>(options.blocking_threads_max, 1),
          options.blocking_keep_alive})) {
    workers_->start();
}

AsyncRuntime::~AsyncRuntime() {
    workers_->stop();
    blocking_->stop();
}

void AsyncRuntime::spawn(UniqueFunction<void()> task) const {
    workers_->post(std::move(task));
}

void AsyncRuntime::spawn_blocking(UniqueFunction<void()> work) const {
    blocking_->post(std::move(work));
}

AsyncRuntime& async_runtime() {
    // Never destroyed: stopping it while the process exits would wake its threads to
    // end at the same moment as everything else, racing the exit with work that may still
    // be releasing what it holds. The threads simply end with the process.
    static AsyncRuntime* const runtime = new AsyncRuntime();
    return *runtime;
}

} // namespace selka

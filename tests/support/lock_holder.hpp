#pragma once

// A store's lock file held by another process, as another instance of the program (or
// the other edition) would hold it.

#include <fcntl.h>
#include <sys/file.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/unique_fd.hpp"

namespace selka::test {

// Another process holding an exclusive lock on `lock_file` until this goes away; built
// once the lock is held (this process's own attempt is refused).
class LockHeldElsewhere {
public:
    explicit LockHeldElsewhere(const std::filesystem::path& lock_file) {
        const std::string holder = "exec flock -x '" + lock_file.string() + "' cat";
        child_ = ::popen(holder.c_str(), "w");
        if (child_ == nullptr) throw std::runtime_error("cannot start the lock holder");
        UniqueFd probe(::open(lock_file.c_str(), O_RDONLY | O_CLOEXEC));
        if (!probe.valid()) throw std::runtime_error("cannot open " + lock_file.string());
        while (::flock(probe.get(), LOCK_EX | LOCK_NB) == 0) {
            ::flock(probe.get(), LOCK_UN);
            std::this_thread::yield();
        }
    }
    ~LockHeldElsewhere() { release(); }

    // Ends the holder, and with it the lock.
    void release() {
        if (child_ != nullptr) ::pclose(child_);
        child_ = nullptr;
    }

    LockHeldElsewhere(const LockHeldElsewhere&) = delete;
    LockHeldElsewhere& operator=(const LockHeldElsewhere&) = delete;

private:
    FILE* child_ = nullptr;
};

} // namespace selka::test

// A program whose worker thread has used the crypto library and ends only while the
// process exits: its exit handler, registered before the crypto library was first used,
// lets the thread end and waits for it. Whatever the crypto library's own exit handling
// does runs before that (exit handlers run in reverse order), so the thread ends after
// it. A sanitizer build reports, at its exit, anything the thread left behind.
//
// Writes "ended" once the thread has ended; the exit status is the leak check's.
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <thread>

#include "platform/crypto.hpp"

namespace {

std::mutex mutex;
std::condition_variable changed;
bool used = false;
bool exiting = false;
std::thread* worker = nullptr;

void let_the_worker_end() {
    {
        std::lock_guard lock(mutex);
        exiting = true;
    }
    changed.notify_all();
    worker->join();
    std::puts("ended");
    std::fflush(stdout);
}

} // namespace

int main() {
    std::atexit(let_the_worker_end);
    worker = new std::thread([] {
        // A failed open touches the thread's error state, as any failing call may.
        const std::uint8_t key[selka::kAes256KeyBytes] = {};
        const std::uint8_t nonce[selka::kGcmNonceBytes] = {};
        const std::uint8_t sealed[selka::kGcmTagBytes] = {};
        (void)selka::aes256_gcm_open(key, nonce, {}, sealed);
        (void)selka::sha256(std::string_view("the worker's own digest"));
        std::unique_lock lock(mutex);
        used = true;
        changed.notify_all();
        changed.wait(lock, [] { return exiting; });
    });
    std::unique_lock lock(mutex);
    changed.wait(lock, [] { return used; });
    return 0;
}

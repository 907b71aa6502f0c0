#include "platform/thread.hpp"

#include <stdexcept>

#include "platform/os_error.hpp"

namespace selka {
namespace {

constexpr std::string_view kNameJoint = "~";
// Of the 14 bytes left beside the joint, the head keeps half: the area prefix
// ("selka-", "context-") usually sits there, the distinguishing part at the end.
constexpr std::size_t kNameHeadBytes = 7;

bool is_utf8_continuation(char byte) {
    return (static_cast<unsigned char>(byte) & 0xC0U) == 0x80U;
}

// The longest prefix of at most `bytes` bytes that does not split a character.
std::string_view head_of(std::string_view text, std::size_t bytes) {
    std::size_t end = bytes;
    while (end > 0 && end < text.size() && is_utf8_continuation(text[end]))
        --end;
    return text.substr(0, end);
}

// The longest suffix of at most `bytes` bytes that does not start inside a character.
std::string_view tail_of(std::string_view text, std::size_t bytes) {
    std::size_t start = text.size() - bytes;
    while (start < text.size() && is_utf8_continuation(text[start]))
        ++start;
    return text.substr(start);
}

void* run_one_off_thread(void* raw) {
    std::unique_ptr<detail::ThreadLaunch> launch(static_cast<detail::ThreadLaunch*>(raw));
    // A name that cannot be set (it is never too long here) is not worth failing the job.
    if (!launch->os_name.empty()) (void)::pthread_setname_np(::pthread_self(), launch->os_name.c_str());
    launch->run();
    return nullptr;
}

// Owns a pthread attribute object for the length of one start.
class ThreadAttributes {
public:
    ThreadAttributes() : status_(::pthread_attr_init(&attr_)) {}
    ~ThreadAttributes() {
        if (status_ == 0) ::pthread_attr_destroy(&attr_);
    }
    ThreadAttributes(const ThreadAttributes&) = delete;
    ThreadAttributes& operator=(const ThreadAttributes&) = delete;

    int status() const { return status_; }
    pthread_attr_t* get() { return &attr_; }

private:
    pthread_attr_t attr_{};
    int status_;
};

} // namespace

std::string ThreadStartError::message() const {
    return os_error_text(error_number);
}

std::string os_thread_name(std::string_view name) {
    if (name.size() <= kThreadNameMaxBytes) return std::string(name);
    std::string_view head = head_of(name, kNameHeadBytes);
    std::string_view tail = tail_of(name, kThreadNameMaxBytes - kNameJoint.size() - head.size());
    std::string shortened;
    shortened.reserve(kThreadNameMaxBytes);
    shortened.append(head).append(kNameJoint).append(tail);
    return shortened;
}

void throw_thread_start_failure(const ThreadStartError& error) {
    throw std::runtime_error("failed to spawn thread: " + error.message());
}

namespace detail {

tl::expected<pthread_t, ThreadStartError> launch_thread(std::unique_ptr<ThreadLaunch> launch,
                                                        std::size_t stack_bytes) {
    ThreadAttributes attributes;
    if (attributes.status() != 0) return tl::make_unexpected(ThreadStartError{attributes.status()});
    if (int status = ::pthread_attr_setstacksize(attributes.get(), stack_bytes); status != 0)
        return tl::make_unexpected(ThreadStartError{status});
    pthread_t thread{};
    // The new thread takes ownership of the launch; only a refused start hands it back.
    ThreadLaunch* handed_over = launch.release();
    if (int status = ::pthread_create(&thread, attributes.get(), run_one_off_thread, handed_over);
        status != 0) {
        launch.reset(handed_over);
        return tl::make_unexpected(ThreadStartError{status});
    }
    return thread;
}

int join_thread(pthread_t thread) noexcept {
    return ::pthread_join(thread, nullptr);
}

void detach_thread(pthread_t thread) noexcept {
    ::pthread_detach(thread);
}

} // namespace detail
} // namespace selka

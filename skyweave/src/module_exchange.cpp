// One request line to a module's service and its one reply line, under one deadline.
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>

#include "platform/json_full.hpp"
#include "platform/try.hpp"
#include "skyweave/canonical_json.hpp"
#include "skyweave/module_service.hpp"

namespace selka::skyweave {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// One read of the reply takes at most this much, so a flooder is refused after at most
// one read past the bound.
constexpr std::size_t kReplyReadBytes = 4'096;
// The longest wait for reply data between two looks at whether the service still runs;
// data wakes the wait at once.
constexpr auto kLivenessInterval = 2ms;
// The first pause between two looks at whether the service has read its request. A
// waiting service reads it within microseconds, so the looks start close together and
// grow to the liveness interval; output wakes the wait at once.
constexpr auto kFirstTakenLook = 20us;

tl::unexpected<RegistryError> crashed() {
    return registry_failure(kModuleServiceCrashed);
}

// Hands the bytes to the writer thread and waits for its report, both within `deadline`.
RegistryResult<void> send_request_bytes(ServiceRecord& record, std::string bytes,
                                        Clock::time_point deadline) {
    if (!record.request_sender) return crashed();
    auto reply = make_one_shot<PipeWriteResult>();
    switch (record.request_sender->send_until({std::move(bytes), std::move(reply.sender)}, deadline)) {
    case PipeWriteChannel::Sent::Closed:
        return crashed();
    case PipeWriteChannel::Sent::Full:
        return registry_failure(kModuleServiceTimeout);
    case PipeWriteChannel::Sent::Yes:
        break;
    }
    auto written = reply.receiver.receive_until(deadline);
    if (!written) {
        if (written.error() == ReceiveFailure::TimedOut) return registry_failure(kModuleServiceTimeout);
        return crashed();
    }
    if (!*written) return crashed();
    return {};
}

// Waits at most `longest` until output may be there, the service may have ended, or
// `deadline`.
void await_output(int fd, Clock::time_point deadline, std::chrono::microseconds longest) {
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
    const auto wait = std::clamp(left, 0us, longest);
    const timespec limit{static_cast<time_t>(wait.count() / 1'000'000),
                         static_cast<long>(wait.count() % 1'000'000) * 1'000};
    pollfd readable{fd, POLLIN, 0};
    (void)::ppoll(&readable, 1, &limit, nullptr);
}

// A pipe whose every writer is gone reads as its end at once.
bool output_ended(int fd) {
    pollfd ended{fd, POLLIN, 0};
    return ::poll(&ended, 1, 0) > 0 && (ended.revents & POLLHUP) != 0 && (ended.revents & POLLIN) == 0;
}

RegistryResult<int> bytes_waiting(int fd) {
    int waiting = 0;
    if (::ioctl(fd, FIONREAD, &waiting) != 0) return crashed();
    return waiting;
}

// The request, all but its line feed, is in the service's input. Nothing the service
// writes before its request is whole can answer it, whenever it was meant for: any
// output now is a line out of step. Waits until the service has read every byte it was
// given, so that it waits in its read for the line's end and writes nothing more before
// it has the whole request; output is looked at after input, so it holds everything
// written before that read.
RegistryResult<void> await_request_taken(const ServiceRecord& record, Clock::time_point deadline) {
    const int output = record.stdout_read.get();
    std::chrono::microseconds pause = kFirstTakenLook;
    for (;;) {
        const int unread = TRY(bytes_waiting(record.stdin_watch.get()));
        if (TRY(bytes_waiting(output)) > 0) return registry_failure(kModuleReplyInvalid);
        if (unread == 0) return {};
        if (Clock::now() >= deadline) return registry_failure(kModuleServiceTimeout);
        if (!service_is_alive(record) || output_ended(output)) return crashed();
        await_output(output, deadline, pause);
        pause = std::min<std::chrono::microseconds>(pause * 2, kLivenessInterval);
    }
}

// The line's end, once the service has read everything before it. Written here rather
// than by the writer thread: the input pipe was just seen empty and nobody else writes
// to it, so one byte goes in at once and cannot block.
RegistryResult<void> end_request_line(const ServiceRecord& record) {
    if (!write_to_child(record.stdin_watch.get(), "\n", record.cancel_writes.get())) return crashed();
    return {};
}

// The reply, once the request's line feed went out. Output seen while that line feed
// still waits unread in the service's input was written before the service had its
// request whole, so it answers nothing: out of step. Input is looked at after output,
// so a line feed still there was unread when the output came.
RegistryResult<Json> read_reply_line(ServiceRecord& record, Clock::time_point deadline) {
    const int fd = record.stdout_read.get();
    std::string reply;
    char buffer[kReplyReadBytes];
    for (;;) {
        if (Clock::now() >= deadline) return registry_failure(kModuleServiceTimeout);
        const int available = TRY(bytes_waiting(fd));
        if (available <= 0) {
            if (!service_is_alive(record) || output_ended(fd)) return crashed();
            await_output(fd, deadline, kLivenessInterval);
            continue;
        }
        if (TRY(bytes_waiting(record.stdin_watch.get())) > 0) return registry_failure(kModuleReplyInvalid);
        const auto want = std::min(static_cast<std::size_t>(available), sizeof buffer);
        const ssize_t got = ::read(fd, buffer, want);
        if (got <= 0) {
            if (got < 0 && errno == EINTR) continue;
            return crashed();
        }
        reply.append(buffer, static_cast<std::size_t>(got));
        if (reply.size() > kMaxServiceLineBytes) return registry_failure(kModuleReplyTooLarge);
        const auto end = reply.find('\n');
        if (end == std::string::npos) continue;
        if (end + 1 != reply.size()) return registry_failure(kModuleReplyInvalid);
        auto value = parse_json_value(std::string_view(reply).substr(0, end));
        if (!value) return registry_failure(kModuleReplyInvalid);
        return std::move(*value);
    }
}

// Bytes the service wrote when no request was waiting for them (a line written after
// its reply, say) put the exchange out of step: read now, they would answer this request.
RegistryResult<void> require_no_stale_output(const ServiceRecord& record) {
    if (TRY(bytes_waiting(record.stdout_read.get())) > 0) return registry_failure(kModuleReplyInvalid);
    return {};
}

} // namespace

RegistryResult<Json> exchange_module_message(ServiceRecord& record, const Json& payload,
                                             std::chrono::milliseconds time_limit) {
    if (!service_is_alive(record)) return crashed();
    std::string body = TRY(canonical_json_text(payload));
    if (body.size() >= kMaxServiceLineBytes) return registry_failure(kModuleRequestTooLarge);
    TRY(require_no_stale_output(record));
    const auto deadline = Clock::now() + time_limit;
    // The wire ties no reply to its request, so the line goes out in two steps: its end
    // is sent only once the service has read the rest with nothing on its output, and a
    // line that comes while that end still waits unread is out of step. A line written
    // once the service has taken the end, or just before it does, cannot be told from
    // the answer.
    TRY(send_request_bytes(record, std::move(body), deadline));
    TRY(await_request_taken(record, deadline));
    TRY(end_request_line(record));
    return read_reply_line(record, deadline);
}

} // namespace selka::skyweave

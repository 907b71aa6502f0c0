// One request line to a module's service and its one reply line, under one deadline.
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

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

tl::unexpected<RegistryError> crashed() {
    return registry_failure(kModuleServiceCrashed);
}

// Hands the line to the writer thread and waits for its report, both within `deadline`.
RegistryResult<void> send_request_line(ServiceRecord& record, std::string line, Clock::time_point deadline) {
    if (!record.request_sender) return crashed();
    auto reply = make_one_shot<PipeWriteResult>();
    switch (record.request_sender->send_until({std::move(line), std::move(reply.sender)}, deadline)) {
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

// Waits until reply data may be there, the service may have ended, or `deadline`.
void await_reply_data(int fd, Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    const auto wait = std::clamp(left, 0ms, std::chrono::milliseconds(kLivenessInterval));
    pollfd readable{fd, POLLIN, 0};
    (void)::poll(&readable, 1, static_cast<int>(wait.count()));
}

RegistryResult<Json> read_reply_line(ServiceRecord& record, Clock::time_point deadline) {
    const int fd = record.stdout_read.get();
    std::string reply;
    char buffer[kReplyReadBytes];
    for (;;) {
        if (Clock::now() >= deadline) return registry_failure(kModuleServiceTimeout);
        int available = 0;
        if (::ioctl(fd, FIONREAD, &available) != 0) return crashed();
        if (available <= 0) {
            if (!service_is_alive(record)) return crashed();
            // A pipe whose every writer is gone reads as its end at once.
            pollfd ended{fd, POLLIN, 0};
            if (::poll(&ended, 1, 0) > 0 && (ended.revents & POLLHUP) != 0 && (ended.revents & POLLIN) == 0)
                return crashed();
            await_reply_data(fd, deadline);
            continue;
        }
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
    int waiting = 0;
    if (::ioctl(record.stdout_read.get(), FIONREAD, &waiting) != 0) return crashed();
    if (waiting > 0) return registry_failure(kModuleReplyInvalid);
    return {};
}

} // namespace

RegistryResult<Json> exchange_module_message(ServiceRecord& record, const Json& payload,
                                             std::chrono::milliseconds time_limit) {
    if (!service_is_alive(record)) return crashed();
    std::string line = TRY(canonical_json_text(payload));
    if (line.size() >= kMaxServiceLineBytes) return registry_failure(kModuleRequestTooLarge);
    line.push_back('\n');
    TRY(require_no_stale_output(record));
    const auto deadline = Clock::now() + time_limit;
    TRY(send_request_line(record, std::move(line), deadline));
    return read_reply_line(record, deadline);
}

} // namespace selka::skyweave

#pragma once

// A module's service program as a contained child: a cleared environment of four
// variables, the module's shipped directory as its working directory, a pipe each way, a
// discarded error stream, and an end that takes everything it started with it (the
// platform's child containment). The program run is a sealed in-memory copy of the one
// that was hashed, so nothing that replaces the file afterwards can run in its place.
// Requests reach the child through one writer thread per service, so a child that never
// reads can hold up only that thread, and stop frees it.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/child_process.hpp"
#include "platform/json.hpp"
#include "platform/one_shot.hpp"
#include "platform/thread.hpp"
#include "platform/unique_fd.hpp"
#include "skyweave/errors.hpp"
#include "skyweave/module_files.hpp"

namespace selka::skyweave {

// The canonical request text must stay below this; the reply may reach it, line feed
// included.
inline constexpr std::size_t kMaxServiceLineBytes = 65'536;
// The writer thread's name; the platform shortens it to what the kernel keeps.
inline constexpr std::string_view kServicePipeThreadName = "selka-module-pipe";
// The directory a service is told the system lives in ("SystemRoot"): a service reads
// what it needs of the system from here, as it would elsewhere from the system folder.
inline constexpr std::string_view kSystemRootDirectory = "/";
// What every service is told of its authority: it has none beyond its own state.
inline constexpr std::string_view kModuleAuthorityNone = "NONE";

struct ServiceVariable {
    std::string name;
    std::string value;
};

// What the spawn runs: the program (named; what runs is the held file's sealed copy),
// no arguments, exactly these variables, and the working directory.
struct ServiceLaunch {
    std::string program;
    std::vector<ServiceVariable> environment;
    std::optional<std::string> working_directory;
};

// The system directory handed to services; always "/" here, kept as a call so the
// four-variable contract reads the same as where it is looked up.
RegistryResult<std::string> system_root_directory();

// The launch of a module's service: "SystemRoot", "XDG_DATA_HOME" (the module's state
// directory), "SELKA_MODULE_ID", "SELKA_MODULE_AUTHORITY" = "NONE", in that order, and
// the module's shipped directory to work in.
RegistryResult<ServiceLaunch> describe_module_service(std::string program, std::string state_directory,
                                                      std::string module_id, std::string module_directory);

// The environment as "NAME=value" entries: names non-empty ASCII without "=" or NUL,
// values without NUL, sorted (stably) by name with a-z folded to upper case, byte by
// byte, a prefix first. Any refusal is MODULE_SERVICE_SPAWN_FAILED.
RegistryResult<std::vector<std::string>>
service_environment_block(std::span<const ServiceVariable> variables);

// What the writer reports for one line: written whole, or the system error.
using PipeWriteResult = tl::expected<void, int>;

// One request line for the writer thread, with the slot its outcome goes back on.
struct PipeWrite {
    std::string bytes;
    OneShotSender<PipeWriteResult> done;
};

// The writer's channel: it holds at most one line. Closed by stop (no more lines) or by
// the writer when it leaves (nobody takes them any more).
class PipeWriteChannel {
public:
    enum class Sent { Yes, Closed, Full };
    using Clock = std::chrono::steady_clock;

    // Waits up to `deadline` for the slot to be free.
    Sent send_until(PipeWrite message, Clock::time_point deadline);
    // Waits without limit for a line; none once closed and empty.
    std::optional<PipeWrite> receive();
    void close();

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<PipeWrite> slot_;
    bool closed_ = false;
};

// What the registry holds for one running service; it owns all of it. Dropping it stops
// the service first.
struct ServiceRecord {
    ChildProcess process;
    // Absent once the service is being stopped.
    std::shared_ptr<PipeWriteChannel> request_sender;
    std::optional<OneOffThread<void>> writer;
    // The program as opened for its digest, with its directory, for the record's life.
    HeldFile executable;
    std::uint64_t instance = 0;
    // Replies are read here on the calling thread.
    UniqueFd stdout_read;
    // A second descriptor of the service's input pipe (the writer owns the first): the
    // exchange sees through it whether the service has read its request, and ends the
    // request line on it.
    UniqueFd stdin_watch;
    // An eventfd that stop signals, so a write blocked on a full pipe gives up.
    UniqueFd cancel_writes;
    bool stopped = false;

    ServiceRecord(ChildProcess child, HeldFile file)
        : process(std::move(child)), executable(std::move(file)) {}
    ServiceRecord(ServiceRecord&&) noexcept = default;
    ServiceRecord& operator=(ServiceRecord&&) = delete;
    ServiceRecord(const ServiceRecord&) = delete;
    ServiceRecord& operator=(const ServiceRecord&) = delete;
    ~ServiceRecord();
};

// Copies the held program into a sealed memory file while hashing it; the digest must be
// `expected_sha256` (else MODULE_FILE_HASH_MISMATCH) and the copy a program this computer
// runs (MODULE_EXECUTABLE_INVALID); then starts the copy contained, with the writer
// thread. Any other failure is MODULE_SERVICE_SPAWN_FAILED with nothing left running.
RegistryResult<ServiceRecord> spawn_module_service(const ServiceLaunch& launch, HeldFile executable,
                                                   std::string_view expected_sha256, std::uint64_t instance);

// Closes the channel, cancels a blocked write, kills the service's group and the service,
// waits for it without limit, joins the writer and closes the input's second descriptor.
// A second call does nothing.
void stop_module_service(ServiceRecord& record);

// Not stopped, and the service still runs and leads its group and session.
bool service_is_alive(const ServiceRecord& record);

// The writer thread's body: writes each line whole, reports it, and leaves after a
// failed write or once the channel is closed; closing `stdin_write` on the way out.
void run_service_pipe_writer(std::shared_ptr<PipeWriteChannel> channel, UniqueFd stdin_write, int cancel_fd);

// One request line to the service and its one reply line, both within `time_limit` of
// the call: the reply's JSON value, or MODULE_SERVICE_CRASHED, MODULE_SERVICE_TIMEOUT,
// MODULE_REQUEST_TOO_LARGE, MODULE_REPLY_TOO_LARGE, MODULE_REPLY_INVALID or an error of
// the canonical writer. The line's end goes out only once the service has read the rest
// of it; any output before then, or already waiting when the exchange begins, is out of
// step (MODULE_REPLY_INVALID).
RegistryResult<Json> exchange_module_message(ServiceRecord& record, const Json& payload,
                                             std::chrono::milliseconds time_limit);

} // namespace selka::skyweave

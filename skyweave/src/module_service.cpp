/*
 * Runs a module's service as a child process and feeds its standard input from a writer thread.
 * spawn_module_service builds the environment, hashes the program into a sealed memory file,
 * spawns from that copy and gathers process, pipes, cancel eventfd and writer in a ServiceRecord.
 * Senders pass one message at a time through a PipeWriteChannel; the writer writes it and reports
 * through the message's `done`. stop_module_service takes all this down in a fixed order and also
 * runs from the record's destructor.
 */
#include "skyweave/module_service.hpp"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "platform/try.hpp"

namespace selka::skyweave {
namespace {

// Names the sealed copy in /proc/<pid>/maps and the like.
constexpr const char* kSealedProgramName = "selka-module-service";
// Once these are set nobody, this process included, can change the copy again.
constexpr int kProgramSeals = F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;
// The memfd flag that asks for an executable memory file (kernels since 6.3, where the
// default may be "not executable"); older kernels refuse the flag and make it executable.
#ifndef MFD_EXEC
constexpr unsigned kMemfdExec = 0x0010U;
#else
constexpr unsigned kMemfdExec = MFD_EXEC;
#endif

tl::unexpected<RegistryError> spawn_failed() {
    return registry_failure(kModuleServiceSpawnFailed);
}

UniqueFd make_program_memfd() {
    // Without MFD_ALLOW_SEALING the memory file starts out closed to further seals, and
    // F_ADD_SEALS in sealed_program_copy would fail.
    const unsigned flags = MFD_CLOEXEC | MFD_ALLOW_SEALING;
    int fd = ::memfd_create(kSealedProgramName, flags | kMemfdExec);
    if (fd < 0 && errno == EINVAL) fd = ::memfd_create(kSealedProgramName, flags);
    return UniqueFd(fd);
}

bool write_whole(int fd, std::string_view bytes) {
    // One write may take fewer bytes than offered, so the part it took is cut off the front and
    // the rest offered again. A return of 0 counts as failure, which keeps the loop from spinning.
    while (!bytes.empty()) {
        const ssize_t done = ::write(fd, bytes.data(), bytes.size());
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(done));
    }
    return true;
}

// The program's bytes, copied while hashed into a sealed memory file: what is checked and
// what runs are this copy, never the file again.
RegistryResult<UniqueFd> sealed_program_copy(const HeldFile& executable, std::string_view expected_sha256) {
    UniqueFd copy = make_program_memfd();
    if (!copy) return spawn_failed();
    const std::string digest = TRY(hash_open_file(
        executable.fd(), [&copy](std::string_view chunk) { return write_whole(copy.get(), chunk); }));
    if (digest != expected_sha256) return registry_failure(kModuleFileHashMismatch);
    // Sealing has to wait for the last byte, since F_SEAL_WRITE refuses later writes. The
    // executable check follows it and so judges content that can no longer change.
    if (::fcntl(copy.get(), F_ADD_SEALS, kProgramSeals) != 0) return spawn_failed();
    TRY(check_module_executable(copy.get()));
    return copy;
}

// The name is joined to its value with '=' in a C string, so a '=' or a zero byte inside it would
// move the point where the name ends.
bool is_valid_variable_name(std::string_view name) {
    if (name.empty()) return false;
    return std::none_of(name.begin(), name.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte == 0 || byte >= 0x80 || c == '=';
    });
}

char fold_upper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// Compares names as if in upper case, which matters for characters between the two cases: "ab"
// sorts before "A_" because 'B' (66) is below '_' (95), while raw bytes would put "A_" first.
// Names differing only in case compare equal, and the stable sort keeps their given order.
bool folded_name_less(const ServiceVariable& a, const ServiceVariable& b) {
    return std::lexicographical_compare(
        a.name.begin(), a.name.end(), b.name.begin(), b.name.end(), [](char x, char y) {
            return static_cast<unsigned char>(fold_upper(x)) < static_cast<unsigned char>(fold_upper(y));
        });
}

} // namespace

RegistryResult<std::string> system_root_directory() {
    return std::string(kSystemRootDirectory);
}

RegistryResult<ServiceLaunch> describe_module_service(std::string program, std::string state_directory,
                                                      std::string module_id, std::string module_directory) {
    ServiceLaunch launch;
    launch.program = std::move(program);
    launch.environment = {
        {"SystemRoot", TRY(system_root_directory())},
        {"XDG_DATA_HOME", std::move(state_directory)},
        {"SELKA_MODULE_ID", std::move(module_id)},
        {"SELKA_MODULE_AUTHORITY", std::string(kModuleAuthorityNone)},
    };
    launch.working_directory = std::move(module_directory);
    return launch;
}

RegistryResult<std::vector<std::string>>
service_environment_block(std::span<const ServiceVariable> variables) {
    std::vector<ServiceVariable> sorted(variables.begin(), variables.end());
    for (const ServiceVariable& variable : sorted) {
        if (!is_valid_variable_name(variable.name)) return spawn_failed();
        if (variable.value.find('\0') != std::string::npos) return spawn_failed();
    }
    std::stable_sort(sorted.begin(), sorted.end(), folded_name_less);
    std::vector<std::string> block;
    block.reserve(sorted.size());
    for (const ServiceVariable& variable : sorted)
        block.push_back(variable.name + "=" + variable.value);
    return block;
}

PipeWriteChannel::Sent PipeWriteChannel::send_until(PipeWrite message, Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    // Waits for the single slot to empty. Closed is tested before the timeout, so a channel that
    // closed by the deadline reports Closed and not Full.
    const bool room = changed_.wait_until(lock, deadline, [this] { return closed_ || !slot_; });
    if (closed_) return Sent::Closed;
    if (!room) return Sent::Full;
    slot_.emplace(std::move(message));
    lock.unlock();
    changed_.notify_all();
    return Sent::Yes;
}

std::optional<PipeWrite> PipeWriteChannel::receive() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return closed_ || slot_; });
    // close empties the slot under the same lock, so a closed channel yields nullopt here, which
    // ends the writer's loop. Taking a message frees the slot, and the notify wakes a waiting
    // sender.
    std::optional<PipeWrite> message = std::exchange(slot_, std::nullopt);
    lock.unlock();
    changed_.notify_all();
    return message;
}

void PipeWriteChannel::close() {
    // Declared outside the locked block so that an unsent message, with its `done`, is destroyed
    // after the mutex is released.
    std::optional<PipeWrite> dropped;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        dropped = std::exchange(slot_, std::nullopt);
    }
    changed_.notify_all();
}

void run_service_pipe_writer(std::shared_ptr<PipeWriteChannel> channel, UniqueFd stdin_write, int cancel_fd) {
    while (auto message = channel->receive()) {
        PipeWriteResult written = write_to_child(stdin_write.get(), message->bytes, cancel_fd);
        const bool failed = !written;
        // The result goes out before the break, so the sender of the failing line gets the actual
        // error and only later ones find the channel closed.
        std::move(message->done).send(std::move(written));
        if (failed) break;
    }
    // Later lines have nobody to take them: their senders learn it at once.
    channel->close();
}

RegistryResult<ServiceRecord> spawn_module_service(const ServiceLaunch& launch, HeldFile executable,
                                                   std::string_view expected_sha256, std::uint64_t instance) {
    const std::vector<std::string> environment = TRY(service_environment_block(launch.environment));
    const UniqueFd program = TRY(sealed_program_copy(executable, expected_sha256));
    UniqueFd cancel(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!cancel) return spawn_failed();

    SpawnOptions options;
    options.program = launch.program;
    options.argv = {launch.program};
    options.environment = environment;
    options.standard_input = ChildStdio::pipe();
    options.standard_output = ChildStdio::pipe();
    options.standard_error = ChildStdio::null();
    if (launch.working_directory) options.working_directory = *launch.working_directory;
    options.executable_fd = program.get();
    options.contained = true;
    auto child = ChildProcess::spawn(options);
    if (!child) return spawn_failed();

    // From here on dropping the record stops the child.
    ServiceRecord record(std::move(*child), std::move(executable));
    record.instance = instance;
    record.stdout_read = record.process.take_stdout();
    record.cancel_writes = std::move(cancel);
    UniqueFd stdin_write = record.process.take_stdin();
    // The writer waits in poll for room, where stop's cancel can reach it.
    const int flags = ::fcntl(stdin_write.get(), F_GETFL);
    if (flags < 0 || ::fcntl(stdin_write.get(), F_SETFL, flags | O_NONBLOCK) != 0) return spawn_failed();
    // Duplicated before the writer thread takes stdin_write away; the record keeps this second
    // descriptor for the same pipe end until the service is stopped.
    record.stdin_watch = UniqueFd(::fcntl(stdin_write.get(), F_DUPFD_CLOEXEC, 0));
    if (!record.stdin_watch) return spawn_failed();
    auto channel = std::make_shared<PipeWriteChannel>();
    // The thread keeps the bare number of the cancel descriptor, so the record must not close it
    // while the thread runs. stop_module_service joins the writer in the destructor's body, before
    // the record's members are destroyed.
    auto writer = start_thread(
        {std::string(kServicePipeThreadName)},
        [channel, input = std::move(stdin_write), cancel_fd = record.cancel_writes.get()]() mutable {
            run_service_pipe_writer(std::move(channel), std::move(input), cancel_fd);
        });
    if (!writer) return spawn_failed();
    record.writer.emplace(std::move(*writer));
    record.request_sender = std::move(channel);
    return record;
}

void stop_module_service(ServiceRecord& record) {
    // Makes a second call harmless, as when a record is stopped explicitly and then destroyed.
    if (record.stopped) return;
    record.stopped = true;
    // Closing the channel ends a writer waiting for a message, and the eventfd reaches one waiting
    // for room in the pipe. Both must come before the join, which could otherwise wait for a
    // thread that nothing wakes.
    if (auto channel = std::exchange(record.request_sender, nullptr)) channel->close();
    if (record.cancel_writes) {
        const std::uint64_t one = 1;
        (void)!::write(record.cancel_writes.get(), &one, sizeof one);
    }
    // The group first, then the leader; the leader is reaped only after both.
    record.process.kill_and_wait();
    if (record.writer) {
        (void)std::move(*record.writer).join();
        record.writer.reset();
    }
    record.stdin_watch.reset();
}

bool service_is_alive(const ServiceRecord& record) {
    return !record.stopped && record.process.is_alive();
}

ServiceRecord::~ServiceRecord() {
    stop_module_service(*this);
}

} // namespace selka::skyweave

#include "outgoing/send_crash_kit.hpp"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "mail/gmail_service.hpp"
#include "outgoing/journal_record.hpp"
#include "outgoing/outgoing_journal.hpp"
#include "platform/json_full.hpp"
#include "support/processes.hpp"

// POSIX leaves this declaration to the program; it is passed on so that the probe inherits the
// environment.
extern char** environ;

namespace selka::test {
namespace {

namespace fs = std::filesystem;

// A probe's answer may wait out one provider exchange at the probe's own limit
// (kProcessSettleWait) before the rest of its work.
constexpr int kReadWaitMillis =
    static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(2 * kProcessSettleWait).count());
constexpr int kLongestSendDelayMillis = 40;

} // namespace

// args[0] must be a path, since posix_spawn does not search PATH. The argv pointers borrow from
// args, which only has to outlive the spawn call. Stderr is not redirected.
SendProbe::SendProbe(const std::vector<std::string>& args) {
    Pipe in = make_pipe();
    Pipe out = make_pipe();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in.read.get(), STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out.write.get(), STDOUT_FILENO);
    std::vector<char*> argv;
    for (const std::string& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    const int spawned = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number itself, so any nonzero value means no child was
    // started.
    if (spawned != 0) throw std::runtime_error("the send probe did not start");
    // Only the parent's ends are kept. The child's ends close with the local pipes, which lets
    // line() see end of file once the probe is gone.
    input_ = std::move(in.write);
    output_ = std::move(out.read);
}

// Does nothing after kill() or finish(), as both leave pid_ at -1; otherwise an early return in a
// run would leave the child behind.
SendProbe::~SendProbe() {
    kill();
}

void SendProbe::send(const std::string& line) {
    const std::string text = line + "\n";
    (void)!::write(input_.get(), text.data(), text.size());
}

// Serves buffered text first and reads only when it holds no newline. If one read brings "prepared
// a\nstep", the call returns "prepared a" and keeps "step" for the next one. An unfinished last
// line is never returned.
std::optional<std::string> SendProbe::line() {
    for (;;) {
        if (const auto end = buffer_.find('\n'); end != std::string::npos) {
            std::string next = buffer_.substr(0, end);
            buffer_.erase(0, end + 1);
            return next;
        }
        pollfd watched{output_.get(), POLLIN, 0};
        // The limit covers each wait for more bytes, not the whole line, so it starts afresh after
        // every chunk.
        if (::poll(&watched, 1, kReadWaitMillis) <= 0) return std::nullopt;
        char chunk[4096];
        const ssize_t got = ::read(output_.get(), chunk, sizeof chunk);
        if (got <= 0) return std::nullopt;
        buffer_.append(chunk, static_cast<std::size_t>(got));
    }
}

// Waiting after the signal reaps the child, so on return it can no longer write to the journal.
// Resetting pid_ keeps a second call from signalling a process that reused the number.
void SendProbe::kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
}

// Closing its stdin is the only signal to stop, so the probe must exit on end of file; the wait
// has no time limit. Call this only on a running probe, because with pid_ at -1 waitpid would wait
// for any child.
void SendProbe::finish() {
    input_ = UniqueFd();
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
}

// Searches the headers only. getline strips just the "\n", so the blank line that ends them reads
// as "\r".
std::string message_id_of(const std::string& mime) {
    std::istringstream lines(mime);
    std::string line;
    while (std::getline(lines, line) && line != "\r") {
        if (!line.starts_with("Message-ID:")) continue;
        while (!line.empty() && line.back() == '\r')
            line.pop_back();
        // 11 is the length of "Message-ID:", so "Message-ID: <a@b>\r" yields "<a@b>".
        const auto start = line.find_first_not_of(' ', 11);
        return start == std::string::npos ? std::string() : line.substr(start);
    }
    return {};
}

SendCrashWorld::SendCrashWorld(const ProviderPeer& peer, std::string folder, std::string probe)
    : peer_(peer), folder_(std::move(folder)), probe_(std::move(probe)) {
    GmailServiceParts parts;
    parts.transport = peer_.transport();
    // The service is needed only to save the account and is gone when the constructor ends, before
    // any probe opens the folder.
    auto service = new_gmail_service(folder_, std::string(kSendCrashOwnerBinding), std::move(parts));
    account_ = save_standin_account(peer_, *service->backend, folder_, "owner@example.com", Json::array());
}

std::unique_ptr<SendProbe> SendCrashWorld::start(const std::string& step) const {
    std::vector<std::string> args{
        probe_,          folder_, std::string(kSendCrashOwnerBinding), std::to_string(peer_.port()),
        peer_.ca_file(), account_};
    // Without a step the argument is left off entirely, and the probe gets no stopping point.
    if (!step.empty()) args.push_back(step);
    return std::make_unique<SendProbe>(args);
}

void SendCrashWorld::violation(const std::string& label, const std::string& text) {
    violations_.push_back(label + ": " + text);
}

Json SendCrashWorld::sent() const {
    return peer_.control("GET", "sent?summary=1");
}

std::optional<std::string> SendCrashWorld::prepare(SendProbe& probe, const std::string& subject) {
    probe.send("prepare " + subject);
    auto line = probe.line();
    if (!line || !line->starts_with("prepared ")) {
        violation(subject, "prepare answered " + line.value_or("nothing"));
        return std::nullopt;
    }
    // Skips "prepared " (9 characters); operation, preview and token follow, separated by spaces.
    std::istringstream words(line->substr(9));
    std::string operation;
    Tried tried;
    words >> operation >> tried.preview >> tried.token;
    // Recorded before any confirm, so an operation that stays unconfirmed is checked too.
    tried_[operation] = tried;
    recent_.insert(operation);
    return operation;
}

// The kill point is chosen in the order step, hold, instant. A failure before the kill returns
// early without the checks, and the probe's destructor ends the child.
void SendCrashWorld::run_once(const std::string& label, const std::string& step, bool hold,
                              std::optional<std::chrono::microseconds> instant, std::mt19937& random) {
    recent_.clear();
    auto probe = start(step);
    // Never confirmed, so finding this message at the provider later is a violation.
    if (!prepare(*probe, "kept-" + label)) return;
    const auto operation = prepare(*probe, "sent-" + label);
    if (!operation) return;
    std::uniform_int_distribution<int> delay(0, kLongestSendDelayMillis);
    (void)peer_.control("POST", "send-plan",
                        Json{{"mode", hold ? "hold" : "accept"}, {"delay_ms", delay(random)}});
    Tried& tried = tried_.at(*operation);
    // Set before the command goes out: from here on the message may reach the provider even if no
    // answer comes back.
    tried.confirmed = true;
    probe->send("confirm " + *operation + " " + tried.preview + " " + tried.token);
    if (!step.empty()) {
        auto line = probe->line();
        if (!line || !line->starts_with("step " + step))
            return violation(label, "no step: " + line.value_or("nothing"));
        reached_.insert(step);
        // From here the journal must show SENT or UNKNOWN after the kill.
        tried.reached_sending = true;
    } else if (hold) {
        if (!poll_until([&] { return sent()["held"] == 1; }))
            return violation(label, "the send was never held");
        tried.reached_sending = true;
    } else if (instant) {
        // reached_sending stays false because the kill may land before the send began; the later
        // check then relies on what the provider accepted.
        std::this_thread::sleep_for(*instant); // the instant of the kill, not a wait
    } else {
        // The answer is awaited first, so the kill below shows whether a durable SENT survives it.
        auto line = probe->line();
        if (!line || !line->starts_with("answer "))
            return violation(label, "answered " + line.value_or("nothing"));
        const Json answer = Json::parse(line->substr(7));
        if (answer["receipt"]["state"] != "SENT" || answer["receipt"]["durable"] != true)
            violation(label, "a clean send answered " + answer.dump());
        tried.sent_durable = true;
        tried.reached_sending = true;
    }
    probe->kill();
    if (hold) {
        // Counted before the release so that the one extra acceptance can be seen. The provider
        // thus accepts a message whose sender is already dead.
        const std::size_t before = sent()["sent"].size();
        (void)peer_.control("POST", "send-release", Json::object());
        if (!poll_until([&] { return sent()["sent"].size() == before + 1; }))
            violation(label, "the held send was not accepted after the kill");
    }
    // A send the dead probe wrote may still be on its way through the stand-in; what it
    // accepts must be counted before the restarted probe's confirms are.
    if (!poll_until([&] { return loopback_listener_idle(peer_.port()); }))
        violation(label, "the stand-in never finished with the killed probe's requests");
    check_after_kill(label, recent_);
}

void SendCrashWorld::check_all(const std::string& label) {
    std::set<std::string> all;
    for (const auto& [operation, tried] : tried_)
        all.insert(operation);
    check_after_kill(label, all);
}

// A new probe opens the journal and confirms again what the dead one tried (each must
// be refused: its session is gone); then the journal against the stand-in's record.
void SendCrashWorld::check_after_kill(const std::string& label, const std::set<std::string>& operations) {
    // Taken before the restart, so any rise can be blamed on the repeated confirms.
    const std::size_t accepted_before = sent()["sent"].size();
    auto probe = start();
    for (const std::string& operation : operations) {
        const Tried& tried = tried_.at(operation);
        probe->send("confirm " + operation + " " + tried.preview + " " + tried.token);
        auto line = probe->line();
        if (!line || !line->starts_with("error "))
            violation(label, "a confirm after the restart answered " + line.value_or("nothing"));
    }
    // Lets the probe end by itself before its journal files are read.
    probe->finish();
    const Json accepted = sent();
    if (accepted["sent"].size() != accepted_before) violation(label, "a confirm after a restart sent");
    for (const auto& [message_id, count] : accepted["counts"].items())
        if (count != 1) violation(label, message_id + " accepted " + count.dump() + " times");

    const std::string owner = *outgoing::outgoing_owner_digest(kSendCrashOwnerBinding);
    for (const std::string& operation : operations) {
        const Tried& tried = tried_.at(operation);
        const fs::path path = fs::path(folder_) / kJournalDirName / (operation + ".json");
        if (!fs::exists(path)) {
            violation(label, operation + " is missing");
            continue;
        }
        std::ifstream in(path, std::ios::binary);
        const std::string text{std::istreambuf_iterator<char>(in), {}};
        auto record = outgoing::parse_outgoing_record(text);
        if (!record || !outgoing::bind_outgoing_record(*record, owner, operation + ".json")) {
            violation(label, operation + " does not load");
            continue;
        }
        // The Message-ID in the frozen text links a journal record to the provider's counts.
        const std::string message_id = message_id_of(record->frozen.mime);
        const bool at_provider = !message_id.empty() && accepted["counts"].contains(message_id);
        const std::string state(outgoing::delivery_state_word(record->state));
        if (!tried.confirmed && at_provider) violation(label, operation + ": an unconfirmed message left");
        // Either sign is enough. After a timed kill only at_provider may be true, and a record
        // still PREPARED then would hide that its message went out.
        if ((tried.reached_sending || at_provider) && state != "SENT" && state != "UNKNOWN")
            violation(label, operation + " reached the send but is " + state);
        // Stricter than the check above: once SENT was reported as durable, even UNKNOWN is a step
        // back.
        if (tried.sent_durable && state != "SENT") violation(label, operation + " was SENT and is " + state);
        if (state == "SENT") {
            // SENT needs both the Message-ID among the counts and the stored provider id among the
            // accepted sends. The reverse is allowed: an accepted message may remain UNKNOWN,
            // since the probe can die before it records the answer.
            bool ids_match = false;
            for (const Json& entry : accepted["sent"])
                ids_match = ids_match || entry["id"] == *record->provider_message_id;
            if (!at_provider || !ids_match)
                violation(label, operation + " is SENT but the provider has no such send");
        }
    }
}

} // namespace selka::test

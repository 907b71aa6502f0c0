// A confirmed send is never sent twice and never lost, an unconfirmed one never leaves,
// whatever instant the program dies at. A probe process (the mail service as start-up
// builds it, requests through the blocking task's body) prepares and confirms against
// the stand-in provider, which stays up across probes and answers after random delays;
// the probe is SIGKILLed at a chosen step of the send, at a random instant, or while the
// stand-in holds its send (accepted after the kill). After every kill a new probe opens
// the journal, confirms again every operation the dead one tried, with its tokens, and
// the journal and the stand-in's record of sent mail are checked.
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "mail/provider_peer.hpp"
#include "outgoing/journal_record.hpp"
#include "outgoing/outgoing_journal.hpp"
#include "support/processes.hpp"
#include "support/scoped_env.hpp"

extern char** environ;

namespace selka {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kOwnerBinding = "ORMIN.SELKA/LOCAL_GMAIL/outgoing-owner/v1|sprig|dev-send-crash";
constexpr int kReadWaitMillis = 30'000;

// The probe with a pipe on each side: lines in, lines out.
class Probe {
public:
    explicit Probe(const std::vector<std::string>& args) {
        test::Pipe in = test::make_pipe();
        test::Pipe out = test::make_pipe();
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
        if (spawned != 0) throw std::runtime_error("the probe did not start");
        input_ = std::move(in.write);
        output_ = std::move(out.read);
    }
    Probe(const Probe&) = delete;
    Probe& operator=(const Probe&) = delete;
    ~Probe() { kill(); }

    void send(const std::string& line) {
        const std::string text = line + "\n";
        (void)!::write(input_.get(), text.data(), text.size());
    }
    // The next line, or nothing once the probe ended or stayed silent too long.
    std::optional<std::string> line() {
        for (;;) {
            if (const auto end = buffer_.find('\n'); end != std::string::npos) {
                std::string next = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return next;
            }
            pollfd watched{output_.get(), POLLIN, 0};
            if (::poll(&watched, 1, kReadWaitMillis) <= 0) return std::nullopt;
            char chunk[4096];
            const ssize_t got = ::read(output_.get(), chunk, sizeof chunk);
            if (got <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<std::size_t>(got));
        }
    }
    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }
    void finish() {
        input_ = UniqueFd();
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    UniqueFd input_;
    UniqueFd output_;
    std::string buffer_;
};

struct Tried {
    std::string preview;
    std::string token;
    bool confirmed = false;       // a confirm was asked
    bool reached_sending = false; // a step after the SENDING commit was seen
    bool sent_durable = false;    // answered SENT, durable
};

std::string message_id_of(const std::string& mime) {
    std::istringstream lines(mime);
    std::string line;
    while (std::getline(lines, line) && line != "\r")
        if (line.starts_with("Message-ID:")) {
            std::string value = line.substr(11);
            while (!value.empty() && value.back() == '\r')
                value.pop_back();
            const auto start = value.find_first_not_of(' ');
            return start == std::string::npos ? std::string() : value.substr(start);
        }
    return {};
}

class OutgoingSendCrash : public ::testing::Test {
protected:
    void SetUp() override {
        GmailServiceParts parts;
        parts.transport = peer_.transport();
        auto service = new_gmail_service(folder_, std::string(kOwnerBinding), std::move(parts));
        account_ =
            test::save_standin_account(peer_, *service->backend, folder_, "owner@example.com", Json::array());
    }

    std::unique_ptr<Probe> start(const std::string& step = {}) {
        std::vector<std::string> args{
            SELKA_OUTGOING_SEND_PROBE,    folder_,         std::string(kOwnerBinding),
            std::to_string(peer_.port()), peer_.ca_file(), account_};
        if (!step.empty()) args.push_back(step);
        return std::make_unique<Probe>(args);
    }

    std::optional<std::string> prepare(Probe& probe, const std::string& subject) {
        probe.send("prepare " + subject);
        auto line = probe.line();
        if (!line || !line->starts_with("prepared ")) {
            ADD_FAILURE() << "prepare answered " << line.value_or("nothing");
            return std::nullopt;
        }
        std::istringstream words(line->substr(9));
        std::string operation;
        Tried tried;
        words >> operation >> tried.preview >> tried.token;
        tried_[operation] = tried;
        return operation;
    }
    void confirm(Probe& probe, const std::string& operation) {
        Tried& tried = tried_.at(operation);
        tried.confirmed = true;
        probe.send("confirm " + operation + " " + tried.preview + " " + tried.token);
    }

    Json sent() const { return peer_.control("GET", "sent?summary=1"); }
    fs::path journal_dir() const { return fs::path(folder_) / kJournalDirName; }

    // After a kill: a new probe opens the journal and confirms again what the dead one
    // tried (each must be refused: its session is gone); then the invariants.
    void check_after_kill(const std::string& label) {
        const std::size_t accepted_before = sent()["sent"].size();
        auto probe = start();
        for (const auto& [operation, tried] : tried_) {
            probe->send("confirm " + operation + " " + tried.preview + " " + tried.token);
            auto line = probe->line();
            ASSERT_TRUE(line) << label;
            EXPECT_TRUE(line->starts_with("error ")) << label << ": " << *line;
        }
        probe->finish();
        const Json accepted = sent();
        EXPECT_EQ(accepted["sent"].size(), accepted_before) << label << ": a confirm after a restart sent";
        for (const auto& [message_id, count] : accepted["counts"].items())
            EXPECT_EQ(count, 1) << label << ": " << message_id << " accepted " << count << " times";

        const std::string owner = *outgoing::outgoing_owner_digest(kOwnerBinding);
        for (const auto& [operation, tried] : tried_) {
            const fs::path path = journal_dir() / (operation + ".json");
            ASSERT_TRUE(fs::exists(path)) << label << ": " << operation << " is missing";
            std::ifstream in(path, std::ios::binary);
            const std::string text{std::istreambuf_iterator<char>(in), {}};
            auto record = outgoing::parse_outgoing_record(text);
            ASSERT_TRUE(record) << label << ": " << operation;
            EXPECT_TRUE(outgoing::bind_outgoing_record(*record, owner, operation + ".json")) << label;
            const std::string message_id = message_id_of(record->frozen.mime);
            ASSERT_FALSE(message_id.empty());
            const bool at_provider = accepted["counts"].contains(message_id);
            const std::string_view state = outgoing::delivery_state_word(record->state);
            if (!tried.confirmed) {
                EXPECT_FALSE(at_provider) << label << ": an unconfirmed message left";
            }
            if (tried.reached_sending || at_provider) {
                EXPECT_TRUE(state == "SENT" || state == "UNKNOWN")
                    << label << ": " << operation << " is " << state;
            }
            if (tried.sent_durable) {
                EXPECT_EQ(state, "SENT") << label;
            }
            if (state == "SENT") {
                EXPECT_TRUE(at_provider) << label << ": SENT but never accepted";
                bool ids_match = false;
                for (const Json& entry : accepted["sent"])
                    ids_match = ids_match || entry["id"] == *record->provider_message_id;
                EXPECT_TRUE(ids_match) << label;
            }
        }
    }

    // One probe's life: a prepare left unconfirmed, a prepare confirmed, and the kill.
    void run_once(const std::string& label, const std::string& step, bool hold,
                  std::optional<std::chrono::microseconds> instant, std::mt19937& random) {
        auto probe = start(step);
        ASSERT_TRUE(prepare(*probe, "kept-" + label));
        auto operation = prepare(*probe, "sent-" + label);
        ASSERT_TRUE(operation);
        std::uniform_int_distribution<int> delay(0, 40);
        (void)peer_.control("POST", "send-plan",
                            Json{{"mode", hold ? "hold" : "accept"}, {"delay_ms", delay(random)}});
        confirm(*probe, *operation);
        Tried& tried = tried_.at(*operation);
        if (!step.empty()) {
            auto line = probe->line();
            ASSERT_TRUE(line && line->starts_with("step " + step))
                << label << ": " << line.value_or("nothing");
            reached_.insert(step);
            tried.reached_sending = true;
        } else if (hold) {
            ASSERT_TRUE(test::poll_until([&] { return sent()["held"] == 1; })) << label;
            tried.reached_sending = true;
        } else if (instant) {
            std::this_thread::sleep_for(*instant); // the instant of the kill, not a wait
        }
        probe->kill();
        if (hold) {
            const std::size_t before = sent()["sent"].size();
            (void)peer_.control("POST", "send-release", Json::object());
            ASSERT_TRUE(test::poll_until([&] { return sent()["sent"].size() == before + 1; })) << label;
        }
        check_after_kill(label);
    }

    test::IsolatedUser user_{"selka-outgoing-send-crash"};
    test::ProviderPeer peer_;
    std::string folder_ = test::prepare_mail_folder(user_, SELKA_GMAIL_SETUP_FIXTURE);
    std::string account_;
    std::map<std::string, Tried> tried_;
    std::set<std::string> reached_;
};

TEST_F(OutgoingSendCrash, AConfirmedSendLeavesOnceAndAnUnconfirmedOneNever) {
    std::mt19937 random(std::random_device{}());
    const std::vector<std::string> steps{"after_sending", "inside_send", "after_provider_answer",
                                         "after_final_commit"};
    int run = 0;
    for (const std::string& step : steps)
        run_once("run" + std::to_string(run++), step, false, std::nullopt, random);
    run_once("run" + std::to_string(run++), "", true, std::nullopt, random);
    std::uniform_int_distribution<int> instant(0, 400'000);
    for (int i = 0; i < 4; ++i)
        run_once("run" + std::to_string(run++), "", false, std::chrono::microseconds(instant(random)),
                 random);
    for (const std::string& step : steps)
        EXPECT_TRUE(reached_.contains(step)) << step;

    // A probe that is not killed answers SENT, durable, and keeps it.
    auto probe = start();
    auto operation = prepare(*probe, "clean");
    ASSERT_TRUE(operation);
    confirm(*probe, *operation);
    auto line = probe->line();
    ASSERT_TRUE(line && line->starts_with("answer ")) << line.value_or("nothing");
    const Json answer = Json::parse(line->substr(7));
    EXPECT_EQ(answer["receipt"]["state"], "SENT");
    EXPECT_EQ(answer["receipt"]["durable"], true);
    tried_.at(*operation).sent_durable = true;
    tried_.at(*operation).reached_sending = true;
    probe->finish();
    check_after_kill("clean");
}

} // namespace
} // namespace selka

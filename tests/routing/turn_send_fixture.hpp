#pragma once

// The routing commands' world (a device paired with a stand-in Manor on an ephemeral
// loopback port, its routing stores registered) seen from the turn send.
// The stand-in counts every RC_SEND_TURN_V1 per turn id; `fold_sends` gathers those
// counts across its resets so that a test can say no turn was ever sent twice.

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "hub/hub_world.hpp"
#include "manor_client/manor_fixtures.hpp"
#include "paired_routing.hpp"
#include "platform/child_process.hpp"
#include "platform/json_full.hpp"
#include "routing/consent_records.hpp"
#include "routing/routing_stores.hpp"
#include "selka_tree_paths.hpp"
#include "support/files.hpp"
#include "support/processes.hpp"

namespace selka::test {

inline const nlohmann::json kStandinRoute = {{"brain", "QIM"},
                                             {"provider", "stand-in"},
                                             {"model_id", "stand-in-model"},
                                             {"route_generation", "gen-1"}};
inline constexpr std::string_view kRoutingConsentPath = "/desktop/v1/routing-consent";

// The payload a message id stands for, so that a resend carries the same text.
inline std::string payload_of(std::string_view client_message_id) {
    return "Hello from " + std::string(client_message_id);
}

class TurnSendWorld {
public:
    TurnSendWorld()
        : manor_(ManorStandin::start(world_.user().root() / "manor")), paired_(pair_routing(world_, manor_)) {
        manor_.post("reset");
    }

    HubWorld& world() { return world_; }
    std::filesystem::path world_data_dir() const { return world_.data_dir(); }
    ManorStandin& manor() { return manor_; }
    RoutingStores& stores() { return paired_.stores; }
    const std::string& binding() const { return paired_.binding; }
    const std::string& journal_id() const { return paired_.journal_id; }
    const std::filesystem::path& store_dir() const { return paired_.store_dir; }
    std::filesystem::path ledger_file() const { return paired_.store_dir / "routing_turns_v1.json"; }

    // The ledger file as JSON; null while there is none.
    nlohmann::json ledger() const {
        if (!std::filesystem::exists(ledger_file())) return nullptr;
        return nlohmann::json::parse(read_file(ledger_file()));
    }

    // Every store file's bytes, by name (absent ones left out).
    std::map<std::string, std::string> store_bytes() const {
        std::map<std::string, std::string> files;
        for (const auto& entry : std::filesystem::directory_iterator(paired_.store_dir))
            files[entry.path().filename().string()] = read_file(entry.path());
        return files;
    }

    // Adds the stand-in's send counts to the running total and resets the stand-in.
    void reset_manor() {
        fold_sends();
        manor().post("reset");
    }
    void fold_sends() {
        const nlohmann::json counts = manor().get("routing").at("sends_per_turn");
        for (const auto& [turn, count] : counts.items())
            sends_[turn] += count.get<int>();
    }
    // The turns sent more than once, over the whole test; call after a last fold.
    std::vector<std::string> turns_sent_twice() const {
        std::vector<std::string> twice;
        for (const auto& [turn, count] : sends_)
            if (count > 1) twice.push_back(turn);
        return twice;
    }
    // The send counts over the whole test: those folded in and the stand-in's own.
    std::map<std::string, int> total_sends() {
        std::map<std::string, int> total = sends_;
        const nlohmann::json counts = manor().get("routing").at("sends_per_turn");
        for (const auto& [turn, count] : counts.items())
            total[turn] += count.get<int>();
        return total;
    }
    int sends_of(const std::string& turn_id) const {
        auto found = sends_.find(turn_id);
        return found == sends_.end() ? 0 : found->second;
    }

    std::vector<std::string> request_kinds() {
        std::vector<std::string> kinds;
        const nlohmann::json exchanges = manor().get("routing").at("exchanges");
        for (const nlohmann::json& exchange : exchanges)
            kinds.push_back(exchange["request"]["schema"]);
        return kinds;
    }
    // The requests of one kind the stand-in was sent since its last reset.
    std::vector<nlohmann::json> requests_of(std::string_view schema) {
        std::vector<nlohmann::json> found;
        const nlohmann::json exchanges = manor().get("routing").at("exchanges");
        for (const nlohmann::json& exchange : exchanges)
            if (exchange["request"]["schema"] == schema) found.push_back(exchange["request"]);
        return found;
    }

    // ACTIVE grants written through the stores' own writers, as a settled consent
    // choice leaves them.
    static void grant_forever(RoutingState& state, const nlohmann::json& route) {
        Proof proof = build_consent_proof(state, route, kScopeForever, true, state.owner.generation);
        proof.status = kStatusActive;
        state.owner.grants.push_back(std::move(proof));
        if (auto saved = save_owner_file(state); !saved) throw std::runtime_error(saved.error());
    }
    static void grant_thread(RoutingState& state, const nlohmann::json& route, const std::string& thread_id) {
        Proof proof = build_thread_consent_proof(state.binding, route, thread_id);
        proof.status = kStatusActive;
        state.threads.grants.push_back(ThreadGrant{thread_id, std::move(proof)});
        if (auto saved = save_thread_file(state); !saved) throw std::runtime_error(saved.error());
    }

private:
    HubWorld world_;
    ManorStandin manor_;
    PairedRouting paired_;
    std::map<std::string, int> sends_;
};

#ifdef SELKA_TURN_SEND_CHILD
// tests/routing/turn_send_child running over the paired device's data directory and
// route-receipts directory, its report lines read as they come.
class TurnSendChild {
public:
    struct Answer {
        bool resolved = false;
        nlohmann::json value;
    };

    TurnSendChild(const TurnSendWorld& paired, const std::vector<std::string>& messages,
                  unsigned long long file_limit = 0) {
        SpawnOptions options;
        options.program = SELKA_TURN_SEND_CHILD;
        options.argv = {options.program.string(), paired.world_data_dir().string(),
                        paired.store_dir().string(), paired.journal_id(), std::to_string(file_limit)};
        options.argv.insert(options.argv.end(), messages.begin(), messages.end());
        options.standard_output = ChildStdio::pipe();
        options.standard_error = ChildStdio::inherit();
        auto spawned = ChildProcess::spawn(options);
        if (!spawned)
            throw std::runtime_error("the turn send child did not start: " + spawned.error().message());
        child_.emplace(std::move(*spawned));
        output_ = child_->take_stdout();
    }

    // Reads what the child reported so far, without waiting.
    void pump() {
        char buffer[4096];
        for (;;) {
            struct pollfd ready {
                output_.get(), POLLIN, 0
            };
            if (!output_ || ::poll(&ready, 1, 0) <= 0) return;
            const ssize_t got = ::read(output_.get(), buffer, sizeof buffer);
            if (got <= 0) {
                output_.reset();
                return;
            }
            pending_.append(buffer, static_cast<std::size_t>(got));
            for (std::size_t end; (end = pending_.find('\n')) != std::string::npos;) {
                take_line(pending_.substr(0, end));
                pending_.erase(0, end + 1);
            }
        }
    }

    // Waits (polling) for the child's own end; false when it did not end well in time.
    bool finish() {
        const bool ended = poll_until([this] {
            pump();
            auto exit = child_->try_wait();
            return !exit || exit->has_value();
        });
        pump();
        auto exit = child_->try_wait();
        return ended && exit && exit->has_value() && (*exit)->kind == ChildExit::Kind::Exited &&
               (*exit)->value == 0;
    }

    void kill() {
        (void)child_->kill_group(SIGKILL);
        (void)child_->wait();
        pump();
    }

    const std::vector<std::string>& tried() const { return tried_; }
    const std::map<std::string, Answer>& answers() const { return answers_; }

private:
    void take_line(const std::string& line) {
        if (line.starts_with("TRY ")) {
            tried_.push_back(line.substr(4));
            return;
        }
        if (!line.starts_with("ANSWER ")) return;
        const std::size_t id_end = line.find(' ', 7);
        if (id_end == std::string::npos || line.size() < id_end + 3) return;
        answers_[line.substr(7, id_end - 7)] =
            Answer{line[id_end + 1] == '1', nlohmann::json::parse(line.substr(id_end + 3))};
    }

    std::optional<ChildProcess> child_;
    UniqueFd output_;
    std::string pending_;
    std::vector<std::string> tried_;
    std::map<std::string, Answer> answers_;
};
#endif

} // namespace selka::test

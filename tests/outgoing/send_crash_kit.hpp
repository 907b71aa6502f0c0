#pragma once

// What the send crash test and the kill benchmark share: the probe process (lines in,
// lines out), one probe's life ended by SIGKILL at a chosen step, while the stand-in
// holds its send or at a random instant, and the checks after each kill. A world is one
// mail folder with its saved account; every check failure is kept as a violation text
// instead of stopping, so the benchmark can count and the test can report them.

#include <sys/types.h>

#include <array>
#include <chrono>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "mail/provider_peer.hpp"
#include "platform/unique_fd.hpp"

namespace selka::test {

inline constexpr std::string_view kSendCrashOwnerBinding =
    "ORMIN.SELKA/LOCAL_GMAIL/outgoing-owner/v1|sprig|dev-send-crash";
// The steps of a send the probe can stop at.
inline constexpr std::array<std::string_view, 4> kSendCrashSteps{
    "after_sending", "inside_send", "after_provider_answer", "after_final_commit"};

class SendProbe {
public:
    explicit SendProbe(const std::vector<std::string>& args);
    SendProbe(const SendProbe&) = delete;
    SendProbe& operator=(const SendProbe&) = delete;
    ~SendProbe();

    void send(const std::string& line);
    // The next line, or nothing once the probe ended or stayed silent for twice kProcessSettleWait.
    std::optional<std::string> line();
    void kill();
    // Closes its input and waits for it to end.
    void finish();

private:
    pid_t pid_ = -1;
    UniqueFd input_;
    UniqueFd output_;
    std::string buffer_;
};

// The Message-ID header of a message text ("" when none).
std::string message_id_of(const std::string& mime);

class SendCrashWorld {
public:
    // Saves an account in `folder` (a checked mail folder) through the stand-in.
    SendCrashWorld(const ProviderPeer& peer, std::string folder, std::string probe);

    // One probe's life: a prepare left unconfirmed, a prepare confirmed, then the kill at
    // `step` (one of kSendCrashSteps), while the stand-in holds the send (`hold`), at
    // `instant` after the confirm was asked, or, with none of them, no kill at all (the
    // answer must be SENT and durable). Then the checks.
    void run_once(const std::string& label, const std::string& step, bool hold,
                  std::optional<std::chrono::microseconds> instant, std::mt19937& random);

    // The checks over every operation this world tried (after its last run).
    void check_all(const std::string& label);

    const std::vector<std::string>& violations() const { return violations_; }
    const std::set<std::string>& reached() const { return reached_; }
    std::size_t records() const { return tried_.size(); }

private:
    struct Tried {
        std::string preview;
        std::string token;
        bool confirmed = false;
        bool reached_sending = false;
        bool sent_durable = false;
    };

    std::unique_ptr<SendProbe> start(const std::string& step = {}) const;
    std::optional<std::string> prepare(SendProbe& probe, const std::string& subject);
    Json sent() const;
    void violation(const std::string& label, const std::string& text);
    void check_after_kill(const std::string& label, const std::set<std::string>& operations);

    const ProviderPeer& peer_;
    std::string folder_;
    std::string probe_;
    std::string account_;
    std::map<std::string, Tried> tried_;
    std::set<std::string> recent_; // what the last probe tried
    std::set<std::string> reached_;
    std::vector<std::string> violations_;
};

} // namespace selka::test

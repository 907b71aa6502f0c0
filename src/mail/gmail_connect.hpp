#pragma once

// Connecting one Gmail account: the connect start (checks, the vault probe, the loopback
// listener, the consent page), the pending flow's moves, the guard every later step
// runs, and the setup worker with its loopback listener and the completion.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "mail/gmail_service.hpp"
#include "mail/gmail_storage.hpp"
#include "mail/google_registration.hpp"
#include "platform/json_full.hpp"
#include "platform/unique_fd.hpp"
#include "postwell/owner_window.hpp"

namespace selka {

inline constexpr std::string_view kFlowWaitingMessage =
    "Finish Google sign-in in your browser, then return here.";
inline constexpr std::string_view kFlowClosedMessage =
    "Gmail setup closed before completion. Start again when ready.";
inline constexpr std::string_view kCallbackRefusedBody =
    "This account return could not be accepted. Use the Google sign-in opened by Selka.";

// Everything the setup worker needs, moved into it whole. The state token and the
// verifier are wiped when the job goes.
struct ConnectJob {
    ConnectJob() = default;
    ConnectJob(ConnectJob&&) noexcept = default;
    ConnectJob& operator=(ConnectJob&&) noexcept = default;
    ~ConnectJob();

    std::shared_ptr<const GoogleClientRegistration> registration;
    std::string flow_id;
    std::string state_token;
    std::string verifier;
    std::string address;
    std::string name;
    std::string category;
    std::shared_ptr<const GmailFileSnapshot> registration_snapshot;
    std::chrono::steady_clock::time_point deadline;
    std::shared_ptr<GmailService> service;
    UniqueFd listener;
    std::shared_ptr<std::atomic<bool>> cancel_signal;
    std::shared_ptr<const OwnerWindowBinding> binding;
    std::uint16_t port = 0;
};

// Moves the pending flow with this id to `state` with `message`, only while it is
// "WAITING" or "CONNECTING". Goes on through a poisoned lock.
void set_flow_state(GmailService& service, std::string_view flow_id, std::string_view state,
                    std::string_view message);

// The connect's guard: the owner window, neither cancelled nor past the deadline, the
// registration file the one read, its client the same, the accounts file readable, the
// owner window again. Takes no lock.
tl::expected<void, std::string>
check_connect_current(GmailService& service, const OwnerWindowBinding* binding,
                      const GoogleClientRegistration& registration, const GmailFileSnapshot& snapshot,
                      std::chrono::steady_clock::time_point deadline, const std::atomic<bool>& cancel_signal);

// Starts connecting `address`: answers the state report with the flow "WAITING", and a
// worker of its own serves the loopback return.
tl::expected<Json, std::string> start_gmail_connect(const std::shared_ptr<GmailService>& service,
                                                    std::string_view address, std::string_view name,
                                                    std::string_view category,
                                                    std::shared_ptr<const OwnerWindowBinding> binding);

// The setup worker's body: serves the listener, then closes a flow left active.
void run_gmail_setup_worker(ConnectJob job);

// At application end: the pending flow's worker is told to stop.
void cancel_pending_gmail_flow(GmailService& service);

} // namespace selka

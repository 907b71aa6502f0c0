/*
 * Connects a Gmail account through a browser sign-in that returns to a socket on 127.0.0.1.
 * start_gmail_connect checks the input, fills a ConnectJob, opens the browser, stores a "WAITING"
 * flow and hands the job to a thread. There SetupWorker polls the listener until one request is
 * accepted, exchanges its code, and writes the credential before the accounts file.
 * check_connect_current is repeated around the slow and the lasting steps, so a cancel, an expiry
 * or a changed registration stops the work. The job and the flow share one cancel signal, and the
 * flow itself is changed under the service's state lock.
 */
#include "mail/gmail_connect.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <exception>
#include <map>
#include <optional>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "mail/authorization_request.hpp"
#include "mail/gmail_accounts.hpp"
#include "mail/gmail_address.hpp"
#include "mail/gmail_credentials.hpp"
#include "mail/google_provider.hpp"
#include "mail/registration_file.hpp"
#include "platform/crypto.hpp"
#include "platform/thread.hpp"
#include "platform/try.hpp"
#include "platform/unix_time.hpp"
#include "platform/url.hpp"
#include "platform/utf8.hpp"

namespace selka {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kRegistrationFileBound = 32'768;
constexpr std::string_view kChooseNameAndCategory = "Choose an account name and category.";
constexpr std::string_view kFinishCurrentSetup = "Finish or cancel the current Gmail setup first.";
constexpr std::string_view kRegistrationNeedsReview = "Gmail app registration needs review.";
constexpr std::string_view kTwentyAccounts = "You can connect up to twenty Gmail accounts on this computer.";
constexpr std::string_view kCanceledOrExpired = "Gmail setup canceled or expired.";
constexpr std::string_view kRegistrationChanged = "Gmail app registration changed during setup.";
constexpr std::string_view kReturnPathUnavailable =
    "Your computer could not open a private account return path.";
constexpr std::string_view kSetupNotPrepared = "Your computer could not prepare account setup.";

constexpr std::string_view kConnectingMessage =
    "Checking your Google account and saving the connection\u2026";
constexpr std::string_view kConnectedMessage =
    "Gmail connected on this computer. You can read its inbox when you choose.";
constexpr std::string_view kDeniedMessage =
    "Google account access was declined. You can connect again when you choose.";
constexpr std::string_view kExpiredMessage = "Account setup expired. Connect again when you are ready.";
constexpr std::string_view kExpiredOnCodeMessage = "Account setup expired. Connect again when ready.";
constexpr std::string_view kAuthorityChangedMessage =
    "Gmail setup authority changed. Start again when ready.";
constexpr std::string_view kReturnPathClosedMessage =
    "The private account return path closed. Try connecting again.";
constexpr std::string_view kTooManyConnectionsMessage =
    "Account setup could not be accepted. Try connecting again.";
constexpr std::string_view kDeclinedBody = "Google account setup canceled. Return to Selka.";
constexpr std::string_view kReceivedBody = "Google account setup received. Return to Selka.";
constexpr std::string_view kDifferentAccount =
    "Google signed in a different account. Connect again and choose the email address you entered.";
constexpr std::string_view kCanceledOrExpiredAgain =
    "Account setup canceled or expired. Connect again when you are ready.";
constexpr std::string_view kRegistrationChangedAgain =
    "Gmail app registration changed during setup. Connect again.";
constexpr std::string_view kTooManyConnected = "Too many Gmail accounts are already connected.";
constexpr std::string_view kCredentialReviewRequired = "GMAIL_SETUP_CREDENTIAL_REVIEW_REQUIRED";

constexpr auto kAcceptPause = std::chrono::milliseconds(20);
constexpr auto kReadTimeout = std::chrono::milliseconds(100);
constexpr auto kRequestTime = std::chrono::seconds(1);
constexpr auto kWriteTimeout = std::chrono::milliseconds(250);
constexpr std::size_t kRequestMaxBytes = 8192;
constexpr std::size_t kReadChunkBytes = 1024;
// This limit is for the raw query text, while kQueryValueMaxBytes is for each single value after
// parse_form_pairs has split the query.
constexpr std::size_t kQueryMaxBytes = 6144;
constexpr std::size_t kQueryValueMaxBytes = 4096;
constexpr unsigned kMaxConnections = 64;
constexpr std::array<std::string_view, 9> kCallbackKeys = {
    "code", "state", "error", "error_description", "iss", "scope", "prompt", "authuser", "hd"};

tl::unexpected<std::string> fail(std::string_view text) {
    return tl::make_unexpected(std::string(text));
}

bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

std::string_view trim_ascii_space(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Splits the wait into whole seconds and microseconds: 250 ms gives tv_sec 0 and tv_usec 250000. A
// wait of zero would mean no timeout at all to the socket, so callers must pass at least one
// millisecond.
void set_timeout(int fd, int option, std::chrono::milliseconds wait) {
    timeval value{};
    value.tv_sec = static_cast<time_t>(wait.count() / 1000);
    value.tv_usec = static_cast<suseconds_t>((wait.count() % 1000) * 1000);
    ::setsockopt(fd, SOL_SOCKET, option, &value, sizeof value);
}

bool is_loopback_peer(const sockaddr_storage& peer) {
    if (peer.ss_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&peer);
        return (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
    }
    if (peer.ss_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&peer);
        return IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr);
    }
    return false;
}

// One answer on the loopback connection, byte for byte; a failure to write is ignored.
void write_callback_answer(int fd, int status, std::string_view body) {
    set_timeout(fd, SO_SNDTIMEO, kWriteTimeout);
    std::string answer =
        "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Bad Request") + "\r\n";
    answer += "Content-Type: text/plain; charset=utf-8\r\n";
    answer += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    answer += "Connection: close\r\n";
    answer += "Cache-Control: no-store\r\n";
    answer += "Referrer-Policy: no-referrer\r\n";
    answer += "X-Content-Type-Options: nosniff\r\n";
    answer += "Content-Security-Policy: default-src 'none'; frame-ancestors 'none'\r\n\r\n";
    answer += body;
    std::size_t sent = 0;
    while (sent < answer.size()) {
        // MSG_NOSIGNAL turns a browser that has already hung up into an error return instead of a
        // SIGPIPE that could end the process. A send may take only part of the answer, so the loop
        // goes on from `sent`; a timeout also lands in the return below.
        const ssize_t n = ::send(fd, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        sent += static_cast<std::size_t>(n);
    }
}

// What serve() does next depends on which of these it gets: Refused answers 400 and keeps
// listening, Declined ends the flow as "DENIED", and CodeOutcome goes on to the token exchange.
struct Refused {};
struct Declined {};
// Moving a short string can leave its characters in the source's inline buffer, so each instance,
// moved-from or not, wipes its own string when it is destroyed. Assignment is deleted so that a
// held code is not overwritten without that; a CallbackOutcome is therefore filled with emplace.
struct CodeOutcome {
    std::string code;
    CodeOutcome(std::string text) : code(std::move(text)) {}
    CodeOutcome(CodeOutcome&& other) noexcept : code(std::move(other.code)) {}
    CodeOutcome(const CodeOutcome&) = delete;
    CodeOutcome& operator=(const CodeOutcome&) = delete;
    CodeOutcome& operator=(CodeOutcome&&) = delete;
    ~CodeOutcome() { wipe_text_storage(code); }
};
using CallbackOutcome = std::variant<Refused, Declined, CodeOutcome>;

// The request's buffer, wiped on every path.
struct WipedBuffer {
    std::string bytes;
    ~WipedBuffer() { wipe_text_storage(bytes); }
};

// Runs one connect job on its own thread. It holds the job by reference, so the job must outlive
// it, as it does in run_gmail_setup_worker.
class SetupWorker {
public:
    explicit SetupWorker(ConnectJob& job) : job_(job) {}

    // Reads the registration and the accounts again on each call, so it is not a cheap flag test.
    // It is also called while complete() holds the state lock, so nothing it reaches may take that
    // lock.
    tl::expected<void, std::string> guard() const {
        return check_connect_current(*job_.service, job_.binding.get(), *job_.registration,
                                     *job_.registration_snapshot, job_.deadline, *job_.cancel_signal);
    }
    bool cancelled() const { return job_.cancel_signal->load(std::memory_order_seq_cst); }
    // Takes the state lock through set_flow_state, so it must not be called while this thread
    // holds it; complete() writes to the pending flow directly for that reason.
    void move_flow(std::string_view state, std::string_view message) const {
        set_flow_state(*job_.service, job_.flow_id, state, message);
    }

    void serve();

private:
    CallbackOutcome handle_connection(int fd) const;
    bool read_request(int fd, WipedBuffer& buffer) const;
    CallbackOutcome check_request(std::string_view request) const;
    void take_code(UniqueFd connection, std::string code);
    tl::expected<void, std::string> complete(std::string_view code);
    tl::expected<void, std::string>
    restore_previous_credential(std::string_view entry, std::span<const std::uint8_t> written,
                                const std::optional<SecureBytes>& previous) const;

    ConnectJob& job_;
    // Counts each accepted connection, whatever comes of it.
    unsigned connections_ = 0;
};

// Returning on a cancel without moving the flow is enough here: run_gmail_setup_worker closes
// whatever is still active after this method ends.
void SetupWorker::serve() {
    if (cancelled()) return;
    for (;;) {
        // Tested before guard(), which also fails once the deadline has passed; the other way
        // round, a plain expiry would be reported as "FAILED" with the authority message.
        if (Clock::now() >= job_.deadline) {
            move_flow("EXPIRED", kExpiredMessage);
            return;
        }
        if (!guard()) {
            move_flow("FAILED", kAuthorityChangedMessage);
            job_.cancel_signal->store(true, std::memory_order_seq_cst);
            return;
        }
        sockaddr_storage peer{};
        socklen_t peer_size = sizeof peer;
        const int accepted =
            ::accept4(job_.listener.get(), reinterpret_cast<sockaddr*>(&peer), &peer_size, SOCK_CLOEXEC);
        if (accepted < 0) {
            // The listener is non-blocking, so an empty queue shows up as EAGAIN. The short sleep
            // keeps the loop from spinning, and each turn repeats the deadline and guard checks
            // while nobody connects.
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
                std::this_thread::sleep_for(kAcceptPause);
                if (cancelled()) return;
                continue;
            }
            move_flow("FAILED", kReturnPathClosedMessage);
            return;
        }
        UniqueFd connection(accepted);
        ++connections_;
        if (!is_loopback_peer(peer)) {
            if (cancelled()) return;
            continue;
        }
        auto outcome = handle_connection(connection.get());
        if (std::holds_alternative<Refused>(outcome)) {
            write_callback_answer(connection.get(), 400, kCallbackRefusedBody);
            // The limit is looked at only after a refusal: a 64th connection with a valid callback
            // still goes through, while a refused 64th ends the flow. Stray requests thus cannot
            // keep the worker answering without end.
            if (connections_ >= kMaxConnections) {
                move_flow("FAILED", kTooManyConnectionsMessage);
                return;
            }
            connection.reset();
            if (cancelled()) return;
            continue;
        }
        if (std::holds_alternative<Declined>(outcome)) {
            write_callback_answer(connection.get(), 200, kDeclinedBody);
            move_flow("DENIED", kDeniedMessage);
            return;
        }
        // The first accepted code ends the loop whatever comes of it; a failed exchange needs a
        // new connect, not another callback.
        take_code(std::move(connection), std::move(std::get<CodeOutcome>(outcome).code));
        return;
    }
}

CallbackOutcome SetupWorker::handle_connection(int fd) const {
    if (!guard()) return Refused{};
    WipedBuffer buffer;
    if (!read_request(fd, buffer)) return Refused{};
    return check_request(buffer.bytes);
}

// Reads until the buffer holds a blank line; false refuses the request.
bool SetupWorker::read_request(int fd, WipedBuffer& buffer) const {
    // On Linux an accepted socket does not inherit the listener's O_NONBLOCK, so this timeout is
    // what bounds each recv. Every 100 ms without data the loop gets to look at the cancel signal
    // and the time limits again.
    set_timeout(fd, SO_RCVTIMEO, kReadTimeout);
    const auto started = Clock::now();
    // Room for the largest possible content, so that append never reallocates and leaves an
    // unwiped copy behind. A read starts with at most 8192 bytes held and adds at most 1024, which
    // makes 9216. A request that ends above 8192 bytes is then refused by check_request.
    buffer.bytes.reserve(kRequestMaxBytes + kReadChunkBytes);
    WipedBuffer chunk;
    chunk.bytes.resize(kReadChunkBytes);
    while (buffer.bytes.find("\r\n\r\n") == std::string::npos) {
        if (buffer.bytes.size() > kRequestMaxBytes || Clock::now() - started >= kRequestTime ||
            Clock::now() >= job_.deadline || cancelled())
            return false;
        if (!guard()) return false;
        const ssize_t n = ::recv(fd, chunk.bytes.data(), chunk.bytes.size(), 0);
        // Saved at once, because the guard() call below does its own file work and may change
        // errno before the result of recv is judged.
        const int error = errno;
        if (!guard()) return false;
        if (n < 0 && (error == EAGAIN || error == EWOULDBLOCK || error == EINTR)) continue;
        // Zero means the sender closed its side before the blank line came, so the request can
        // never become complete.
        if (n <= 0) return false;
        buffer.bytes.append(chunk.bytes.data(), static_cast<std::size_t>(n));
    }
    return true;
}

// Judges one complete request and fails closed: anything not expressly accepted is Refused. It
// relies on read_request having returned true, since the position of the blank line is used
// without a test for npos.
CallbackOutcome SetupWorker::check_request(std::string_view request) const {
    if (request.size() > kRequestMaxBytes || request.find('\0') != std::string_view::npos ||
        !is_valid_utf8(request))
        return Refused{};
    const auto blank = request.find("\r\n\r\n");
    // The blank line must be the very end of what was read, so a body or a second request sent
    // along with the first is refused.
    if (blank + 4 != request.size()) return Refused{};
    const std::string_view head = request.substr(0, blank);
    const auto line_end = head.find("\r\n");
    const std::string_view request_line = head.substr(0, line_end);
    const auto first_space = request_line.find(' ');
    if (first_space == std::string_view::npos) return Refused{};
    const auto second_space = request_line.find(' ', first_space + 1);
    if (second_space == std::string_view::npos) return Refused{};
    // The version is everything after the second space, so a request line with a third space fails
    // this comparison too.
    if (request_line.substr(0, first_space) != "GET" || request_line.substr(second_space + 1) != "HTTP/1.1")
        return Refused{};
    const std::string_view target = request_line.substr(first_space + 1, second_space - first_space - 1);
    if (target.empty()) return Refused{};

    std::optional<std::string_view> host;
    std::string_view rest =
        line_end == std::string_view::npos ? std::string_view{} : head.substr(line_end + 2);
    // line_end never changes in the loop, so this test only skips a request without header lines,
    // which is then refused for its missing Host. With headers, the loop ends at the break after
    // the last line.
    while (line_end != std::string_view::npos) {
        const auto next = rest.find("\r\n");
        const std::string_view line = rest.substr(0, next);
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) return Refused{};
        const std::string_view name = line.substr(0, colon);
        const std::string_view value = trim_ascii_space(line.substr(colon + 1));
        if (ascii_iequal(name, "host")) {
            // A second Host header is refused even if it repeats the same value, so there is no
            // question of which one counts.
            if (host) return Refused{};
            host = value;
        } else if (ascii_iequal(name, "content-length")) {
            if (value != "0") return Refused{};
        } else if (ascii_iequal(name, "transfer-encoding")) {
            return Refused{};
        }
        if (next == std::string_view::npos) break;
        rest = rest.substr(next + 2);
    }
    if (!host || *host != "127.0.0.1:" + std::to_string(job_.port)) return Refused{};

    const auto question = target.find('?');
    if (question == std::string_view::npos || target.substr(0, question) != "/") return Refused{};
    const std::string_view query = target.substr(question + 1);
    if (query.size() > kQueryMaxBytes || query.find('#') != std::string_view::npos) return Refused{};
    // Each '%' needs two hex digits inside the query. In "a=%4" the sign is at index 2 and the
    // size is 4, so 2 + 2 >= 4 refuses it; in "a=%41" the size is 5 and both digits are there to
    // be checked.
    for (std::size_t i = 0; i < query.size(); ++i)
        if (query[i] == '%' &&
            (i + 2 >= query.size() || !is_hex_digit(query[i + 1]) || !is_hex_digit(query[i + 2])))
            return Refused{};

    auto pairs = parse_form_pairs(query);
    const auto wipe_pairs = [&pairs] {
        for (auto& [key, value] : pairs)
            wipe_text_storage(value);
    };
    // The map holds views into `pairs`, so the values may be wiped only after the last lookup, and
    // `pairs` must not change while the map is in use.
    std::map<std::string_view, std::string_view> found;
    for (const auto& [key, value] : pairs) {
        // One unknown key refuses the whole request, and so does a repeated one: for
        // "state=a&state=b" the second emplace reports false. Since a refusal leaves the flow
        // waiting, a proper callback can still follow.
        const bool known = std::find(kCallbackKeys.begin(), kCallbackKeys.end(), key) != kCallbackKeys.end();
        if (!known || value.size() > kQueryValueMaxBytes || has_control_char(value) ||
            !found.emplace(key, value).second) {
            wipe_pairs();
            return Refused{};
        }
    }
    CallbackOutcome outcome = Refused{};
    const auto state = found.find("state");
    const auto iss = found.find("iss");
    const auto code = found.find("code");
    const auto error = found.find("error");
    // The state value is required and ties the callback to this job's own sign-in. The issuer is
    // optional, but when it is sent it must match.
    const bool state_ok = state != found.end() && equal_in_constant_time(state->second, job_.state_token);
    const bool iss_ok = iss == found.end() || iss->second == google::kIssuer;
    if (state_ok && iss_ok) {
        // A code together with an error is refused, as is a code that is empty or has a character
        // outside '!' to '~'. Of the errors only "access_denied" ends the flow; any other is
        // Refused and the listener goes on.
        if (code != found.end()) {
            const bool printable =
                !code->second.empty() && std::all_of(code->second.begin(), code->second.end(),
                                                     [](char c) { return c >= 33 && c <= 126; });
            if (error == found.end() && printable) outcome.emplace<CodeOutcome>(std::string(code->second));
        } else if (error != found.end() && error->second == "access_denied") {
            outcome.emplace<Declined>();
        }
    }
    wipe_pairs();
    return outcome;
}

void SetupWorker::take_code(UniqueFd connection, std::string code_text) {
    CodeOutcome code(std::move(code_text));
    if (!guard()) {
        move_flow("FAILED", kAuthorityChangedMessage);
        return;
    }
    if (cancelled()) return;
    if (Clock::now() >= job_.deadline) {
        move_flow("EXPIRED", kExpiredOnCodeMessage);
        return;
    }
    // The lock lasts only for this block, because complete() takes it again after its network
    // calls. Only this job's flow, and only while it is "WAITING", moves on; if it was replaced or
    // has ended, the connection is dropped without an answer.
    if (auto state = lock_gmail_state(*job_.service)) {
        auto& flow = (*state)->pending_flow;
        if (!flow || flow->id != job_.flow_id || flow->state != "WAITING") return;
        flow->state = "CONNECTING";
        flow->message = std::string(kConnectingMessage);
    }
    // The browser gets its answer before the exchange, so the page does not hang on the network
    // calls. Closing the listener then ends the return path: no second callback can arrive while
    // the code is being used.
    write_callback_answer(connection.get(), 200, kReceivedBody);
    connection.reset();
    job_.listener.reset();
    auto completed = complete(code.code);
    if (completed) return;
    // An error that comes back after the deadline is reported as an expiry, since the passed
    // deadline may itself have caused it. The state lock taken in complete() is released by now,
    // so move_flow can take it.
    if (Clock::now() < job_.deadline)
        move_flow("FAILED", completed.error());
    else
        move_flow("EXPIRED", kExpiredMessage);
}

// Undoes the credential write only if the entry still reads back as exactly the bytes this job
// wrote. An entry that cannot be read or holds something else is left alone and reported for
// review, so a newer credential is not overwritten. Without a previous value, undoing means
// deleting the entry.
tl::expected<void, std::string>
SetupWorker::restore_previous_credential(std::string_view entry, std::span<const std::uint8_t> written,
                                         const std::optional<SecureBytes>& previous) const {
    auto& backend = *job_.service->backend;
    auto current = backend.read_credential(entry);
    if (!current) return fail(kCredentialReviewRequired);
    if (!equal_in_constant_time(current->view(), written)) return fail(kCredentialReviewRequired);
    auto restored =
        previous ? backend.write_credential(entry, previous->view()) : backend.delete_credential(entry);
    if (!restored) return fail(kCredentialReviewRequired);
    return {};
}

// Turns the code into a saved account. The network calls come first and without the state lock;
// the lock is then held to the end, over the last checks, the credential and the accounts file.
// Failures before the credential write leave nothing to undo, later ones go through restore_or,
// and once the new accounts file is in place nothing is undone.
tl::expected<void, std::string> SetupWorker::complete(std::string_view code) {
    GmailService& service = *job_.service;
    if (cancelled()) return fail(kGmailSetupCanceled);
    TRY(guard());
    TokenResponse tokens = TRY(service.backend->exchange_code(*job_.registration, code, job_.verifier,
                                                              loopback_redirect_uri(job_.port)));
    TRY(guard());
    auto profile = service.backend->fetch_profile(tokens.access_token);
    // Wiped before the result is looked at, so a failed profile request does not leave the access
    // token behind either.
    wipe_text_storage(tokens.access_token);
    if (!profile) return tl::make_unexpected(profile.error());
    TRY(guard());
    auto signed_in = normalize_gmail_address(*profile);
    // job_.address was normalized at the start, so both sides have the same form, and a difference
    // in letter case alone does not count as another account.
    if (!signed_in || *signed_in != job_.address) return fail(kDifferentAccount);

    auto state = TRY(lock_gmail_state(service));
    const auto& flow = state->pending_flow;
    // The flow may have been canceled, replaced or run out of time during the network calls, so it
    // is checked again now that the lock keeps it from changing.
    if (cancelled() || Clock::now() >= job_.deadline || !flow || flow->id != job_.flow_id ||
        flow->state != "CONNECTING")
        return fail(kCanceledOrExpiredAgain);
    auto current = TRY(load_gmail_registration(service.gmail_folder));
    if (client_fingerprint(current) != client_fingerprint(*job_.registration))
        return fail(kRegistrationChangedAgain);
    auto loaded = TRY(load_gmail_accounts(service.gmail_folder, *job_.registration));
    Account account{derive_account_id(*job_.registration, job_.address), job_.address, job_.name,
                    job_.category, unix_now_secs_or_zero()};
    if (!tokens.refresh_token) return fail(kGoogleTokenUnusable);
    auto record = TRY(encode_refresh_record(job_.registration->client_id, account.id, account.address,
                                            *tokens.refresh_token));
    const std::string entry = std::string(kAccountEntryPrefix) + account.id;
    auto& list = loaded.accounts.accounts;
    // The id comes from the client and the address, so connecting the same address again finds its
    // old entry and replaces it. The limit therefore applies only to a new account; a full list
    // does not stop a reconnect.
    auto saved = std::find_if(list.begin(), list.end(), [&](const Account& a) { return a.id == account.id; });
    if (saved == list.end() && list.size() >= kMaxSavedAccounts) return fail(kTooManyConnected);
    TRY(guard());
    // Kept for restore_or. If the account is already listed, a failed read ends the setup, because
    // its old credential could not be put back later. For a new account a failed read counts as no
    // earlier credential.
    std::optional<SecureBytes> previous;
    if (auto read = service.backend->read_credential(entry))
        previous = std::move(*read);
    else if (saved != list.end())
        return tl::make_unexpected(read.error());
    TRY(guard());
    // Gives back the original error when the old credential was restored, and the restore's own
    // error when it was not, because the entry then needs attention first.
    const auto restore_or = [&](std::string text) -> tl::unexpected<std::string> {
        auto restored = restore_previous_credential(entry, record.view(), previous);
        return tl::make_unexpected(restored ? std::move(text) : restored.error());
    };
    // The credential goes in before the accounts file, so the file does not list a newly added
    // account whose credential has yet to be written.
    if (auto written = service.backend->write_credential(entry, record.view()); !written)
        return restore_or(written.error());
    if (auto checked = guard(); !checked) return restore_or(checked.error());
    if (saved != list.end())
        *saved = account;
    else
        list.push_back(account);
    const GmailCheck connect_guard = [this] { return guard(); };
    bool replaced = false;
    auto written = save_accounts_file(service, loaded.accounts.client_fingerprint, std::move(list),
                                      loaded.digest, connect_guard, replaced);
    // Once the new file is in place it lists the account with this record: the caches
    // go and nothing is rolled back, whatever the answer.
    const auto note_connected = [&] {
        ++state->accounts_generation;
        state->message_cache.clear();
        state->cursor_cache.clear();
        state->attachment_cache.clear();
        state->connected_account_ids.insert(account.id);
    };
    // `replaced` decides what an error means here. If the new file is already in place, the
    // credential must stay, because the file now refers to it; if not, the credential is put back
    // as it was.
    if (!written) {
        if (replaced) {
            note_connected();
            return written;
        }
        return restore_or(written.error());
    }
    note_connected();
    TRY(guard());
    // Written directly instead of through move_flow, because this method still holds the state
    // lock.
    if (auto& pending = state->pending_flow; pending && pending->id == job_.flow_id) {
        pending->state = "CONNECTED";
        pending->message = std::string(kConnectedMessage);
    }
    return {};
}

// Gives the port the kernel chose at bind, in host byte order. Zero stands for a failure, which
// start_gmail_connect checks before it builds the sign-in URL.
std::uint16_t local_port(int fd) {
    sockaddr_in bound{};
    socklen_t size = sizeof bound;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &size) != 0) return 0;
    return ntohs(bound.sin_port);
}

tl::expected<UniqueFd, std::string> open_loopback_listener() {
    UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener) return fail(kReturnPathUnavailable);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free one, and the loopback address keeps the listener out of
    // reach of other machines.
    address.sin_port = 0;
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener.get(), SOMAXCONN) != 0)
        return fail(kReturnPathUnavailable);
    // The present flags are read first so that adding O_NONBLOCK keeps the others. serve() depends
    // on it: with a blocking accept it would notice neither a cancel nor the deadline until
    // someone connected.
    const int flags = ::fcntl(listener.get(), F_GETFL);
    if (flags < 0 || ::fcntl(listener.get(), F_SETFL, flags | O_NONBLOCK) != 0)
        return fail(kSetupNotPrepared);
    return listener;
}

} // namespace

// Runs for a job that start_gmail_connect gives up early as well as for one the worker has
// finished, so both secrets are wiped either way.
ConnectJob::~ConnectJob() {
    wipe_text_storage(state_token);
    wipe_text_storage(verifier);
}

// Changes only the flow with this id, and only while it is active. The first ending recorded
// therefore stays, and a late worker cannot touch a flow that has taken its place. The poisoned
// lock is accepted so that a flow can still be closed after another holder failed.
void set_flow_state(GmailService& service, std::string_view flow_id, std::string_view state,
                    std::string_view message) {
    auto guard = service.state.lock_even_if_poisoned();
    auto& flow = guard->pending_flow;
    if (!flow || flow->id != flow_id || !is_active_flow_state(flow->state)) return;
    flow->state = std::string(state);
    flow->message = std::string(message);
}

// Succeeds only while the setup may still go on: the window is current, the signal is unset, the
// deadline lies ahead, the registration file matches its snapshot and gives the same client, and
// the accounts load for it. The loaded accounts are dropped; only a failure matters. A null
// binding skips both window checks, and the second one catches a window that changed during the
// file reads.
tl::expected<void, std::string> check_connect_current(GmailService& service,
                                                      const OwnerWindowBinding* binding,
                                                      const GoogleClientRegistration& registration,
                                                      const GmailFileSnapshot& snapshot,
                                                      std::chrono::steady_clock::time_point deadline,
                                                      const std::atomic<bool>& cancel_signal) {
    if (binding) TRY(check_gmail_owner_window(*binding));
    if (cancel_signal.load(std::memory_order_seq_cst) || Clock::now() >= deadline)
        return fail(kCanceledOrExpired);
    TRY(verify_gmail_file_snapshot(snapshot));
    auto current = TRY(load_gmail_registration(service.gmail_folder));
    if (client_fingerprint(current) != client_fingerprint(registration)) return fail(kRegistrationChanged);
    TRY(load_gmail_accounts(service.gmail_folder, registration));
    if (binding) TRY(check_gmail_owner_window(*binding));
    return {};
}

// Holds the state lock from the check for an active flow until the new flow is stored, so two
// calls cannot both start a setup. The flow is stored only after the browser was opened, so a
// failure before that leaves the earlier state as it was.
tl::expected<Json, std::string> start_gmail_connect(const std::shared_ptr<GmailService>& service,
                                                    std::string_view address, std::string_view name,
                                                    std::string_view category,
                                                    std::shared_ptr<const OwnerWindowBinding> binding) {
    if (binding) TRY(check_gmail_owner_window(*binding));
    const std::string normalized = TRY(normalize_gmail_address(address));
    const std::string trimmed(trim_unicode_whitespace(name));
    if (!is_valid_account_name(trimmed) || !is_gmail_category(category)) return fail(kChooseNameAndCategory);

    ConnectJob job;
    {
        auto state = std::optional(TRY(lock_gmail_state(*service)));
        if (const auto& flow = (*state)->pending_flow; flow && is_active_flow_state(flow->state))
            return fail(kFinishCurrentSetup);
        const std::string registration_path =
            service->gmail_folder + "/" + std::string(kGoogleClientFileName);
        auto snapshot = std::make_shared<const GmailFileSnapshot>(
            TRY(read_gmail_file_snapshot(registration_path, kRegistrationFileBound)));
        // With exceptions turned off, malformed JSON comes back as a discarded value, which the
        // next line turns into an ordinary error.
        Json registration_value =
            Json::parse(snapshot->bytes.view().begin(), snapshot->bytes.view().end(), nullptr, false);
        if (registration_value.is_discarded()) return fail(kRegistrationNeedsReview);
        auto registration = std::make_shared<const GoogleClientRegistration>(
            TRY(parse_google_client_registration(std::move(registration_value))));
        auto loaded = TRY(load_gmail_accounts(service->gmail_folder, *registration));
        const auto& list = loaded.accounts.accounts;
        const bool saved =
            std::any_of(list.begin(), list.end(), [&](const Account& a) { return a.address == normalized; });
        // An address already saved may connect again even when the list is full, because that
        // replaces an entry and adds none. complete() checks again, since the list can change
        // during the sign-in.
        if (list.size() >= kMaxSavedAccounts && !saved) return fail(kTwentyAccounts);

        job.flow_id = TRY(new_random_token());
        // Shared with the pending flow below: cancel_pending_gmail_flow sets it through the flow,
        // and the worker reads it through the job.
        job.cancel_signal = std::make_shared<std::atomic<bool>>(false);
        job.deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(service->flow_lifetime);
        job.registration = registration;
        job.registration_snapshot = snapshot;
        job.binding = binding;
        job.service = service;
        job.address = normalized;
        job.name = trimmed;
        job.category = std::string(category);
        // Refers to the local job, so it may be used only in this block, before the job is moved
        // into the thread.
        const GmailCheck connect_guard = [&job] {
            return check_connect_current(*job.service, job.binding.get(), *job.registration,
                                         *job.registration_snapshot, job.deadline, *job.cancel_signal);
        };
        TRY(connect_guard());
        // The keyring is tried before the browser opens, so a keyring error ends the call before
        // the user has gone through a sign-in.
        TRY(service->backend->check_keyring_entry(std::string(kProbeEntryPrefix) + job.flow_id,
                                                  connect_guard));
        TRY(connect_guard());
        // The listener must exist before the URL is built, because the URL carries its port. A
        // callback that arrives before the worker runs waits in the listen queue.
        job.listener = TRY(open_loopback_listener());
        job.port = local_port(job.listener.get());
        if (job.port == 0) return fail(kSetupNotPrepared);
        job.state_token = TRY(new_random_token());
        job.verifier = TRY(new_random_token());
        std::string url = TRY(build_authorization_url(registration->client_id, job.port, job.state_token,
                                                      job.verifier, normalized));
        TRY(connect_guard());
        // A browser opener that cannot start ends the call as a failed task: the lock is
        // let go first (unpoisoned) and nothing is stored.
        tl::expected<void, std::string> opened;
        std::exception_ptr opener_failure;
        try {
            opened = service->backend->open_authorization(url);
        } catch (...) {
            opener_failure = std::current_exception();
        }
        // The URL was built from the state token, so it is wiped whether the opener returned,
        // failed or threw.
        wipe_text_storage(url);
        if (opener_failure) {
            state.reset();
            std::rethrow_exception(opener_failure);
        }
        TRY(std::move(opened));
        TRY(connect_guard());

        auto flow = std::make_shared<PendingConnectFlow>();
        flow->id = job.flow_id;
        flow->address = normalized;
        flow->message = std::string(kFlowWaitingMessage);
        flow->deadline = job.deadline;
        flow->state = "WAITING";
        flow->cancel_signal = job.cancel_signal;
        (*state)->pending_flow = std::move(flow);
    }

    // Copied before the job is moved into the thread, because the flow must still be closed by its
    // id if the thread does not start.
    const std::string flow_id = job.flow_id;
    auto worker = start_thread(ThreadOptions{},
                               [job = std::move(job)]() mutable { run_gmail_setup_worker(std::move(job)); });
    if (!worker) {
        // Nobody would serve a "WAITING" flow: it is closed at once, and the call fails.
        set_flow_state(*service, flow_id, "FAILED", kFlowClosedMessage);
        throw_thread_start_failure(worker.error());
    }
    std::move(*worker).release();
    return report_gmail_state(*service);
}

// Owns the job for the life of the thread. The closing call takes effect only if the flow is still
// active, for example after a cancel; an ending that serve() recorded is kept.
void run_gmail_setup_worker(ConnectJob job) {
    SetupWorker(job).serve();
    set_flow_state(*job.service, job.flow_id, "FAILED", kFlowClosedMessage);
    job.listener.reset();
}

// Only raises the signal and leaves the flow's state as it is; the worker sees the signal at its
// next check and the flow is closed from there. Without a pending flow nothing happens.
void cancel_pending_gmail_flow(GmailService& service) {
    auto state = service.state.lock_even_if_poisoned();
    if (state->pending_flow) state->pending_flow->cancel_signal->store(true, std::memory_order_seq_cst);
}

} // namespace selka

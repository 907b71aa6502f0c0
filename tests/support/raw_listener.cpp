/*
 * Accepts TCP connections on a background thread and records up to sixteen opening bytes of each,
 * never replying. The constructor binds and listens before it starts the thread, so a client can
 * connect as soon as the object exists. serve() handles one client at a time and appends its
 * opening under mutex_, which openings() also takes to return a copy.
 */
#include "support/raw_listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace selka::test {
namespace {

constexpr int kPollMs = 20;
constexpr int kQuietMs = 2'000; // a client that sent nothing for this long has shown its opening
constexpr std::size_t kOpeningBytes = 16;

} // namespace

RawListener::RawListener(const std::string& address) {
    socket_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket_) throw std::runtime_error("socket");
    // The port stays zero here, so bind lets the kernel pick one and getsockname reads it back.
    sockaddr_in where{};
    where.sin_family = AF_INET;
    if (::inet_pton(AF_INET, address.c_str(), &where.sin_addr) != 1) throw std::runtime_error("address");
    if (::bind(socket_.get(), reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 ||
        ::listen(socket_.get(), 16) != 0)
        throw std::runtime_error("bind/listen");
    socklen_t length = sizeof where;
    ::getsockname(socket_.get(), reinterpret_cast<sockaddr*>(&where), &length);
    port_ = ntohs(where.sin_port);
    thread_ = std::thread([this] { serve(); });
}

RawListener::~RawListener() {
    // serve() checks stop_ between polls of at most 20 ms, so the join does not wait for a silent
    // client.
    stop_ = true;
    thread_.join();
}

std::vector<std::string> RawListener::openings() const {
    std::lock_guard lock(mutex_);
    return openings_;
}

void RawListener::serve() {
    while (!stop_) {
        pollfd waiting{socket_.get(), POLLIN, 0};
        if (::poll(&waiting, 1, kPollMs) <= 0) continue;
        UniqueFd client(::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!client) continue;
        std::string opening;
        int quiet = 0;
        // Silent polls add up over the whole connection, and arriving bytes do not reset the
        // count: 100 of them at 20 ms reach kQuietMs. Whatever arrived by then, even nothing, is
        // recorded.
        while (!stop_ && opening.size() < kOpeningBytes && quiet < kQuietMs) {
            pollfd readable{client.get(), POLLIN, 0};
            if (::poll(&readable, 1, kPollMs) <= 0) {
                quiet += kPollMs;
                continue;
            }
            char buffer[kOpeningBytes];
            ssize_t got = ::read(client.get(), buffer, kOpeningBytes - opening.size());
            if (got <= 0) break;
            opening.append(buffer, static_cast<std::size_t>(got));
        }
        std::lock_guard lock(mutex_);
        openings_.push_back(opening);
    }
}

bool is_tls_handshake(const std::string& bytes) {
    // Record type 22 (handshake), protocol major version 3.
    return bytes.size() >= 2 && bytes[0] == '\x16' && bytes[1] == '\x03';
}

} // namespace selka::test

#pragma once

// A bare TCP listener on a loopback address that answers nothing and keeps the first
// bytes of every connection, so a test can tell exactly what reached the wire: a TLS
// handshake, a cleartext HTTP request, or no connection at all.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/unique_fd.hpp"

namespace selka::test {

class RawListener {
public:
    // Listens on `address` (a 127.x.y.z literal), on a port the kernel picks.
    explicit RawListener(const std::string& address = "127.0.0.1");
    ~RawListener();
    RawListener(const RawListener&) = delete;
    RawListener& operator=(const RawListener&) = delete;

    std::uint16_t port() const { return port_; }
    // The first bytes (up to 16) each connection sent before it closed or went quiet.
    std::vector<std::string> openings() const;

private:
    void serve();

    UniqueFd socket_;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<std::string> openings_;
    std::thread thread_;
};

// True when `bytes` begin a TLS handshake record (a ClientHello on the way out).
bool is_tls_handshake(const std::string& bytes);

} // namespace selka::test

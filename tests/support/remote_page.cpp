/*
 * Drives a web page through the engine's inspector, over a small hand-written WebSocket client.
 * connect() polls the HTTP listing until it holds a socket path, upgrades a new connection to that
 * path, then reads events until one names a page target. run() sends a script to that target and
 * reads messages until the one with its id comes back. Both pass what they read to note_event(),
 * which keeps target_ current when the page moves to a new target. Nothing reads the socket
 * between calls, so events wait there until the next run().
 */
#include "support/remote_page.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <thread>

#include "support/http.hpp"

namespace selka::test {
namespace {

using Clock = std::chrono::steady_clock;

// Gives 0 once the deadline has passed, never a negative number, which poll would take as "wait
// for ever".
int remaining_ms(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Reads exactly `size` bytes before `deadline`.
bool read_exact(int fd, char* out, std::size_t size, Clock::time_point deadline) {
    std::size_t got = 0;
    while (got < size) {
        pollfd ready{fd, POLLIN, 0};
        // With no time left poll still reports bytes that have already arrived, so a message that
        // is waiting can be read after the deadline.
        if (::poll(&ready, 1, remaining_ms(deadline)) != 1) return false;
        const ssize_t n = ::read(fd, out + got, size - got);
        if (n <= 0) return false;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

// send may take only part of the bytes, so the loop drops what was taken and goes on. MSG_NOSIGNAL
// turns a connection closed by the other side into a false result instead of a SIGPIPE that would
// end the test process.
bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// The inspector's page lists each target as a link to its socket:
// "…/socket/<connection>/<target>/WebPage'…".
std::optional<std::string> socket_path(const std::string& listing) {
    // Takes the first target listed, up to but without the closing quote: "/socket/1/2/WebPage'"
    // gives "/socket/1/2/WebPage".
    const auto start = listing.find("/socket/");
    if (start == std::string::npos) return std::nullopt;
    const auto end = listing.find('\'', start);
    if (end == std::string::npos) return std::nullopt;
    return listing.substr(start, end - start);
}

// An empty descriptor means failure, whether of socket or of connect.
UniqueFd connect_loopback(std::uint16_t port) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return fd;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) fd.reset();
    return fd;
}

} // namespace

tl::expected<RemotePage, std::string> RemotePage::connect(std::uint16_t port,
                                                          std::chrono::milliseconds wait) {
    // This one deadline covers the listing, the handshake answer and the first target event, so a
    // slow start leaves less time for the later steps.
    const auto deadline = Clock::now() + wait;
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    std::string seen = "nothing answered";
    std::optional<std::string> path;
    while (!path) {
        if (auto listing = http_get(base + "/")) {
            path = socket_path(listing->body);
            if (!path) seen = "no page listed: " + listing->body.substr(0, 200);
        } else {
            seen = listing.error();
        }
        if (path) break;
        // Checked after the attempt, so the listing is asked for at least once even when `wait` is
        // zero.
        if (Clock::now() >= deadline) return tl::make_unexpected("the inspector: " + seen);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }

    UniqueFd fd = connect_loopback(port);
    if (!fd) return tl::make_unexpected(std::string("the inspector's socket refused the connection"));
    // The key is not checked by this client: the server is the test's own program.
    const std::string handshake = "GET " + *path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                  "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                  "Sec-WebSocket-Key: c2Vsa2EtaW5zcGVjdG9yIQ==\r\n"
                                  "Sec-WebSocket-Version: 13\r\n\r\n";
    if (!write_all(fd.get(), handshake))
        return tl::make_unexpected(std::string("the handshake was not sent"));
    std::string head;
    // Read one byte at a time to stop exactly at the blank line: the server may send its first
    // frame right behind the header, and a larger read would swallow the start of it.
    while (!head.ends_with("\r\n\r\n")) {
        char byte = 0;
        if (!read_exact(fd.get(), &byte, 1, deadline) || head.size() > 4096)
            return tl::make_unexpected("no handshake answer: " + head);
        head += byte;
    }
    if (!head.starts_with("HTTP/1.1 101")) return tl::make_unexpected("the handshake was refused: " + head);

    RemotePage page(std::move(fd), {});
    // The listing gives only the socket's path, while run() needs a target id, which arrives as an
    // event. Text that is not JSON parses to a discarded value here, which note_event ignores.
    while (page.target_.empty()) {
        auto message = page.receive(std::chrono::milliseconds(remaining_ms(deadline)));
        if (!message) return tl::make_unexpected(std::string("the inspector named no page target"));
        page.note_event(Json::parse(*message, nullptr, false));
    }
    return page;
}

// A provisional page target is passed over when it is created, because it has not yet replaced the
// current page; the commit event below is what makes it the target.
void RemotePage::note_event(const Json& message) {
    if (!message.is_object() || !message.contains("method")) return;
    const auto& params = message.value("params", Json::object());
    if (message["method"] == "Target.targetCreated" && params.contains("targetInfo") &&
        params["targetInfo"].value("type", "") == "page" &&
        !params["targetInfo"].value("isProvisional", false))
        target_ = params["targetInfo"].value("targetId", "");
    // Without a new id in the event the current target stays.
    if (message["method"] == "Target.didCommitProvisionalTarget")
        target_ = params.value("newTargetId", target_);
}

bool RemotePage::send_text(std::string_view text) {
    std::string frame(1, static_cast<char>(0x81)); // one final text frame
    const std::size_t size = text.size();
    // The length takes one of three forms, each with the mask bit 0x80 set in its first byte. Up
    // to 125 it fits in that byte; 300 is sent as 0xfe, 0x01, 0x2c; from 65536 on, eight bytes
    // follow, highest first.
    if (size < 126) {
        frame += static_cast<char>(0x80 | size);
    } else if (size < 65536) {
        frame += static_cast<char>(0x80 | 126);
        frame += static_cast<char>((size >> 8) & 0xff);
        frame += static_cast<char>(size & 0xff);
    } else {
        frame += static_cast<char>(0x80 | 127);
        for (int shift = 56; shift >= 0; shift -= 8)
            frame += static_cast<char>((size >> shift) & 0xff);
    }
    // A client masks what it sends; a fixed mask is as good as any for the server.
    const std::array<char, 4> mask{'\x5e', '\x1c', '\x7a', '\x33'};
    frame.append(mask.begin(), mask.end());
    for (std::size_t i = 0; i < size; ++i)
        frame += static_cast<char>(text[i] ^ mask[i % 4]);
    return write_all(socket_.get(), frame);
}

std::optional<std::string> RemotePage::receive(std::chrono::milliseconds wait) {
    // The deadline is for the whole message, however many frames it comes in.
    const auto deadline = Clock::now() + wait;
    std::string message;
    while (true) {
        unsigned char head[2];
        if (!read_exact(socket_.get(), reinterpret_cast<char*>(head), 2, deadline)) return std::nullopt;
        std::uint64_t size = head[1] & 0x7f;
        // 126 and 127 are not lengths but say that 2 or 8 length bytes follow, highest first: 0x01
        // 0x2c gives 300. No mask key is read, since a server sends its frames unmasked.
        if (size >= 126) {
            const std::size_t bytes = size == 126 ? 2 : 8;
            unsigned char extended[8];
            if (!read_exact(socket_.get(), reinterpret_cast<char*>(extended), bytes, deadline))
                return std::nullopt;
            size = 0;
            for (std::size_t i = 0; i < bytes; ++i)
                size = (size << 8) | extended[i];
        }
        std::string payload(static_cast<std::size_t>(size), '\0');
        if (size > 0 && !read_exact(socket_.get(), payload.data(), payload.size(), deadline))
            return std::nullopt;
        const int opcode = head[0] & 0x0f;
        if (opcode == 0x8) return std::nullopt;       // closed
        // Skipped only after the payload has been read, so the next read starts at a frame's head.
        // Control frames may come between the pieces of a message, and `message` keeps the pieces
        // gathered so far.
        if (opcode == 0x9 || opcode == 0xa) continue; // ping and pong carry nothing for us
        message += payload;
        // The top bit marks a message's last frame; without it the next frame continues this text.
        if ((head[0] & 0x80) != 0) return message;
    }
}

tl::expected<Json, std::string> RemotePage::run(std::string_view body) {
    constexpr std::chrono::seconds kAnswerWait{30};
    // A fresh id for each call lets a late answer to a script that timed out be told from the
    // answer to this one.
    const std::uint64_t id = next_id_++;
    const Json evaluate{{"id", id},
                        {"method", "Runtime.evaluate"},
                        {"params",
                         {{"expression", "JSON.stringify((() => {" + std::string(body) + "\n})() ?? null)"},
                          {"returnByValue", true}}}};
    // The inner command travels as a string inside the outer one, so it is encoded as JSON twice.
    // Both carry the same id.
    const Json outer{{"id", id},
                     {"method", "Target.sendMessageToTarget"},
                     {"params", {{"targetId", target_}, {"message", evaluate.dump()}}}};
    if (!send_text(outer.dump())) return tl::make_unexpected(std::string("the inspector's socket closed"));
    const auto deadline = Clock::now() + kAnswerWait;
    while (true) {
        auto text = receive(std::chrono::milliseconds(remaining_ms(deadline)));
        if (!text) return tl::make_unexpected(std::string("no answer from the page"));
        const Json message = Json::parse(*text, nullptr, false);
        // A target change seen here updates target_ for the next call; this script has already
        // been sent to the old one.
        note_event(message);
        if (message.value("method", "") != "Target.dispatchMessageFromTarget") {
            // An outer answer with an error means that the script was not delivered. One without
            // an error only acknowledges the delivery, and the result follows in a dispatch event.
            if (message.value("id", std::uint64_t{0}) == id && message.contains("error"))
                return tl::make_unexpected(message["error"].dump());
            continue;
        }
        const Json inner = Json::parse(message["params"].value("message", ""), nullptr, false);
        if (!inner.is_object() || inner.value("id", std::uint64_t{0}) != id) continue;
        if (inner.contains("error")) return tl::make_unexpected(inner["error"].dump());
        const Json& result = inner["result"];
        if (result.value("wasThrown", false)) return tl::make_unexpected(result["result"].dump());
        const Json& value = result["result"];
        // The script's result must be the string JSON.stringify made. A returned function, for
        // one, stringifies to undefined and ends here.
        if (!value.contains("value") || !value["value"].is_string())
            return tl::make_unexpected("no value: " + value.dump());
        return Json::parse(value["value"].get<std::string>());
    }
}

} // namespace selka::test

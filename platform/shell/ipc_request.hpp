#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <tl/expected.hpp>

#include "platform/json.hpp"

namespace selka::shell {

// The command bridge's HTTP face, without any GTK: what a request to
// ipc://localhost/<command> may be, and the answers the shell gives by itself.

inline constexpr std::size_t kIpcBodyLimit = 16 * 1024 * 1024;

// The HTTP statuses the shell's two schemes answer with.
inline constexpr int kHttpOk = 200;
inline constexpr int kHttpNoContent = 204;
inline constexpr int kHttpBadRequest = 400;
inline constexpr int kHttpForbidden = 403;
inline constexpr int kHttpNotFound = 404;
inline constexpr int kHttpMethodNotAllowed = 405;

// How long (seconds) the page's engine may keep the answer to a preflight.
inline constexpr std::string_view kIpcPreflightMaxAge = "600";

// A resolved command answers 200, a rejected one 400.
inline constexpr int kIpcResolved = kHttpOk;
inline constexpr int kIpcRejected = kHttpBadRequest;

// Texts of the shell's own refusals (every one a rejected promise for the page).
inline constexpr std::string_view kIpcForeignCaller =
    "commands are answered only for the application's own page";
inline constexpr std::string_view kIpcMethodRefused = "commands are called with POST";
inline constexpr std::string_view kIpcUnknownTarget = "no command is addressed by this URL";
inline constexpr std::string_view kIpcBodyTooLarge = "the argument object is larger than 16 MiB";
inline constexpr std::string_view kIpcArgumentsNotObject = "the argument object must be a JSON object";

// The origins the bridge works between, both "<scheme>://localhost".
struct IpcOrigins {
    std::string app;
    std::string ipc;
};

// What the shell knows of one request when it arrives.
struct IpcRequestFacts {
    std::string_view method;
    std::string_view uri;                   // as WebKit normalised it
    std::optional<std::string_view> origin; // the Origin header
    std::string_view page_uri;              // the calling webview's top-level document
};

// A CORS preflight from the app's page: answered with the allowed method and header.
struct IpcPreflight {};

// A call of the named command (percent-decoded from the path).
struct IpcCall {
    std::string command;
};

// An answer the shell gives itself, without the command handler.
struct IpcRefusal {
    int status = kIpcRejected;
    std::string text;
    bool allow_origin = true; // whether the page may read the answer
};

using IpcVerdict = std::variant<IpcPreflight, IpcCall, IpcRefusal>;

// Only the top-level document of the app origin may call: the request must carry the
// app origin as its Origin and come from a webview whose page is on that origin.
IpcVerdict judge_ipc_request(const IpcRequestFacts& facts, const IpcOrigins& origins);

// True for "<app origin>/" and every URI below it; never for another host, port,
// user part or scheme.
bool is_app_page_uri(std::string_view uri, std::string_view app_origin);

// The argument object from a request body: one strict JSON text (duplicate member
// names refused) whose value is an object. The error is the rejection text.
tl::expected<Json, std::string> read_ipc_arguments(std::string_view body);

// "Command <name> not found".
std::string command_not_found_text(std::string_view command);

// The answer's body: the JSON value written compactly, members in byte order.
std::string ipc_reply_body(const Json& value);

} // namespace selka::shell

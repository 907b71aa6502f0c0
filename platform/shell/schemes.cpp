#include <libsoup/soup.h>

#include <memory>
#include <string_view>
#include <utility>

#include "platform/json_full.hpp"
#include "platform/shell/app_core.hpp"
#include "platform/shell/main_loop.hpp"
#include "platform/url.hpp"

namespace selka::shell::detail {
namespace {

constexpr std::string_view kJson = "application/json";
constexpr std::size_t kBodyReadChunk = 64 * 1024;

struct Header {
    std::string_view name;
    std::string value;
};

std::shared_ptr<AppCore> core_of(gpointer data) {
    return static_cast<std::weak_ptr<AppCore>*>(data)->lock();
}

void finish(WebKitURISchemeRequest* request, int status, std::string body, std::string_view media_type,
            const std::vector<Header>& headers) {
    auto size = static_cast<gint64>(body.size());
    GRefPtr<GBytes, g_bytes_unref> bytes(g_bytes_new_take(g_memdup2(body.data(), body.size()), body.size()));
    auto stream = GObjectPtr<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes.get()));
    auto response =
        GObjectPtr<WebKitURISchemeResponse>::adopt(webkit_uri_scheme_response_new(stream.get(), size));
    webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(status), nullptr);
    std::string type(media_type);
    webkit_uri_scheme_response_set_content_type(response.get(), type.c_str());
    SoupMessageHeaders* fields = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // Also as a header, so that a page sees the type among the answer's headers.
    soup_message_headers_replace(fields, "Content-Type", type.c_str());
    for (const auto& header : headers) {
        std::string name(header.name);
        soup_message_headers_append(fields, name.c_str(), header.value.c_str());
    }
    // The response takes the headers over.
    webkit_uri_scheme_response_set_http_headers(response.get(), fields);
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// --- the app scheme: pages and their files from the application's assets ---

bool is_read_method(std::string_view method) {
    return method == "GET" || method == "HEAD";
}

void serve_asset(AppCore& core, WebKitURISchemeRequest* request) {
    std::string_view method = webkit_uri_scheme_request_get_http_method(request);
    if (!is_read_method(method)) return finish(request, kHttpMethodNotAllowed, {}, "text/plain", {});
    std::string_view uri = webkit_uri_scheme_request_get_uri(request);
    if (!is_app_page_uri(uri, core.origins.app)) return finish(request, kHttpNotFound, {}, "text/plain", {});
    const char* raw_path = webkit_uri_scheme_request_get_path(request);
    auto path = percent_decode(raw_path != nullptr ? raw_path : "", StrayPercent::Refuse);
    std::optional<ServedAsset> asset;
    if (path && core.config.serve_asset) asset = core.config.serve_asset(*path);
    if (!asset) return finish(request, kHttpNotFound, {}, "text/plain", {});
    std::vector<Header> headers;
    if (asset->content_security_policy)
        headers.push_back({"Content-Security-Policy", std::move(*asset->content_security_policy)});
    finish(request, kHttpOk, std::move(asset->bytes), asset->media_type, headers);
}

// --- the ipc scheme: the command bridge ---

std::vector<Header> cors_headers(const AppCore& core, bool allow_origin) {
    if (!allow_origin) return {};
    return {{"Access-Control-Allow-Origin", core.origins.app}};
}

void finish_ipc(const AppCore& core, WebKitURISchemeRequest* request, int status, const Json& value,
                bool allow_origin) {
    finish(request, status, ipc_reply_body(value), kJson, cors_headers(core, allow_origin));
}

// The request body, read whole up to one byte past the limit so that a larger body is
// recognised without reading it all. The chunk is left unfilled: a call's body is
// mostly a few bytes, and zeroing the whole chunk first cost more than the read.
std::string read_body(WebKitURISchemeRequest* request) {
    auto stream = GObjectPtr<GInputStream>::adopt(webkit_uri_scheme_request_get_http_body(request));
    std::string body;
    if (!stream) return body;
    auto chunk = std::make_unique_for_overwrite<char[]>(kBodyReadChunk);
    while (body.size() <= kIpcBodyLimit) {
        gssize read = g_input_stream_read(stream.get(), chunk.get(), kBodyReadChunk, nullptr, nullptr);
        if (read <= 0) break;
        body.append(chunk.get(), static_cast<std::size_t>(read));
    }
    return body;
}

std::optional<std::string_view> origin_header(WebKitURISchemeRequest* request) {
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    const char* origin = headers != nullptr ? soup_message_headers_get_one(headers, "Origin") : nullptr;
    if (origin == nullptr) return std::nullopt;
    return std::string_view(origin);
}

void finish_answer(const std::weak_ptr<const AppCore>& weak, WebKitURISchemeRequest* request, int status,
                   std::string body) {
    auto alive = weak.lock();
    if (!alive) return; // the application is gone, and the page with it
    finish(request, status, std::move(body), kJson, cors_headers(*alive, true));
}

// Answers from any thread: the body is written where the answer is made, the request
// is finished on the event loop's thread, which owns it (at once when the answer is
// made there, as a synchronous command's is).
Responder responder_for(const AppCore& core, GObjectPtr<WebKitURISchemeRequest> request) {
    std::weak_ptr<const AppCore> weak = core.weak_from_this();
    return Responder([weak, request = std::move(request)](InvokeReply reply) mutable {
        int status = reply.resolved() ? kIpcResolved : kIpcRejected;
        std::string body = ipc_reply_body(reply.value.get());
        if (g_main_context_is_owner(g_main_context_default())) {
            finish_answer(weak, request.get(), status, std::move(body));
            request.reset();
            return;
        }
        post_to_main_loop([weak, request = std::move(request), status, body = std::move(body)]() mutable {
            finish_answer(weak, request.get(), status, std::move(body));
        });
    });
}

void answer_call(AppCore& core, WebKitURISchemeRequest* request, WindowRecord& window, std::string command) {
    auto args = read_ipc_arguments(read_body(request));
    if (!args) return finish_ipc(core, request, kIpcRejected, Json(args.error()), true);

    Invoke call{std::move(command), WindowRef(window.label, core.handle()), JsonBox(std::move(*args)),
                responder_for(core, GObjectPtr<WebKitURISchemeRequest>::retain(request))};
    bool taken = false;
    try {
        taken = core.invoke && core.invoke(call);
    } catch (...) {
        // A handler that fails leaves the call to the responder's own rejection.
        taken = true;
    }
    if (!taken) std::move(call.responder).reject(Json(command_not_found_text(call.command)));
}

void answer_ipc(AppCore& core, WebKitURISchemeRequest* request) {
    WindowRecord* window = core.find_window(webkit_uri_scheme_request_get_web_view(request));
    const char* page = window != nullptr ? webkit_web_view_get_uri(window->view) : nullptr;
    IpcRequestFacts facts{webkit_uri_scheme_request_get_http_method(request),
                          webkit_uri_scheme_request_get_uri(request), origin_header(request),
                          page != nullptr ? page : ""};
    if (window == nullptr)
        return finish_ipc(core, request, kHttpForbidden, Json(std::string(kIpcForeignCaller)), false);

    IpcVerdict verdict = judge_ipc_request(facts, core.origins);
    if (std::holds_alternative<IpcPreflight>(verdict)) {
        auto headers = cors_headers(core, true);
        headers.push_back({"Access-Control-Allow-Methods", "POST"});
        headers.push_back({"Access-Control-Allow-Headers", "Content-Type"});
        // The answer never changes while the page lives: without a lifetime the engine
        // asks again within seconds, and every such call costs a second round trip.
        headers.push_back({"Access-Control-Max-Age", std::string(kIpcPreflightMaxAge)});
        return finish(request, kHttpNoContent, {}, "text/plain", headers);
    }
    if (auto* refusal = std::get_if<IpcRefusal>(&verdict))
        return finish_ipc(core, request, refusal->status, Json(refusal->text), refusal->allow_origin);
    answer_call(core, request, *window, std::move(std::get<IpcCall>(verdict).command));
}

} // namespace

void handle_asset_request(WebKitURISchemeRequest* request, gpointer data) {
    auto core = core_of(data);
    if (!core) return finish(request, kHttpNotFound, {}, "text/plain", {});
    serve_asset(*core, request);
}

void handle_ipc_request(WebKitURISchemeRequest* request, gpointer data) {
    auto core = core_of(data);
    if (!core) return finish(request, kHttpForbidden, {}, "text/plain", {});
    answer_ipc(*core, request);
}

} // namespace selka::shell::detail

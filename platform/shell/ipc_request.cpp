/*
 * Judges a request to the command bridge, then reads its argument body and writes its reply. The
 * checks run from caller to method to target, and the first that fails fixes the status.
 */
#include "platform/shell/ipc_request.hpp"
#include "platform/json_full.hpp"

#include "platform/url.hpp"

namespace selka::shell {
namespace {

IpcRefusal refuse(int status, std::string_view text, bool allow_origin) {
    return IpcRefusal{status, std::string(text), allow_origin};
}

} // namespace

bool is_app_page_uri(std::string_view uri, std::string_view app_origin) {
    return uri.size() > app_origin.size() && uri.starts_with(app_origin) && uri[app_origin.size()] == '/';
}

IpcVerdict judge_ipc_request(const IpcRequestFacts& facts, const IpcOrigins& origins) {
    // A caller that is not the app's own page learns nothing, not even the refusal.
    bool app_page =
        facts.origin && *facts.origin == origins.app && is_app_page_uri(facts.page_uri, origins.app);
    // Comes before the method check, so a foreign OPTIONS gets 403 and not a preflight answer.
    if (!app_page) return refuse(kHttpForbidden, kIpcForeignCaller, false);
    if (facts.method == "OPTIONS") return IpcPreflight{};
    if (facts.method != "POST") return refuse(kHttpMethodNotAllowed, kIpcMethodRefused, true);

    // ipc://localhost/<command>, without a query, a fragment or a further segment.
    if (!is_app_page_uri(facts.uri, origins.ipc)) return refuse(kHttpNotFound, kIpcUnknownTarget, true);
    std::string_view encoded = facts.uri.substr(origins.ipc.size() + 1);
    // Tested before decoding, so an encoded slash (%2F) is not taken for a separator here.
    if (encoded.empty() || encoded.find_first_of("/?#") != std::string_view::npos)
        return refuse(kHttpNotFound, kIpcUnknownTarget, true);
    auto command = percent_decode(encoded, StrayPercent::Refuse);
    if (!command) return refuse(kHttpNotFound, kIpcUnknownTarget, true);
    return IpcCall{std::move(*command)};
}

tl::expected<Json, std::string> read_ipc_arguments(std::string_view body) {
    // A body of exactly the limit is still accepted; a larger one is refused before any parsing.
    if (body.size() > kIpcBodyLimit) return tl::make_unexpected(std::string(kIpcBodyTooLarge));
    auto value = read_json(body);
    if (!value) return tl::make_unexpected("the argument object is not valid JSON: " + value.error().message);
    if (!value->is_object()) return tl::make_unexpected(std::string(kIpcArgumentsNotObject));
    return std::move(*value);
}

std::string command_not_found_text(std::string_view command) {
    return std::string("Command ").append(command).append(" not found");
}

std::string ipc_reply_body(const Json& value) {
    return write_sorted_compact(value);
}

} // namespace selka::shell

// Builds outgoing messages and compact texts for the Python cross-check. Reads one JSON
// array of requests on standard input and writes one JSON array of answers:
//   {"build": <builder input>}          -> {"mime", "frozen", "preview_sha256"} or {"error"}
//   {"compact": <type>, "value": <val>} -> {"text", "fingerprint" (account and context)}
// The values are read with the stored-value readers, so they may be given as objects.

#include <iostream>
#include <iterator>

#include "builder_input.hpp"
#include "outgoing/outgoing_mime.hpp"

namespace {

using namespace selka;
using namespace selka::outgoing;

// A refusal by build_outgoing_mime is a normal answer under "error", so the cross-check can
// compare refusals too. Only input that cannot be read makes this function fail, and that ends the
// program.
tl::expected<Json, std::string> answer_build(const Json& request) {
    const auto input = TRY(test::builder_input_from_json(request));
    // The operation id and the time come from the request and not from a generator or a clock, so
    // the same request can be built again with the same inputs.
    auto frozen = build_outgoing_mime(input.account, input.context, input.draft, input.blobs,
                                      kPrepareAttachmentLimits, input.operation_id, input.created_at);
    if (!frozen) return Json{{"error", frozen.error()}};
    std::string text;
    write_frozen_data_json(*frozen, text);
    return Json{{"mime", frozen->mime}, {"frozen", text}, {"preview_sha256", frozen->preview_sha256}};
}

// type picks a reader and its matching writer. The value goes through the struct, so the text no
// longer depends on the member order of the request.
tl::expected<Json, std::string> answer_compact(const std::string& type, const Json& value) {
    std::string text;
    Json answer = Json::object();
    if (type == "account") {
        const auto account = TRY(deserialize_account_data(value));
        write_account_data_json(account, text);
        answer["fingerprint"] = account_fingerprint(account);
    } else if (type == "context") {
        const auto context = TRY(deserialize_context_data(value));
        // Null reads as an absent context, which leaves nothing to write or to fingerprint.
        if (!context) return tl::make_unexpected(std::string("null context"));
        write_context_data_json(*context, text);
        answer["fingerprint"] = context_fingerprint(*context);
    } else if (type == "draft") {
        write_draft_input_json(TRY(deserialize_draft_input(value)), text);
    } else if (type == "preview") {
        write_preview_json(TRY(deserialize_preview(value)), text);
    } else if (type == "attachment") {
        write_attachment_preview_json(TRY(deserialize_attachment_preview(value)), text);
    } else if (type == "blob") {
        write_blob_data_json(TRY(deserialize_blob_data(value)), text);
    } else {
        return tl::make_unexpected("unknown type " + type);
    }
    answer["text"] = text;
    return answer;
}

} // namespace

int main() {
    // Reads to the end of standard input before parsing, so the caller has to close its end first.
    const std::string input{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
    auto requests = read_json(input);
    if (!requests || !requests->is_array()) {
        std::cerr << "expected a JSON array of requests\n";
        return 2;
    }
    // Answers keep the order of the requests and are written only after the last one. A bad
    // request thus gives exit status 2 and nothing on standard output.
    Json answers = Json::array();
    for (const Json& request : *requests) {
        // This error stands when neither key is found. build is looked up first, so it wins in a
        // request that holds both keys.
        tl::expected<Json, std::string> answer = tl::make_unexpected(std::string("unknown request"));
        if (const Json* build = find_member(request, "build"))
            answer = answer_build(*build);
        else if (const std::string* type = string_member(request, "compact"))
            answer = answer_compact(*type, member_or_null(request, "value"));
        if (!answer) {
            std::cerr << "bad request: " << answer.error() << "\n";
            return 2;
        }
        answers.push_back(std::move(*answer));
    }
    std::cout << write_sorted_compact(answers);
    return 0;
}

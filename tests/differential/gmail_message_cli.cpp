// Reads one provider message (full format, JSON) per line on stdin and writes, per line,
// one sorted compact JSON object:
//   {"message": <the parsed-message object> | {"error": <code>},
//    "attachments": [<attachment part>…] | {"error": <code>}}
// where an attachment part is {"part_path", "filename", "mime_type", "attachment_id",
// "inline_data" (both null when absent), "size"}. The message is parsed under its own
// "id". A line that is not JSON gives {"read_error": <reason>}.
//
//   python3 tests/differential/eml_to_full.py message.eml | gmail_message_cli

#include <iostream>
#include <string>

#include "mail/gmail_message.hpp"
#include "platform/json_full.hpp"

namespace {

using selka::Json;

Json optional_text(const std::optional<std::string>& text) {
    return text ? Json(*text) : Json(nullptr);
}

Json attachment_part_json(const selka::AttachmentPart& part) {
    return Json{{"part_path", part.part_path},
                {"filename", part.filename},
                {"mime_type", part.mime_type},
                {"attachment_id", optional_text(part.attachment_id)},
                {"inline_data", optional_text(part.inline_data)},
                {"size", part.declared_size}};
}

Json answer_for(const Json& message) {
    const std::string* id = selka::string_member(message, "id");
    auto parsed = selka::parse_gmail_message(message, id ? *id : std::string());
    Json answer{{"message", parsed ? *parsed : Json{{"error", parsed.error()}}}};
    auto parts = selka::collect_attachment_parts(message);
    if (!parts) {
        answer["attachments"] = Json{{"error", parts.error()}};
        return answer;
    }
    Json list = Json::array();
    for (const selka::AttachmentPart& part : *parts)
        list.push_back(attachment_part_json(part));
    answer["attachments"] = std::move(list);
    return answer;
}

} // namespace

int main() {
    std::ios::sync_with_stdio(false);
    std::string line;
    while (std::getline(std::cin, line)) {
        auto message = selka::read_json(line);
        if (!message) {
            std::cout << selka::write_sorted_compact(Json{{"read_error", message.error().message}}) << '\n';
            continue;
        }
        std::cout << selka::write_sorted_compact(answer_for(*message)) << '\n';
    }
    return 0;
}

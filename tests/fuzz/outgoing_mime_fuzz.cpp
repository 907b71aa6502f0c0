// The outgoing message builder over any inputs. The input is a JSON text of the builder's
// inputs ({"account", "context", "draft", "blobs", "operation_id", "created_at"}, read
// with the stored-value readers); inputs that do not read are skipped. Whatever they are:
// - two builds give the same bytes, and a refusal is one of the builder's codes;
// - a message has CR LF line ends only and no line over 998 bytes; a line that begins
//   with "--" is a delimiter of its own boundary, one opening the body, one per
//   attachment and the closing one; the Subject words decode to the subject; the base64
//   parts decode to the preview's body and the attached blobs' bytes;
// - the frozen message is written, read back, re-checked and written again to the same
//   bytes.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.hpp"
#include "outgoing/builder_input.hpp"
#include "outgoing/outgoing_mime.hpp"
#include "platform/base64.hpp"
#include "platform/json_full.hpp"

namespace {

using namespace selka::outgoing;
using selka::fuzz::printable;

const std::set<std::string, std::less<>> kCodes = {"INVALID_NATIVE_ACCOUNT",
                                                   "INVALID_OPERATION",
                                                   "INVALID_AUTHORED_CONTENT",
                                                   "INVALID_RECIPIENT",
                                                   "CONTEXT_REQUIRED_OR_UNEXPECTED",
                                                   "INVALID_NATIVE_CONTEXT",
                                                   "SOURCE_ACCOUNT_MISMATCH",
                                                   "REPLY_TARGET_MISMATCH",
                                                   "ATTACHMENT_LIMIT",
                                                   "INVALID_BLOB_REFERENCE",
                                                   "MISSING_NATIVE_BLOB",
                                                   "AMBIGUOUS_NATIVE_BLOB",
                                                   "INVALID_NATIVE_BLOB",
                                                   "ATTACHMENT_LIMIT_OR_SCOPE"};

constexpr std::size_t kMaxLineBytes = 998;

std::string frozen_text(const FrozenData& frozen) {
    std::string text;
    write_frozen_data_json(frozen, text);
    return text;
}

std::vector<std::string_view> split_lines(std::string_view mime) {
    FUZZ_CHECK(mime.ends_with("\r\n"), printable(mime.substr(mime.size() > 40 ? mime.size() - 40 : 0)));
    std::vector<std::string_view> lines;
    std::size_t from = 0;
    while (from < mime.size()) {
        const std::size_t end = mime.find("\r\n", from);
        const std::string_view line = mime.substr(from, end - from);
        FUZZ_CHECK(line.find('\r') == std::string_view::npos && line.find('\n') == std::string_view::npos,
                   printable(line));
        FUZZ_CHECK(line.size() <= kMaxLineBytes, printable(line.substr(0, 80)));
        lines.push_back(line);
        from = end + 2;
    }
    return lines;
}

std::string decode_subject(const std::vector<std::string_view>& lines) {
    auto at = std::find_if(lines.begin(), lines.end(),
                           [](std::string_view l) { return l.starts_with("Subject: "); });
    FUZZ_CHECK(at != lines.end(), "no Subject line");
    std::vector<std::string_view> words;
    std::string_view first = at->substr(9);
    if (!first.empty()) words.push_back(first);
    for (++at; at != lines.end() && at->starts_with(' '); ++at)
        words.push_back(at->substr(1));
    std::string subject;
    for (std::string_view word : words) {
        FUZZ_CHECK(word.starts_with("=?UTF-8?B?") && word.ends_with("?="), printable(word));
        auto bytes = selka::base64_decode(word.substr(10, word.size() - 12));
        FUZZ_CHECK(bytes.has_value(), printable(word));
        FUZZ_CHECK(!bytes->empty() && bytes->size() <= 42, printable(word));
        subject.append(bytes->begin(), bytes->end());
    }
    return subject;
}

// The decoded content of each base64 part, in order: the body first.
std::vector<std::string> decode_parts(const std::vector<std::string_view>& lines, const std::string& boundary,
                                      bool multipart) {
    std::vector<std::string> parts;
    std::string current;
    bool in_body = false;
    std::size_t index = 0;
    auto finish = [&] {
        auto bytes = selka::base64_decode(current);
        FUZZ_CHECK(bytes.has_value(), printable(current.substr(0, 80)));
        parts.emplace_back(bytes->begin(), bytes->end());
        current.clear();
        in_body = false;
    };
    for (; index < lines.size(); ++index) {
        const std::string_view line = lines[index];
        if (line.starts_with("--")) {
            FUZZ_CHECK(multipart && (line == "--" + boundary || line == "--" + boundary + "--"),
                       printable(line));
            if (in_body) finish();
            continue;
        }
        if (in_body) {
            FUZZ_CHECK(line.size() <= 76 && !line.empty(), printable(line));
            current += line;
            continue;
        }
        if (line.empty()) {
            // A blank line ends a part's headers; the top of a multipart message has no
            // body of its own.
            const bool top_of_multipart =
                multipart && parts.empty() &&
                std::none_of(lines.begin(), lines.begin() + static_cast<long>(index),
                             [](std::string_view l) { return l.starts_with("--"); });
            if (!top_of_multipart) in_body = true;
        }
    }
    if (in_body) finish();
    return parts;
}

void check_message(const FrozenData& frozen) {
    const std::vector<std::string_view> lines = split_lines(frozen.mime);
    FUZZ_CHECK(decode_subject(lines) == frozen.preview.subject, printable(frozen.preview.subject));
    const bool multipart = !frozen.blobs.empty();
    const std::string boundary = "selka_" + frozen.operation_id;
    const auto delimiters = static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [](std::string_view l) { return l.starts_with("--"); }));
    FUZZ_CHECK(delimiters == (multipart ? frozen.blobs.size() + 2 : 0), std::to_string(delimiters));
    const std::vector<std::string> parts = decode_parts(lines, boundary, multipart);
    FUZZ_CHECK(parts.size() == 1 + frozen.blobs.size() || (parts.empty() && frozen.preview.body.empty()),
               std::to_string(parts.size()));
    if (!parts.empty()) FUZZ_CHECK(parts[0] == frozen.preview.body, printable(parts[0]));
    for (std::size_t i = 0; i < frozen.blobs.size(); ++i) {
        const auto& bytes = frozen.blobs[i].bytes;
        FUZZ_CHECK(parts[i + 1] == std::string(bytes.begin(), bytes.end()), frozen.blobs[i].id);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto value = selka::read_json(text);
    if (!value) return 0;
    auto input = selka::test::builder_input_from_json(*value);
    if (!input) return 0;
    auto build = [&input] {
        return build_outgoing_mime(input->account, input->context, input->draft, input->blobs,
                                   kPrepareAttachmentLimits, input->operation_id, input->created_at);
    };
    const auto first = build();
    const auto second = build();
    FUZZ_CHECK(first.has_value() == second.has_value(), "the two builds disagree");
    if (!first) {
        FUZZ_CHECK(kCodes.contains(first.error()), printable(first.error()));
        FUZZ_CHECK(first.error() == second.error(), printable(second.error()));
        return 0;
    }
    const std::string written = frozen_text(*first);
    FUZZ_CHECK(written == frozen_text(*second), "two builds gave different bytes");
    check_message(*first);

    auto read = deserialize_frozen_data_text(written);
    FUZZ_CHECK(read.has_value(), read ? "" : printable(read.error()));
    auto rechecked = freeze_outgoing_message(*read);
    FUZZ_CHECK(rechecked.has_value(), rechecked ? "" : printable(rechecked.error()));
    FUZZ_CHECK(frozen_text(*read) == written, "written again to other bytes");
    return 0;
}

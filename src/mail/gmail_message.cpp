#include "mail/gmail_message.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <span>

#include "mail/gmail_address.hpp"
#include "mail/html_references.hpp"
#include "platform/base64.hpp"
#include "platform/json_full.hpp"
#include "platform/safe_file_name.hpp"
#include "platform/try.hpp"
#include "platform/utf8.hpp"

namespace selka {
namespace {

constexpr std::size_t kMostReferenceNameBytes = 16;
constexpr char32_t kLargestScalar = 0x10FFFF;
constexpr char32_t kFirstSurrogate = 0xD800;
constexpr char32_t kLastSurrogate = 0xDFFF;

tl::unexpected<std::string> fail(std::string_view code) {
    return tl::make_unexpected(std::string(code));
}

bool ascii_equal_ignore_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

// The member's text when it is a string, the empty text otherwise.
std::string_view string_or_empty(const Json& object, std::string_view key) {
    const std::string* text = string_member(object, key);
    return text ? std::string_view(*text) : std::string_view();
}

// The part's "headers" when they are an array; an empty array otherwise.
const Json& headers_of(const Json& part) {
    static const Json kNoHeaders = Json::array();
    const Json* headers = find_member(part, "headers");
    return headers && headers->is_array() ? *headers : kNoHeaders;
}

const Json& body_of(const Json& part) {
    return member_or_null(part, "body");
}

// True when the text before the first ";", trimmed, is "attachment" in any letter case.
bool is_attachment_disposition(std::string_view disposition) {
    const std::string_view first = disposition.substr(0, disposition.find(';'));
    return ascii_equal_ignore_case(trim_unicode_whitespace(first), "attachment");
}

// ---- Base64 ------------------------------------------------------------------------

// The URL-safe alphabet without padding, then with canonical padding.
tl::expected<std::vector<std::uint8_t>, Base64Error> decode_base64url_either(std::string_view text) {
    auto unpadded = base64url_decode(text, Base64Padding::None);
    if (unpadded) return unpadded;
    return base64url_decode(text, Base64Padding::Required);
}

// The standard alphabet in the same two canonical forms. A text holding "-" or "_" is
// not standard base64, so only one holding neither is mapped onto the URL-safe
// alphabet, whose canonical decoders then judge it.
tl::expected<std::vector<std::uint8_t>, Base64Error> decode_base64_standard_either(std::string_view text) {
    if (text.find_first_of("-_") != std::string_view::npos)
        return tl::make_unexpected(Base64Error{"not standard"});
    std::string mapped(text);
    for (char& c : mapped) {
        if (c == '+') c = '-';
        if (c == '/') c = '_';
    }
    return decode_base64url_either(mapped);
}

// ---- Text parts ----------------------------------------------------------------------

// The charset parameter of a Content-Type value, lower-cased and unquoted; nothing when
// the value names none.
std::optional<std::string> charset_parameter(std::string_view content_type) {
    std::size_t from = 0;
    while (from <= content_type.size()) {
        const std::size_t end = std::min(content_type.find(';', from), content_type.size());
        const std::string_view segment = trim_unicode_whitespace(content_type.substr(from, end - from));
        from = end + 1;
        const std::size_t equals = segment.find('=');
        if (equals == std::string_view::npos) continue;
        if (!ascii_equal_ignore_case(segment.substr(0, equals), "charset")) continue;
        std::string_view value = trim_unicode_whitespace(segment.substr(equals + 1));
        while (!value.empty() && value.front() == '"')
            value.remove_prefix(1);
        while (!value.empty() && value.back() == '"')
            value.remove_suffix(1);
        return ascii_lower(value);
    }
    return std::nullopt;
}

bool is_accepted_charset(std::string_view charset) {
    static constexpr std::array<std::string_view, 4> kAccepted = {"utf-8", "utf8", "us-ascii", "ascii"};
    for (std::string_view accepted : kAccepted)
        if (charset == accepted) return true;
    return false;
}

// The text of a text/plain or text/html part, decoded and checked.
tl::expected<std::string, std::string> decode_text_part(const Json& part) {
    const std::string content_type = TRY(single_header_value(headers_of(part), "Content-Type"));
    if (const auto charset = charset_parameter(content_type); charset && !is_accepted_charset(*charset))
        return fail(kGmailBodyUnsupported);

    const Json& body = body_of(part);
    const std::string* data = string_member(body, "data");
    if (!data) {
        // The provider leaves "data" out of an empty body, and a message may have an
        // empty body: such a part reads as the empty text. A part whose bytes are kept
        // elsewhere (an attachment id, a size above zero) is still refused.
        const bool empty_body = find_member(body, "attachmentId") == nullptr &&
                                non_negative_integer(member_or_null(body, "size")) == std::uint64_t{0};
        if (empty_body) return std::string();
        return fail(kGmailBodyUnsupported);
    }
    if (data->size() > kMostTextPartBase64Bytes) return fail(kGmailBodyTooLarge);
    auto bytes = decode_base64url_either(*data);
    if (!bytes) return fail(kGmailBodyUnsupported);
    if (bytes->size() > kMostBodyTextBytes) return fail(kGmailBodyTooLarge);
    const auto size = non_negative_integer(member_or_null(body, "size"));
    if (!size || *size != bytes->size()) return fail(kGmailBodyUnsupported);

    std::string text(bytes->begin(), bytes->end());
    if (!check_body_text(text)) return fail(kGmailBodyUnsupported);
    return text;
}

// ---- Multipart merging -----------------------------------------------------------------

bool is_refused_body_type(std::string_view type) {
    return type == "multipart/encrypted" || type == "application/pkcs7-mime" ||
           type == "application/x-pkcs7-mime" || type == "application/pgp-encrypted" ||
           type.starts_with("message/");
}

// The texts of a multipart part as its children are merged. Byte totals are counted
// for every text, but once a list has passed the bound its texts are no longer kept:
// the part will be refused as too large unless that list is dropped, so what it held
// can never be shown, while a later child's refusal must still be found first.
class MergedTexts {
public:
    void add_plain(std::vector<std::string>&& texts) {
        add(plain_, plain_count_, plain_bytes_, std::move(texts));
    }
    void add_html(std::vector<std::string>&& texts) {
        add(html_, html_count_, html_bytes_, std::move(texts));
    }
    bool has_plain() const { return plain_count_ > 0; }

    void drop_html() {
        html_.clear();
        html_count_ = 0;
        html_bytes_ = 0;
    }

    tl::expected<BodyTexts, std::string> finish() && {
        if (plain_bytes_ + html_bytes_ > kMostBodyTextBytes) return fail(kGmailBodyTooLarge);
        return BodyTexts{std::move(plain_), std::move(html_)};
    }

private:
    static void add(std::vector<std::string>& list, std::size_t& count, std::size_t& bytes,
                    std::vector<std::string>&& texts) {
        for (std::string& text : texts) {
            ++count;
            bytes += text.size();
            if (bytes <= kMostBodyTextBytes) list.push_back(std::move(text));
        }
    }

    std::vector<std::string> plain_;
    std::vector<std::string> html_;
    std::size_t plain_count_ = 0;
    std::size_t html_count_ = 0;
    std::size_t plain_bytes_ = 0;
    std::size_t html_bytes_ = 0;
};

tl::expected<BodyTexts, std::string> walk_multipart(const Json& part, std::string_view type,
                                                    std::size_t depth, std::size_t& counter) {
    const Json* children = find_member(part, "parts");
    if (!children || !children->is_array()) return fail(kGmailBodyUnsupported);
    const bool alternative = type == "multipart/alternative";
    MergedTexts merged;
    for (const Json& child : *children) {
        BodyTexts texts = TRY(walk_mime_parts(child, depth + 1, counter));
        if (alternative) {
            merged.add_plain(std::move(texts.plain));
            merged.add_html(std::move(texts.html));
        } else if (!texts.plain.empty()) {
            merged.add_plain(std::move(texts.plain));
        } else {
            merged.add_plain(std::move(texts.html));
        }
    }
    if (alternative && merged.has_plain()) merged.drop_html();
    return std::move(merged).finish();
}

// ---- HTML to text -------------------------------------------------------------------------

bool is_block_tag(std::string_view name) {
    static constexpr std::array<std::string_view, 10> kBlocks = {"p",  "br", "li",  "tr",  "h1",
                                                                 "h2", "h3", "div", "pre", "blockquote"};
    for (std::string_view block : kBlocks)
        if (name == block) return true;
    return false;
}

// Elements whose content is dropped up to their closing tag, wherever they stand.
bool is_skipped_element(std::string_view name) {
    return name == "style" || name == "script" || name == "template";
}

bool is_one_of(std::string_view name, std::span<const std::string_view> names) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// The elements a head may hold. Any other element, or text that is not white space, ends
// a head whose closing tag was left out (HTML lets it be omitted), as HTML ends it. A
// "noscript" is not among them: a reader that runs no script shows its content, so in a
// head it ends the head as it does there.
bool may_stand_in_head(std::string_view name) {
    static constexpr std::array<std::string_view, 10> kHeadElements = {
        "base", "basefont", "bgsound", "link", "meta", "noframes", "script", "style", "template", "title"};
    return is_one_of(name, kHeadElements);
}

// Of the head's elements, those with content (dropped up to their closing tag with the
// rest of the head); the others are empty.
bool has_head_content(std::string_view name) {
    static constexpr std::array<std::string_view, 5> kWithContent = {"noframes", "script", "style",
                                                                     "template", "title"};
    return is_one_of(name, kWithContent);
}

struct Tag {
    bool closing = false;
    std::string name;
};

// The tag whose text lies between "<" and ">": trimmed, lower-cased; closing when it
// begins with "/"; named by what follows the leading "/" characters up to the first
// white space or "/".
Tag read_tag(std::string_view inner) {
    const std::string text = ascii_lower(trim_unicode_whitespace(inner));
    Tag tag;
    std::size_t pos = 0;
    if (!text.empty() && text.front() == '/') tag.closing = true;
    while (pos < text.size() && text[pos] == '/')
        ++pos;
    const std::size_t start = pos;
    while (pos < text.size()) {
        if (text[pos] == '/') break;
        std::size_t next = pos;
        const auto scalar = utf8_decode_at(text, next);
        if (!scalar) {
            ++pos;
            continue;
        }
        if (is_white_space_scalar(*scalar)) break;
        pos = next;
    }
    tag.name = text.substr(start, pos - start);
    return tag;
}

// HTML's white space, the text a head may hold.
bool is_html_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// True when a tag met in a head whose closing tag was left out ends that head: a start
// tag of an element the head may not hold, or the closing tag of the body, of the whole
// page or of a break. A second "head" or "html" start tag, declarations ("<!DOCTYPE")
// and processing instructions ("<?xml") leave it open, and other closing tags are
// dropped, as HTML reads them there.
bool ends_head(const Tag& tag) {
    if (tag.name.empty() || tag.name.front() == '!' || tag.name.front() == '?') return false;
    if (tag.closing) return tag.name == "body" || tag.name == "html" || tag.name == "br";
    return tag.name != "head" && tag.name != "html" && !may_stand_in_head(tag.name);
}

// True when the "<" at `open` starts a tag (or a comment): only before an ASCII letter,
// "/", "!" or "?", as the web reads its pages. Any other "<" ("a < b", "<5 days", one
// that ends the text) is text, and reading it as a tag lost everything up to the next
// ">", or refused the whole body when none followed.
bool opens_tag(std::string_view html, std::size_t open) {
    if (open + 1 >= html.size()) return false;
    const char next = html[open + 1];
    return is_ascii_letter(next) || next == '/' || next == '!' || next == '?';
}

// Where the tag that starts at `open` (a "<") ends: the next ">" outside quoted
// stretches, or npos.
std::size_t tag_end(std::string_view html, std::size_t open) {
    char quote = 0;
    for (std::size_t pos = open + 1; pos < html.size(); ++pos) {
        const char c = html[pos];
        if (quote != 0) {
            if (c == quote) quote = 0;
        } else if (c == '\'' || c == '"') {
            quote = c;
        } else if (c == '>') {
            return pos;
        }
    }
    return std::string_view::npos;
}

// Digits as an unsigned 32-bit number, an optional leading "+" admitted.
std::optional<std::uint32_t> parse_u32(std::string_view digits, int base) {
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    std::uint32_t value = 0;
    const char* end = digits.data() + digits.size();
    const auto [ptr, error] = std::from_chars(digits.data(), end, value, base);
    if (error != std::errc() || ptr != end) return std::nullopt;
    return value;
}

// The character a numeric reference (the text between "&#" and ";") stands for, or
// nothing.
std::optional<char32_t> numeric_reference_character(std::string_view name) {
    int base = 10;
    if (!name.empty() && (name.front() == 'x' || name.front() == 'X')) {
        base = 16;
        name.remove_prefix(1);
    }
    const auto number = parse_u32(name, base);
    if (!number || *number > kLargestScalar || (*number >= kFirstSurrogate && *number <= kLastSurrogate))
        return std::nullopt;
    return static_cast<char32_t>(*number);
}

// The named reference that `text` (what follows an "&") begins with: the longest name of
// HTML's table that it begins with, as HTML reads a reference in text, so "&copy 2026"
// and "&notit;" read their legacy names "copy" and "not" (which need no ";"), while
// "&notin;" is the longer name "notin;". Names compare in letter case.
const NamedReference* longest_named_reference(std::string_view text) {
    const std::span<const NamedReference> table = named_references();
    const auto by_name = [](const NamedReference& entry, std::string_view name) { return entry.name < name; };
    const NamedReference* found = nullptr;
    auto first = table.begin();
    // Each longer prefix sorts at or after the shorter one, so the search narrows; it
    // ends where no name begins with the prefix, at the table's longest name at most.
    for (std::size_t length = 1; length <= text.size(); ++length) {
        const std::string_view prefix = text.substr(0, length);
        first = std::lower_bound(first, table.end(), prefix, by_name);
        if (first == table.end() || !first->name.starts_with(prefix)) break;
        if (first->name == prefix) found = &*first;
    }
    return found;
}

struct DecodedReference {
    std::string text;
    std::size_t length = 0; // the bytes read after the "&"
};

// The character reference that `text` (what follows an "&") begins with, or nothing.
// A numeric one needs its ";" within reach; a named one is read from HTML's table, but
// "nbsp" gives a plain space, as the body text has always shown it.
std::optional<DecodedReference> read_character_reference(std::string_view text) {
    if (text.starts_with('#')) {
        const std::size_t semicolon = text.substr(0, kMostReferenceNameBytes + 1).find(';');
        if (semicolon == std::string_view::npos) return std::nullopt;
        const auto character = numeric_reference_character(text.substr(1, semicolon - 1));
        if (!character) return std::nullopt;
        DecodedReference decoded;
        append_utf8(decoded.text, *character);
        decoded.length = semicolon + 1;
        return decoded;
    }
    const NamedReference* named = longest_named_reference(text);
    if (!named) return std::nullopt;
    const bool nbsp = named->name == "nbsp" || named->name == "nbsp;";
    return DecodedReference{nbsp ? std::string(" ") : std::string(named->text), named->name.size()};
}

// The names a file may not take whatever its extension: the text before the first "."
// with trailing white space removed, in any ASCII letter case. Stricter than the
// platform's `is_reserved_device_name`, which removes only spaces: "aux\u3000.txt" is
// refused here.
bool is_reserved_device_stem(std::string_view stem) {
    static constexpr std::array<std::string_view, 7> kDevices = {"CON",    "PRN",     "AUX",   "NUL",
                                                                 "CONIN$", "CONOUT$", "CLOCK$"};
    static constexpr std::array<std::string_view, 12> kNumberedDigits = {
        "1", "2", "3", "4", "5", "6", "7", "8", "9", "\u00B9", "\u00B2", "\u00B3"};
    // Trimming views its input, so where the trimmed text ends is where the stem's
    // trailing white space begins.
    const std::string_view trimmed = trim_unicode_whitespace(stem);
    stem = trimmed.empty()
               ? trimmed
               : stem.substr(0, static_cast<std::size_t>(trimmed.data() - stem.data()) + trimmed.size());
    std::string upper(stem);
    for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    for (std::string_view device : kDevices)
        if (upper == device) return true;
    for (std::string_view prefix : {std::string_view("COM"), std::string_view("LPT")}) {
        if (!upper.starts_with(prefix)) continue;
        const std::string_view digit = std::string_view(upper).substr(prefix.size());
        for (std::string_view numbered : kNumberedDigits)
            if (digit == numbered) return true;
    }
    return false;
}

// A mailbox value as its structure reads. In `shape` every byte inside a quoted string
// (between its quotation marks, a backslash taking the byte after it along) is "_", so a
// display name's "," ";" "<" or ">" can neither separate mailboxes nor open an address;
// in `text` the value stands as it is. In both, every comment (between parentheses, which
// nest, a backslash escaping there too) is blanked to spaces, since a comment is no part
// of an address. Every byte keeps its place. Nothing when a quoted string or a comment is
// never closed, or a ")" closes none.
struct MailboxShape {
    std::string shape;
    std::string text;
};

std::optional<MailboxShape> read_mailbox_shape(std::string_view value) {
    MailboxShape read{std::string(value), std::string(value)};
    const auto blank = [&read](std::size_t at) { read.shape[at] = read.text[at] = ' '; };
    bool quoted = false;
    std::size_t comments = 0; // how deep inside comments
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (comments > 0) {
            blank(i);
            if (c == '\\' && i + 1 < value.size()) {
                blank(++i);
            } else if (c == '(') {
                ++comments;
            } else if (c == ')') {
                --comments;
            }
        } else if (quoted) {
            if (c == '"') {
                quoted = false;
                continue;
            }
            read.shape[i] = '_';
            if (c == '\\' && i + 1 < value.size()) read.shape[++i] = '_';
        } else if (c == '"') {
            quoted = true;
        } else if (c == '(') {
            comments = 1;
            blank(i);
        } else if (c == ')') {
            return std::nullopt;
        }
    }
    if (quoted || comments > 0) return std::nullopt;
    return read;
}

} // namespace

bool is_gmail_id_text(std::string_view text, std::size_t most_bytes) {
    if (text.empty() || text.size() > most_bytes) return false;
    for (char c : text)
        if (!is_ascii_letter_or_digit(c) && c != '_' && c != '-') return false;
    return true;
}

bool name_equals_ignore_case(const Json& value, std::string_view name) {
    if (!value.is_object()) return false;
    const std::string* held = string_member(value, "name");
    return held && ascii_equal_ignore_case(*held, name);
}

std::vector<const Json*> headers_named(const Json& headers, std::string_view name) {
    std::vector<const Json*> found;
    if (!headers.is_array()) return found;
    for (const Json& header : headers)
        if (name_equals_ignore_case(header, name)) found.push_back(&header);
    return found;
}

tl::expected<std::string, std::string> single_header_value(const Json& headers, std::string_view name) {
    const std::vector<const Json*> found = headers_named(headers, name);
    if (found.empty()) return std::string();
    if (found.size() > 1) return fail(kGmailBodyUnsupported);
    const std::string* value = string_member(*found.front(), "value");
    if (!value || value->size() > kMostHeaderValueBytes) return fail(kGmailBodyUnsupported);
    std::string unfolded = header_tabs_as_spaces(*value);
    if (has_control_char(unfolded)) return fail(kGmailBodyUnsupported);
    return unfolded;
}

std::string header_tabs_as_spaces(std::string_view value) {
    std::string text(value);
    std::replace(text.begin(), text.end(), '\t', ' ');
    return text;
}

bool check_body_text(std::string_view text) {
    if (text.size() > kMostBodyTextBytes) return false;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto scalar = utf8_decode_at(text, pos);
        if (!scalar) return false;
        const bool line_control = *scalar == U'\t' || *scalar == U'\n' || *scalar == U'\r';
        if (is_control_scalar(*scalar) && !line_control) return false;
    }
    return true;
}

bool is_mime_token(std::string_view text) {
    static constexpr std::string_view kSymbols = "!#$&^_.+-";
    if (text.empty()) return false;
    for (char c : text)
        if (!is_ascii_letter_or_digit(c) && kSymbols.find(c) == std::string_view::npos) return false;
    return true;
}

std::optional<std::string> extract_mailbox_address(std::string_view value) {
    value = trim_unicode_whitespace(value);
    if (value.find_first_of("\n\r") != std::string_view::npos) return std::nullopt;
    // The structure is read outside quoted strings and comments: "Doe, John" is one name,
    // not a list, and "ann@example.com (Ann, at work)" one address.
    const auto read = read_mailbox_shape(value);
    if (!read) return std::nullopt;
    const std::string_view shape = trim_unicode_whitespace(read->shape);
    const std::string_view text =
        std::string_view(read->text)
            .substr(static_cast<std::size_t>(shape.data() - read->shape.data()), shape.size());
    if (shape.find_first_of(",;") != std::string_view::npos) return std::nullopt;
    std::string_view candidate = text;
    if (const std::size_t open = shape.find('<'); open != std::string_view::npos) {
        if (shape.substr(0, open).find('>') != std::string_view::npos) return std::nullopt;
        if (open + 1 == shape.size() || shape.back() != '>') return std::nullopt;
        if (shape.substr(open + 1, shape.size() - open - 2).find_first_of("<>") != std::string_view::npos)
            return std::nullopt;
        candidate = text.substr(open + 1, text.size() - open - 2);
    } else if (shape.find('>') != std::string_view::npos) {
        return std::nullopt;
    }
    auto address = normalize_gmail_address(candidate);
    if (!address) return std::nullopt;
    return std::move(*address);
}

std::optional<std::string> reply_address(std::string_view from, std::string_view reply_to) {
    if (!trim_unicode_whitespace(reply_to).empty()) return extract_mailbox_address(reply_to);
    return extract_mailbox_address(from);
}

bool is_well_formed_message_id(std::string_view value) {
    if (value.empty() || value.size() > kMostMessageIdBytes) return false;
    if (value.size() < 2 || value.front() != '<' || value.back() != '>') return false;
    for (char c : value.substr(1, value.size() - 2)) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x21 || byte > 0x7E || c == '<' || c == '>') return false;
    }
    return value.find('@') != std::string_view::npos;
}

tl::expected<std::string, std::string> html_to_text(std::string_view html) {
    std::string out;
    std::string skip;
    bool in_head = false; // inside a head that no closing tag or other content ended yet
    std::size_t pos = 0;
    const auto append = [&out](std::string_view text) -> tl::expected<void, std::string> {
        out.append(text);
        if (out.size() > kMostBodyTextBytes) return fail(kGmailBodyTooLarge);
        return {};
    };
    while (pos < html.size()) {
        const char c = html[pos];
        if (c == '<' && html.substr(pos).starts_with("<!--")) {
            const std::size_t close = html.find("-->", pos + 4);
            if (close == std::string_view::npos) return fail(kGmailBodyUnsupported);
            pos = close + 3;
            continue;
        }
        if (c == '<' && opens_tag(html, pos)) {
            const std::size_t end = tag_end(html, pos);
            if (end == std::string_view::npos) return fail(kGmailBodyUnsupported);
            const Tag tag = read_tag(html.substr(pos + 1, end - pos - 1));
            pos = end + 1;
            if (!skip.empty()) {
                if (tag.closing && tag.name == skip) skip.clear();
                continue;
            }
            if (in_head) {
                if (tag.closing && tag.name == "head") {
                    in_head = false;
                    continue;
                }
                if (!ends_head(tag)) {
                    if (!tag.closing && has_head_content(tag.name)) skip = tag.name;
                    continue;
                }
                in_head = false; // and the tag is read as the body's
            }
            if (is_block_tag(tag.name)) {
                if (out.empty() || out.back() != '\n') TRY(append("\n"));
            } else if (!tag.closing && tag.name == "head") {
                in_head = true;
            } else if (!tag.closing && is_skipped_element(tag.name)) {
                skip = tag.name;
            }
            continue;
        }
        if (!skip.empty()) {
            ++pos;
            continue;
        }
        if (in_head) {
            if (is_html_space(c)) {
                ++pos;
                continue;
            }
            in_head = false; // text ends the head and is the body's
        }
        if (c == '&') {
            if (const auto reference = read_character_reference(html.substr(pos + 1))) {
                TRY(append(reference->text));
                pos += 1 + reference->length;
                continue;
            }
        }
        TRY(append(std::string_view(&html[pos], 1)));
        ++pos;
    }
    if (!skip.empty()) return fail(kGmailBodyUnsupported);
    return std::string(trim_unicode_whitespace(out));
}

tl::expected<BodyTexts, std::string> walk_mime_parts(const Json& part, std::size_t depth,
                                                     std::size_t& counter) {
    ++counter;
    if (depth > kMostPartDepth || counter > kMostPartsWalked) return fail(kGmailBodyUnsupported);
    const std::string* mime_type = string_member(part, "mimeType");
    if (!mime_type) return fail(kGmailBodyUnsupported);
    const std::string type = ascii_lower(*mime_type);
    const bool has_filename = !string_or_empty(part, "filename").empty();
    const Json& headers = headers_of(part);

    const std::string disposition = TRY(single_header_value(headers, "Content-Disposition"));
    if (is_attachment_disposition(disposition)) return BodyTexts{};
    // A named message/* part (a forwarded message named by its type's "name" or sent
    // "inline" with a file name) is an attachment with an id, as any named part is, and
    // no body text; refusing it refused the whole message. An unnamed one still does.
    if (has_filename && type.starts_with("message/")) return BodyTexts{};
    if (is_refused_body_type(type)) return fail(kGmailBodyUnsupported);
    if (has_filename) return BodyTexts{};
    if (type.starts_with("multipart/")) return walk_multipart(part, type, depth, counter);
    if (type == "text/plain") return BodyTexts{{TRY(decode_text_part(part))}, {}};
    if (type == "text/html") {
        const std::string html = TRY(decode_text_part(part));
        return BodyTexts{{}, {TRY(html_to_text(html))}};
    }
    if (type.starts_with("text/")) return fail(kGmailBodyUnsupported);
    return BodyTexts{};
}

tl::expected<Json, std::string> parse_gmail_message(const Json& message, std::string_view message_id) {
    const std::string* id = string_member(message, "id");
    if (!id || *id != message_id) return fail(kGmailBodyUnsupported);
    const std::string* thread_id = string_member(message, "threadId");
    if (!thread_id || !is_gmail_id_text(*thread_id, kMostThreadIdBytes)) return fail(kGmailBodyUnsupported);
    const Json& payload = member_or_null(message, "payload");
    const Json* headers = find_member(payload, "headers");
    if (!headers || !headers->is_array()) return fail(kGmailBodyUnsupported);

    const std::string from = TRY(single_header_value(*headers, "From"));
    const std::string subject = TRY(single_header_value(*headers, "Subject"));
    const std::string date = TRY(single_header_value(*headers, "Date"));
    const auto subject_scalars = utf8_scalar_count(subject);
    if (from.size() > kMostFromBytes || !subject_scalars || *subject_scalars > kMostSubjectScalars ||
        date.size() > kMostDateBytes)
        return fail(kGmailBodyUnsupported);

    std::string recipient;
    if (const auto reply_to = single_header_value(*headers, "Reply-To"))
        recipient = reply_address(from, *reply_to).value_or(std::string());
    const std::string message_id_header = single_header_value(*headers, "Message-ID").value_or(std::string());
    const std::string references = single_header_value(*headers, "References").value_or(std::string());
    // Reply is offered only where the reply can name the message it answers.
    const bool reply_eligible = is_well_formed_message_id(message_id_header) &&
                                is_answerable_message_id(message_id_header) && !recipient.empty();

    std::size_t counter = 0;
    BodyTexts texts = TRY(walk_mime_parts(payload, 0, counter));
    const std::vector<std::string>& chosen = texts.plain.empty() ? texts.html : texts.plain;
    if (chosen.empty()) {
        const std::vector<AttachmentPart> parts = TRY(collect_attachment_parts(message));
        if (parts.empty()) return fail(kGmailBodyUnsupported);
    }
    std::size_t joined_bytes = chosen.empty() ? 0 : chosen.size() - 1;
    for (const std::string& text : chosen)
        joined_bytes += text.size();
    if (joined_bytes > kMostBodyTextBytes) return fail(kGmailBodyTooLarge);
    std::string text;
    text.reserve(joined_bytes);
    for (std::size_t i = 0; i < chosen.size(); ++i) {
        if (i > 0) text.push_back('\n');
        text.append(chosen[i]);
    }
    if (!check_body_text(text)) return fail(kGmailBodyUnsupported);

    return Json{{"provider_message_id", *id},
                {"thread_id", *thread_id},
                {"sender", from},
                {"subject", subject},
                {"received_at", date},
                {"text", std::move(text)},
                {"recipient", std::move(recipient)},
                {"reply_eligible", reply_eligible},
                {"message_id_header", message_id_header},
                {"references", references},
                {"content_kind", kGmailFullText},
                {"body_available", true}};
}

tl::expected<void, std::string> walk_attachment_parts(const Json& part, const std::string& path,
                                                      std::size_t depth, std::size_t& counter,
                                                      std::vector<AttachmentPart>& list) {
    ++counter;
    if (depth > kMostPartDepth || counter > kMostPartsWalked || list.size() > kMostAttachmentParts)
        return fail(kGmailBodyUnsupported);
    const std::string* mime_type = string_member(part, "mimeType");
    if (!mime_type) return fail(kGmailBodyUnsupported);
    const std::string type = ascii_lower(*mime_type);
    const std::string_view filename = string_or_empty(part, "filename");
    const std::string disposition = TRY(single_header_value(headers_of(part), "Content-Disposition"));
    const bool attachment = is_attachment_disposition(disposition);

    const bool container_type =
        type.starts_with("multipart/") || type.starts_with("text/") || type.starts_with("message/");
    if (container_type && filename.empty() && !attachment) {
        const Json* children = find_member(part, "parts");
        if (!children || !children->is_array()) return {};
        for (std::size_t i = 0; i < children->size(); ++i)
            TRY(walk_attachment_parts((*children)[i], path + "." + std::to_string(i), depth + 1, counter,
                                      list));
        return {};
    }

    if (!sanitize_attachment_filename(filename)) return fail(kAttachmentNameHeld);
    const std::size_t slash = type.find('/');
    if (type.size() > kMostMimeTypeBytes || slash == std::string::npos ||
        !is_mime_token(std::string_view(type).substr(0, slash)) ||
        !is_mime_token(std::string_view(type).substr(slash + 1)))
        return fail(kAttachmentMimeHeld);
    const Json& body = body_of(part);
    const auto size = non_negative_integer(member_or_null(body, "size"));
    if (!size || *size > kMostDeclaredAttachmentBytes) return fail(kAttachmentSizeChanged);

    std::optional<std::string> attachment_id;
    if (const Json* id = find_member(body, "attachmentId")) {
        if (!id->is_string() || !is_gmail_id_text(id->get_ref<const std::string&>(), kMostAttachmentIdBytes))
            return fail(kAttachmentHeld);
        attachment_id = id->get<std::string>();
    }
    std::optional<std::string> inline_data;
    if (const std::string* data = string_member(body, "data")) inline_data = *data;
    if (attachment_id && inline_data && !inline_data->empty()) return fail(kAttachmentHeld);
    if (!attachment_id && !inline_data) {
        // The provider leaves "data" out of an empty body, as it does for an empty text
        // part: an attachment of 0 bytes is held as the empty inline text, which decodes
        // to its size. Refusing it withheld every other attachment of the message with it.
        if (*size != 0) return fail(kAttachmentHeld);
        inline_data = std::string();
    } else if (!attachment_id) {
        TRY(decode_attachment_body(*inline_data, *size));
    }

    list.push_back(AttachmentPart{path,
                                  filename.empty() ? std::string(kUnnamedAttachment) : std::string(filename),
                                  type, std::move(attachment_id), std::move(inline_data), *size});
    return {};
}

tl::expected<std::vector<AttachmentPart>, std::string> collect_attachment_parts(const Json& message) {
    std::vector<AttachmentPart> list;
    std::size_t counter = 0;
    TRY(walk_attachment_parts(member_or_null(message, "payload"), "0", 0, counter, list));
    if (list.size() > kMostAttachmentParts) return fail(kGmailBodyUnsupported);
    return list;
}

// The platform's rule bounds a name in scalars, of four bytes at most each.
static_assert(kMostFilenameScalars == kMostSafeFileNameScalars);
static_assert(kMostFilenameBytes == 4 * kMostFilenameScalars);

bool sanitize_attachment_filename(std::string_view name) {
    // A part without a name is shown as kUnnamedAttachment.
    if (name.empty()) return true;
    // The platform's portable-name rule, with a device name refused behind any trailing
    // white space before the first ".", not only behind spaces.
    return is_safe_file_name(name) && !is_reserved_device_stem(name.substr(0, name.find('.')));
}

tl::expected<std::vector<std::uint8_t>, std::string> decode_attachment_body(std::string_view text,
                                                                            std::uint64_t declared_size) {
    if (declared_size > kMostDecodedAttachmentBytes || text.size() > kMostAttachmentBase64Bytes)
        return fail(kAttachmentTooLarge);
    auto bytes = decode_base64url_either(text);
    if (!bytes && text.find_first_of("+/") != std::string_view::npos)
        bytes = decode_base64_standard_either(text);
    if (!bytes) return fail(kAttachmentHeld);
    if (bytes->size() != declared_size) return fail(kAttachmentSizeChanged);
    return std::move(*bytes);
}

} // namespace selka

#include "platform/json.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/json_full.hpp"
#include "platform/utf8.hpp"

namespace selka {
namespace {

// Builds the value through the parser's event interface, so that duplicate member
// names and nesting depth can be judged while reading (the parser's own tree
// builder silently keeps the last duplicate and has no depth limit).
class StrictBuilder {
public:
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    explicit StrictBuilder(const JsonReadOptions& options) : options_(options) {}

    bool null() { return add(Json(nullptr)); }
    bool boolean(bool value) { return add(Json(value)); }
    bool number_integer(number_integer_t value) {
        // A non-negative integer is one kind however the parser delivered it.
        if (value >= 0) return add(Json(static_cast<number_unsigned_t>(value)));
        return add(Json(value));
    }
    bool number_unsigned(number_unsigned_t value) { return add(Json(value)); }
    bool number_float(number_float_t value, const string_t& text) {
        if (!std::isfinite(value))
            return fail(JsonErrorKind::NumberOutOfRange, fmt::format("number out of range: {}", text));
        return add(Json(value));
    }
    bool string(string_t& value) { return add(Json(std::move(value))); }
    bool binary(binary_t&) { return fail(JsonErrorKind::Syntax, "binary values are not JSON"); }

    bool start_object(std::size_t) { return open(Json::object()); }
    bool start_array(std::size_t) { return open(Json::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(string_t& name) {
        Json& object = *stack_.back();
        if (object.contains(name)) {
            if (options_.duplicates == DuplicateKeys::Refuse) {
                error_ =
                    JsonError{JsonErrorKind::DuplicateKey, fmt::format("duplicate member: {}", name), name};
                return false;
            }
            object.erase(name);
        }
        pending_key_ = std::move(name);
        return true;
    }

    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
        std::string message = ex.what();
        // Drop the library's "[json.exception.parse_error.101] " tag: callers show the rest.
        if (auto end = message.find("] ");
            message.starts_with("[json.exception.") && end != std::string::npos)
            message.erase(0, end + 2);
        // The library counts positions from 1; offsets name the byte from 0.
        message += fmt::format(" (at byte offset {})", position > 0 ? position - 1 : 0);
        // 406 is the library's "number overflow" (a literal beyond a double's range).
        constexpr int kNumberOverflow = 406;
        return fail(ex.id == kNumberOverflow ? JsonErrorKind::NumberOutOfRange : JsonErrorKind::Syntax,
                    std::move(message));
    }

    Json take_root() { return std::move(root_); }
    std::optional<JsonError> take_error() { return std::move(error_); }

private:
    Json* place(Json&& value) {
        if (stack_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        Json& parent = *stack_.back();
        if (parent.is_array()) {
            parent.push_back(std::move(value));
            return &parent.back();
        }
        Json& slot = parent[pending_key_];
        slot = std::move(value);
        return &slot;
    }

    bool add(Json&& value) {
        place(std::move(value));
        return true;
    }

    bool open(Json&& container) {
        if (stack_.size() + 1 > options_.max_depth)
            return fail(JsonErrorKind::TooDeep,
                        fmt::format("nesting deeper than {} levels", options_.max_depth));
        // The parent cannot grow while this child is open, so the pointer stays valid.
        stack_.push_back(place(std::move(container)));
        return true;
    }

    bool close() {
        stack_.pop_back();
        return true;
    }

    bool fail(JsonErrorKind kind, std::string message) {
        if (!error_) error_ = JsonError{kind, std::move(message), {}};
        return false;
    }

    const JsonReadOptions& options_;
    Json root_;
    std::vector<Json*> stack_;
    std::string pending_key_;
    std::optional<JsonError> error_;
};

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The parser takes a NUL byte for the end of its input, so "1\0x" would read as 1 and
// the bytes after it would never be judged. No JSON text holds a raw NUL (inside a
// string it must be escaped), so one anywhere is refused before parsing.
std::optional<JsonError> find_nul_byte(std::string_view text) {
    auto at = text.find('\0');
    if (at == std::string_view::npos) return std::nullopt;
    return JsonError{JsonErrorKind::Syntax, fmt::format("unexpected NUL byte at byte offset {}", at), {}};
}

std::string dump(const Json& value, int indent) {
    // Values read by read_json hold valid UTF-8 only; a value built in code with broken
    // bytes is written with replacement characters rather than failing a digest.
    return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

// The sorted compact text written straight into a sink in large chunks, with no copy of
// any object or string on the way: the library's own writer builds the whole text, and
// a digest only needs its bytes once. The bytes are exactly the library's (the tests
// hold both to the same vectors); anything rare or irregular (broken UTF-8, a binary
// value) is handed to the library's writer for that one value.
class CompactWriter {
public:
    explicit CompactWriter(const JsonChunkSink& sink) : sink_(sink) {}
    ~CompactWriter() = default;
    CompactWriter(const CompactWriter&) = delete;
    CompactWriter& operator=(const CompactWriter&) = delete;

    void value(const Json& v) {
        switch (v.type()) {
        case Json::value_t::null:
            return put("null");
        case Json::value_t::boolean:
            return put(v.get<bool>() ? std::string_view("true") : std::string_view("false"));
        case Json::value_t::number_integer:
            return integer(v.get<std::int64_t>());
        case Json::value_t::number_unsigned:
            return integer(v.get<std::uint64_t>());
        case Json::value_t::number_float:
            return floating(v.get<double>());
        case Json::value_t::string:
            return string(v.get_ref<const std::string&>());
        case Json::value_t::object:
            return object(v);
        case Json::value_t::array:
            return array(v);
        default:
            return put(dump(v, -1));
        }
    }

    // One text as a JSON string, for writers that lay out their own records.
    void text(std::string_view chars) { string(chars); }

    void finish() {
        if (used_ > 0) sink_(std::string_view(buffer_.data(), used_));
        used_ = 0;
    }

private:
    static constexpr std::size_t kChunk = 32 * 1024;

    void put(char c) {
        if (used_ == kChunk) finish();
        buffer_[used_++] = c;
    }
    void put(std::string_view text) {
        if (text.size() > kChunk - used_) {
            finish();
            if (text.size() > kChunk) return sink_(text);
        }
        std::memcpy(buffer_.data() + used_, text.data(), text.size());
        used_ += text.size();
    }

    template <typename Integer>
    void integer(Integer number) {
        char digits[24];
        auto [end, error] = std::to_chars(digits, digits + sizeof digits, number);
        put(std::string_view(digits, static_cast<std::size_t>(end - digits)));
    }

    void floating(double number) {
        if (!std::isfinite(number)) return put("null");
        // The library's shortest round-trip form ("7.0", "1e+21"), so the text is its own.
        std::array<char, 64> digits{};
        char* end = nlohmann::detail::to_chars(digits.data(), digits.data() + digits.size(), number);
        put(std::string_view(digits.data(), static_cast<std::size_t>(end - digits.data())));
    }

    // A byte that needs no escape: anything but a control character, '"' and '\'.
    static bool is_plain(unsigned char c) { return c >= 0x20 && c != '"' && c != '\\'; }

    // What a string holds, eight bytes at a time: bytes to escape, and bytes beyond ASCII
    // (which then must be valid UTF-8 to be written as they are).
    struct StringKinds {
        bool escapes = false;
        bool non_ascii = false;
    };
    static StringKinds kinds_of(std::string_view text) {
        constexpr std::uint64_t kOnes = 0x0101010101010101ull;
        constexpr std::uint64_t kHighs = 0x8080808080808080ull;
        auto has_zero = [](std::uint64_t w) { return ((w - kOnes) & ~w & kHighs) != 0; };
        StringKinds kinds;
        std::size_t i = 0;
        for (; i + 8 <= text.size(); i += 8) {
            std::uint64_t w;
            std::memcpy(&w, text.data() + i, 8);
            if ((w & kHighs) != 0) kinds.non_ascii = true;
            // A byte below 0x20 (its high bit aside), a quotation mark, a backslash.
            if ((((w & ~kHighs) - kOnes * 0x20) & ~w & kHighs) != 0 || has_zero(w ^ (kOnes * '"')) ||
                has_zero(w ^ (kOnes * '\\')))
                kinds.escapes = true;
        }
        for (; i < text.size(); ++i) {
            auto c = static_cast<unsigned char>(text[i]);
            if (c >= 0x80)
                kinds.non_ascii = true;
            else if (!is_plain(c))
                kinds.escapes = true;
        }
        return kinds;
    }

    void string(std::string_view text) {
        StringKinds kinds = kinds_of(text);
        if (kinds.non_ascii && !is_valid_utf8(text)) return put(dump(Json(std::string(text)), -1));
        put('"');
        if (!kinds.escapes) {
            put(text);
            return put('"');
        }
        std::size_t start = 0;
        for (std::size_t i = 0; i < text.size(); ++i) {
            auto c = static_cast<unsigned char>(text[i]);
            if (is_plain(c)) continue;
            put(text.substr(start, i - start));
            escape(c);
            start = i + 1;
        }
        put(text.substr(start));
        put('"');
    }

    void escape(unsigned char c) {
        switch (c) {
        case '"':
            return put("\\\"");
        case '\\':
            return put("\\\\");
        case '\b':
            return put("\\b");
        case '\t':
            return put("\\t");
        case '\n':
            return put("\\n");
        case '\f':
            return put("\\f");
        case '\r':
            return put("\\r");
        default: {
            constexpr char kHex[] = "0123456789abcdef";
            const char escaped[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0x0f]};
            return put(std::string_view(escaped, sizeof escaped));
        }
        }
    }

    // The containers are walked directly: the library's iterators add a check per step.
    void object(const Json& v) {
        put('{');
        bool first = true;
        for (const auto& [key, member] : v.get_ref<const Json::object_t&>()) {
            if (!first) put(',');
            first = false;
            string(key);
            put(':');
            value(member);
        }
        put('}');
    }

    void array(const Json& v) {
        put('[');
        bool first = true;
        for (const Json& element : v.get_ref<const Json::array_t&>()) {
            if (!first) put(',');
            first = false;
            value(element);
        }
        put(']');
    }

    const JsonChunkSink& sink_;
    std::array<char, kChunk> buffer_;
    std::size_t used_ = 0;
};

bool numbers_equal(const Json& a, const Json& b) {
    if (a.is_number_float() || b.is_number_float()) {
        if (!(a.is_number_float() && b.is_number_float())) return false;
        return a.get<double>() == b.get<double>();
    }
    bool a_negative = a.is_number_integer() && !a.is_number_unsigned() && a.get<std::int64_t>() < 0;
    bool b_negative = b.is_number_integer() && !b.is_number_unsigned() && b.get<std::int64_t>() < 0;
    if (a_negative != b_negative) return false;
    if (a_negative) return a.get<std::int64_t>() == b.get<std::int64_t>();
    return a.get<std::uint64_t>() == b.get<std::uint64_t>();
}

} // namespace

JsonBox::JsonBox() : value_(std::make_unique<Json>()) {}
JsonBox::JsonBox(const Json& value) : value_(std::make_unique<Json>(value)) {}
JsonBox::JsonBox(Json&& value) : value_(std::make_unique<Json>(std::move(value))) {}
JsonBox::JsonBox(const JsonBox& other) : value_(std::make_unique<Json>(*other.value_)) {}
// A moved-from box holds null again rather than nothing, so it stays usable.
JsonBox::JsonBox(JsonBox&& other) noexcept : value_(std::exchange(other.value_, std::make_unique<Json>())) {}
JsonBox& JsonBox::operator=(const JsonBox& other) {
    if (this != &other) *value_ = *other.value_;
    return *this;
}
JsonBox& JsonBox::operator=(JsonBox&& other) noexcept {
    if (this != &other) std::swap(value_, other.value_);
    return *this;
}
JsonBox::~JsonBox() = default;
bool JsonBox::is_null() const noexcept {
    return value_->is_null();
}

tl::expected<Json, JsonError> read_json(std::string_view text, JsonReadOptions options) {
    if (!is_valid_utf8(text))
        return tl::make_unexpected(JsonError{JsonErrorKind::InvalidUtf8, "invalid UTF-8", {}});
    if (text.starts_with(kByteOrderMark))
        return tl::make_unexpected(JsonError{JsonErrorKind::Syntax, "unexpected byte order mark", {}});
    if (auto nul = find_nul_byte(text)) return tl::make_unexpected(std::move(*nul));
    StrictBuilder builder(options);
    bool ok =
        Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, true);
    if (auto error = builder.take_error()) return tl::make_unexpected(std::move(*error));
    if (!ok) return tl::make_unexpected(JsonError{JsonErrorKind::Syntax, "invalid JSON", {}});
    return builder.take_root();
}

void write_sorted_compact_to(const Json& value, const JsonChunkSink& sink) {
    CompactWriter writer(sink);
    writer.value(value);
    writer.finish();
}

void append_json_string(std::string& out, std::string_view text) {
    const JsonChunkSink sink = [&out](std::string_view chunk) { out.append(chunk); };
    CompactWriter writer(sink);
    writer.text(text);
    writer.finish();
}

std::string write_sorted_compact(const Json& value) {
    std::string text;
    write_sorted_compact_to(value, [&text](std::string_view chunk) { text.append(chunk); });
    return text;
}

std::string write_pretty(const Json& value) {
    return dump(value, 2);
}

std::optional<JsonNumberKind> json_number_kind(const Json& value) {
    if (value.is_number_float()) return JsonNumberKind::NonInteger;
    if (value.is_number_unsigned()) return JsonNumberKind::NonNegativeInteger;
    if (value.is_number_integer())
        return value.get<std::int64_t>() < 0 ? JsonNumberKind::NegativeInteger
                                             : JsonNumberKind::NonNegativeInteger;
    return std::nullopt;
}

std::optional<std::uint64_t> non_negative_integer(const Json& value) {
    if (json_number_kind(value) != JsonNumberKind::NonNegativeInteger) return std::nullopt;
    return value.get<std::uint64_t>();
}

const Json* find_member(const Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

const Json& member_or_null(const Json& object, std::string_view key) {
    static const Json null_value;
    const Json* found = find_member(object, key);
    return found != nullptr ? *found : null_value;
}

const std::string* string_member(const Json& object, std::string_view key) {
    const Json* found = find_member(object, key);
    return found != nullptr && found->is_string() ? &found->get_ref<const std::string&>() : nullptr;
}

bool json_equal(const Json& a, const Json& b) {
    if (a.is_number() && b.is_number()) return numbers_equal(a, b);
    if (a.type() != b.type()) return false;
    if (a.is_object()) {
        if (a.size() != b.size()) return false;
        for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib)
            if (ia.key() != ib.key() || !json_equal(ia.value(), ib.value())) return false;
        return true;
    }
    if (a.is_array()) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!json_equal(a[i], b[i])) return false;
        return true;
    }
    return a == b;
}

} // namespace selka

// The strict reader against a recogniser of its own: whatever is not exactly one JSON
// text must be refused, and what is one must be read (as the value the recogniser
// builds) unless one of the reader's documented refusals applies. Whatever is read
// writes back to text that reads again to the same bytes.

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "fuzz/fuzz_check.hpp"
#include "platform/json_full.hpp"
#include "platform/utf8.hpp"

namespace {

using selka::DuplicateKeys;
using selka::Json;
using selka::JsonErrorKind;
using selka::fuzz::printable;

// The reader's default nesting limit, the outermost array or object counting as 1.
constexpr std::size_t kReaderMaxDepth = 128;

// What the recogniser learned from one text. The two middle flags do not stop the parse, so an
// accepted text can still carry them; too_deep does stop it and so goes with accepted being false.
// After a failure the flags speak only for the part before it, which still lets them justify a
// refusal that names such a reason.
struct Model {
    bool accepted = false;
    Json value;                       // with later members replacing earlier ones of the same name
    bool duplicate_member = false;    // some object, read so far, repeats a member name
    bool number_out_of_range = false; // some number, read so far, is beyond a double's range
    bool too_deep = false;            // the text nests deeper than the reader's limit
};

// RFC 8259 by recursive descent over the bytes. One rule is stricter than the grammar
// alone, because the reader holds strings as Unicode text: an escaped surrogate must be
// a high one followed by an escaped low one. Depth stops the descent at the reader's
// limit, so the recursion here stays shallow.
class Recogniser {
public:
    // Keeps a view and no copy, so the text has to outlive the run; the Model handed back owns its
    // value.
    explicit Recogniser(std::string_view text) : text_(text) {}

    // Good for one call per object, since it moves the model out and leaves pos_ at the end of the
    // parse. Acceptance needs pos_ to reach the end of the text: "1 2" parses a value but is
    // refused for what follows it.
    Model run() {
        skip_whitespace();
        bool ok = value(model_.value, 0);
        skip_whitespace();
        model_.accepted = ok && pos_ == text_.size();
        // A failed parse leaves a half-built value in place; only the flags are kept.
        if (!model_.accepted) model_.value = Json();
        return std::move(model_);
    }

private:
    bool at_end() const { return pos_ >= text_.size(); }
    // Callers rule out at_end() first; there is no bound check here.
    char peek() const { return text_[pos_]; }

    bool take(char c) {
        if (at_end() || peek() != c) return false;
        ++pos_;
        return true;
    }

    // substr clips at the end of the text, so a cut-off word such as "tru" compares unequal. pos_
    // moves only on a full match.
    bool take_word(std::string_view word) {
        if (text_.substr(pos_, word.size()) != word) return false;
        pos_ += word.size();
        return true;
    }

    // JSON counts just these four bytes as white space; isspace would also let vertical tab and
    // form feed through.
    void skip_whitespace() {
        while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r'))
            ++pos_;
    }

    // Expects pos_ on the value's first byte, white space already skipped by the caller. The depth
    // passed in is that of the enclosing container, 0 at the top, so the outermost array or object
    // enters at 1.
    bool value(Json& out, std::size_t depth) {
        if (at_end()) return false;
        switch (peek()) {
        case '{':
            return object(out, depth + 1);
        case '[':
            return array(out, depth + 1);
        case '"': {
            std::string text;
            if (!string(text)) return false;
            out = Json(std::move(text));
            return true;
        }
        case 't':
            // Set before the word is checked, which does no harm: a false return makes run() drop
            // the whole value.
            out = Json(true);
            return take_word("true");
        case 'f':
            out = Json(false);
            return take_word("false");
        case 'n':
            out = Json(nullptr);
            return take_word("null");
        default:
            return number(out);
        }
    }

    // Depth 128 passes; 129 sets the flag and fails the parse before the bracket is consumed or
    // anything recurses further.
    bool enter(std::size_t depth) {
        if (depth <= kReaderMaxDepth) return true;
        model_.too_deep = true;
        return false;
    }

    bool object(Json& out, std::size_t depth) {
        if (!enter(depth)) return false;
        ++pos_; // '{'
        out = Json::object();
        std::set<std::string> names;
        skip_whitespace();
        // The empty object is settled before the loop, so after a comma the loop insists on
        // another name and {"a":1,} fails.
        if (take('}')) return true;
        for (;;) {
            skip_whitespace();
            std::string name;
            // The quote is tested here because string() steps over its first byte without looking
            // at it.
            if (at_end() || peek() != '"' || !string(name)) return false;
            if (!names.insert(name).second) model_.duplicate_member = true;
            skip_whitespace();
            if (!take(':')) return false;
            skip_whitespace();
            Json member;
            if (!value(member, depth)) return false;
            // Assigning through the name overwrites an earlier member: {"a":1,"a":2} ends as
            // {"a":2}, the value wanted under LaterWins.
            out[name] = std::move(member);
            skip_whitespace();
            if (take('}')) return true;
            if (!take(',')) return false;
        }
    }

    bool array(Json& out, std::size_t depth) {
        if (!enter(depth)) return false;
        ++pos_; // '['
        out = Json::array();
        skip_whitespace();
        // As with objects, taking the empty case first makes [1,] fail, because a value has to
        // follow each comma.
        if (take(']')) return true;
        for (;;) {
            skip_whitespace();
            Json element;
            if (!value(element, depth)) return false;
            out.push_back(std::move(element));
            skip_whitespace();
            if (take(']')) return true;
            if (!take(',')) return false;
        }
    }

    static int hex_value(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    bool hex4(std::uint32_t& unit) {
        // pos_ never passes the end of the text, so the unsigned subtraction cannot wrap.
        if (text_.size() - pos_ < 4) return false;
        unit = 0;
        for (int i = 0; i < 4; ++i) {
            int digit = hex_value(text_[pos_ + static_cast<std::size_t>(i)]);
            if (digit < 0) return false;
            unit = unit * 16 + static_cast<std::uint32_t>(digit);
        }
        pos_ += 4;
        return true;
    }

    // Picks the length by range and spreads the bits six to a trailing byte. 0xE9 gives C3 A9,
    // 0x20AC gives E2 82 AC and 0x1F600 gives F0 9F 98 80. Surrogates do not arrive here, since
    // escape() has refused or combined them.
    static void append_utf8(std::string& out, std::uint32_t scalar) {
        auto byte = [&out](std::uint32_t b) { out.push_back(static_cast<char>(b)); };
        if (scalar < 0x80) {
            byte(scalar);
        } else if (scalar < 0x800) {
            byte(0xC0 | scalar >> 6);
            byte(0x80 | (scalar & 0x3F));
        } else if (scalar < 0x10000) {
            byte(0xE0 | scalar >> 12);
            byte(0x80 | (scalar >> 6 & 0x3F));
            byte(0x80 | (scalar & 0x3F));
        } else {
            byte(0xF0 | scalar >> 18);
            byte(0x80 | (scalar >> 12 & 0x3F));
            byte(0x80 | (scalar >> 6 & 0x3F));
            byte(0x80 | (scalar & 0x3F));
        }
    }

    // Starts just after the backslash and appends the decoded character. An escaped quote is
    // consumed here, which keeps string() from taking it for the closing one.
    bool escape(std::string& out) {
        if (at_end()) return false;
        char c = text_[pos_++];
        switch (c) {
        case '"':
        case '\\':
        case '/':
            out.push_back(c);
            return true;
        case 'b':
            out.push_back('\b');
            return true;
        case 'f':
            out.push_back('\f');
            return true;
        case 'n':
            out.push_back('\n');
            return true;
        case 'r':
            out.push_back('\r');
            return true;
        case 't':
            out.push_back('\t');
            return true;
        case 'u':
            break;
        default:
            return false;
        }
        std::uint32_t unit = 0;
        if (!hex4(unit)) return false;
        // A low surrogate with no high one before it.
        if (unit >= 0xDC00 && unit <= 0xDFFF) return false;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            std::uint32_t low = 0;
            if (!take_word("\\u") || !hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(out, unit);
        return true;
    }

    bool string(std::string& out) {
        ++pos_; // '"'
        for (;;) {
            if (at_end()) return false;
            char c = text_[pos_++];
            if (c == '"') return true;
            // Control characters must be escaped. Without the cast, bytes from 0x80 up would be
            // negative where char is signed and be refused too.
            if (static_cast<unsigned char>(c) < 0x20) return false;
            if (c == '\\') {
                if (!escape(out)) return false;
                continue;
            }
            // Raw bytes are copied without a UTF-8 check, so the recogniser may accept text that
            // is not UTF-8; check_mode tests that separately.
            out.push_back(c);
        }
    }

    // True if at least one digit was read. Leading zeros pass, which is right for fractions and
    // exponents; number() handles the integer part's zero itself.
    bool digits() {
        std::size_t start = pos_;
        while (!at_end() && peek() >= '0' && peek() <= '9')
            ++pos_;
        return pos_ > start;
    }

    // number = [ "-" ] int [ frac ] [ exp ]; int = "0" / digit1-9 *DIGIT
    bool number(Json& out) {
        std::size_t start = pos_;
        take('-');
        // For "01" the number ends after the 0, and the 1 left over fails whichever caller expects
        // a separator or the end.
        if (take('0')) {
            // nothing may follow a leading zero but a fraction or an exponent
        } else if (!at_end() && peek() >= '1' && peek() <= '9') {
            digits();
        } else {
            return false;
        }
        bool integer = true;
        if (take('.')) {
            // The spelling decides the type, not the value: 1.0 and 1e2 become doubles although
            // both are whole.
            integer = false;
            if (!digits()) return false;
        }
        if (take('e') || take('E')) {
            integer = false;
            if (!take('+')) take('-');
            if (!digits()) return false;
        }
        // A copy, because strtod needs a terminated string and the view has no terminator.
        std::string literal(text_.substr(start, pos_ - start));
        if (integer && store_integer(literal, out)) return true;
        // Integers beyond 64 bits and every non-integer are doubles; the reader refuses
        // those a double cannot hold.
        double number = std::strtod(literal.c_str(), nullptr);
        // 1e400 overflows to infinity and sets the flag, while 1e-400 underflows to a finite
        // result and does not. The text still counts as grammatical.
        if (!std::isfinite(number)) model_.number_out_of_range = true;
        out = Json(number);
        return true;
    }

    // Negative literals go to int64 and the rest to uint64, so 18446744073709551615 stays exact.
    // One more than that fails in from_chars, and the false return sends the caller on to a
    // double.
    static bool store_integer(const std::string& literal, Json& out) {
        const char* first = literal.data();
        const char* last = literal.data() + literal.size();
        if (literal.front() == '-') {
            std::int64_t negative = 0;
            auto [end, error] = std::from_chars(first, last, negative);
            if (error != std::errc() || end != last) return false;
            out = Json(negative);
            return true;
        }
        std::uint64_t positive = 0;
        auto [end, error] = std::from_chars(first, last, positive);
        if (error != std::errc() || end != last) return false;
        out = Json(positive);
        return true;
    }

    std::string_view text_;
    std::size_t pos_ = 0;
    Model model_;
};

std::string_view mode_name(DuplicateKeys mode) {
    return mode == DuplicateKeys::Refuse ? "Refuse" : "LaterWins";
}

std::string describe(std::string_view text, DuplicateKeys mode, std::string_view what) {
    return fmt::format("{} mode, input \"{}\": {}", mode_name(mode), printable(text), what);
}

// A refusal must name a reason the text really has.
void check_refusal(std::string_view text, DuplicateKeys mode, const Model& model,
                   const selka::JsonError& error) {
    const std::string about = describe(text, mode, error.message);
    switch (error.kind) {
    case JsonErrorKind::InvalidUtf8:
        FUZZ_CHECK(!selka::is_valid_utf8(text), about);
        break;
    case JsonErrorKind::TooDeep:
        FUZZ_CHECK(model.too_deep, about);
        break;
    case JsonErrorKind::DuplicateKey:
        // A repeated name is a valid reason only in Refuse mode; under LaterWins this error fails
        // the check whatever the text holds.
        FUZZ_CHECK(mode == DuplicateKeys::Refuse && model.duplicate_member, about);
        break;
    case JsonErrorKind::NumberOutOfRange:
        FUZZ_CHECK(model.number_out_of_range, about);
        break;
    case JsonErrorKind::Syntax:
        // Text that nests too deep is also not accepted, so a Syntax refusal passes for it as
        // well.
        FUZZ_CHECK(!model.accepted, about);
        break;
    }
}

// Sorted compact text is a fixed point: it reads back (without duplicates, so in either
// mode) to an equal value that writes to the same bytes.
void check_written_text(std::string_view text, const Json& value) {
    const std::string written = selka::write_sorted_compact(value);
    // Our streaming writer and the JSON library's own writer give the same bytes.
    const std::string library = value.dump(-1, ' ', false, Json::error_handler_t::replace);
    FUZZ_CHECK(written == library, fmt::format("input \"{}\" wrote \"{}\" where the library writes \"{}\"",
                                               printable(text), printable(written), printable(library)));
    // The recogniser judges the writer's output on its own, before the reader is asked, so an
    // error shared by writer and reader still shows.
    FUZZ_CHECK(Recogniser(written).run().accepted,
               fmt::format("input \"{}\" wrote \"{}\"", printable(text), printable(written)));
    auto again = selka::read_json(written);
    FUZZ_CHECK(again.has_value(),
               fmt::format("input \"{}\" wrote \"{}\", which does not read: {}", printable(text),
                           printable(written), again ? "" : again.error().message));
    FUZZ_CHECK(selka::json_equal(*again, value),
               fmt::format("input \"{}\" wrote \"{}\", which reads as another value", printable(text),
                           printable(written)));
    const std::string rewritten = selka::write_sorted_compact(*again);
    FUZZ_CHECK(rewritten == written, fmt::format("input \"{}\" wrote \"{}\" then \"{}\"", printable(text),
                                                 printable(written), printable(rewritten)));
}

// Holds the reader to the model from both sides: a refusal must have its reason in the model, and
// a successful read must have none of the reasons for refusing.
void check_mode(std::string_view text, DuplicateKeys mode, const Model& model) {
    auto read = selka::read_json(text, {.duplicates = mode});
    if (!read) {
        check_refusal(text, mode, model, read.error());
        return;
    }
    // Covers depth too, since a text beyond the limit is never accepted by the model.
    FUZZ_CHECK(model.accepted, describe(text, mode, "read although it is not exactly one JSON text"));
    FUZZ_CHECK(selka::is_valid_utf8(text), describe(text, mode, "read although it is not UTF-8"));
    // Needs its own check because the recogniser carries on past such a number and may accept the
    // text.
    FUZZ_CHECK(!model.number_out_of_range, describe(text, mode, "read a number beyond a double"));
    FUZZ_CHECK(mode == DuplicateKeys::LaterWins || !model.duplicate_member,
               describe(text, mode, "read a repeated member name"));
    // The model's value follows the later-wins rule, yet it serves both modes: in Refuse mode the
    // check above has already ruled out repeated names.
    FUZZ_CHECK(selka::json_equal(*read, model.value),
               describe(text, mode,
                        fmt::format("read as {} instead of {}", printable(selka::write_sorted_compact(*read)),
                                    printable(selka::write_sorted_compact(model.value)))));
    check_written_text(text, *read);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // One run serves both modes, because the recogniser records repeated names instead of refusing
    // them.
    const Model model = Recogniser(text).run();
    check_mode(text, DuplicateKeys::Refuse, model);
    check_mode(text, DuplicateKeys::LaterWins, model);
    return 0;
}

#include "skyweave/canonical_json.hpp"

#include <charconv>
#include <cmath>
#include <cstddef>
#include <string>
#include <vector>

#include "platform/json_full.hpp"
#include "platform/try.hpp"
#include "platform/utf8.hpp"

namespace selka::skyweave {
namespace {

// Doubles whose first digit stands at a decimal exponent in this range are written
// without an exponent ("0.00001", "1000000000000000.0"); outside it with one.
constexpr int kLowestPlainExponent = -5;
constexpr int kHighestPlainExponent = 15;

bool continues_number(char c) {
    return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E';
}

// The offsets just past every "-0" that stands alone as a number outside strings. The
// shared reader hands "-0" over as the integer 0, which would lose its sign; the
// registry keeps it as the double -0.0, so such tokens are read as "-0.0". A "-0" after
// an exponent mark ("1e-0") belongs to another number and stays as it is.
std::vector<std::size_t> lone_negative_zero_ends(std::string_view text) {
    std::vector<std::size_t> ends;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\')
                ++i; // the escaped character cannot end the string
            else if (c == '"')
                in_string = false;
            continue;
        }
        if (c == '"') {
            in_string = true;
            continue;
        }
        if (c != '-' || i + 1 >= text.size() || text[i + 1] != '0') continue;
        const bool exponent_sign = i > 0 && (text[i - 1] == 'e' || text[i - 1] == 'E');
        const bool longer_number = i + 2 < text.size() && continues_number(text[i + 2]);
        if (!exponent_sign && !longer_number) ends.push_back(i + 2);
    }
    return ends;
}

std::string with_fraction_after(std::string_view text, const std::vector<std::size_t>& ends) {
    std::string rewritten;
    rewritten.reserve(text.size() + 2 * ends.size());
    std::size_t copied = 0;
    for (std::size_t end : ends) {
        rewritten.append(text.substr(copied, end - copied));
        rewritten.append(".0");
        copied = end;
    }
    rewritten.append(text.substr(copied));
    return rewritten;
}

// The shortest decimal digits that read back as `magnitude` (finite, above zero), and
// the decimal exponent of the first digit.
struct ShortestDigits {
    std::string digits;
    int exponent = 0;
};

ShortestDigits shortest_digits(double magnitude) {
    // Scientific form gives the digits with exactly one before the point: "1.25e-07".
    char buffer[32];
    auto [end, error] =
        std::to_chars(buffer, buffer + sizeof buffer, magnitude, std::chars_format::scientific);
    (void)error; // 32 bytes hold every double in this form
    const std::string_view scientific(buffer, static_cast<std::size_t>(end - buffer));
    const std::size_t mark = scientific.find('e');
    ShortestDigits result;
    result.digits.push_back(scientific.front());
    if (mark > 1) result.digits.append(scientific.substr(2, mark - 2));
    while (result.digits.size() > 1 && result.digits.back() == '0')
        result.digits.pop_back();
    std::string_view exponent = scientific.substr(mark + 1);
    if (exponent.front() == '+') exponent.remove_prefix(1);
    std::from_chars(exponent.data(), exponent.data() + exponent.size(), result.exponent);
    return result;
}

void append_double(double value, std::string& out) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    if (std::signbit(value)) out.push_back('-');
    const double magnitude = std::fabs(value);
    if (magnitude == 0) {
        out += "0.0";
        return;
    }
    const auto [digits, k] = shortest_digits(magnitude);
    const int n = static_cast<int>(digits.size());
    if (k < kLowestPlainExponent || k > kHighestPlainExponent) {
        out.push_back(digits.front());
        if (n > 1) {
            out.push_back('.');
            out.append(digits, 1);
        }
        out.push_back('e');
        out.push_back(k < 0 ? '-' : '+');
        out += std::to_string(k < 0 ? -k : k);
    } else if (k < 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-k - 1), '0');
        out += digits;
    } else if (k <= n - 2) {
        out.append(digits, 0, static_cast<std::size_t>(k + 1));
        out.push_back('.');
        out.append(digits, static_cast<std::size_t>(k + 1));
    } else {
        // An integral value keeps its fraction mark, so it never reads back as an integer.
        out += digits;
        out.append(static_cast<std::size_t>(k + 1 - n), '0');
        out += ".0";
    }
}

// Everything but doubles is written exactly as the shared sorted compact writer writes
// it (its escapes are the registry's); only text that is not UTF-8, which that writer
// would silently repair, is refused first, so a digest never covers changed bytes.
class CanonicalWriter {
public:
    explicit CanonicalWriter(std::string& out)
        : out_(out), sink_([this](std::string_view chunk) { out_.append(chunk); }) {}
    CanonicalWriter(const CanonicalWriter&) = delete; // the sink points back at this writer
    CanonicalWriter& operator=(const CanonicalWriter&) = delete;

    // Iterative, so that a deep value built in code cannot exhaust the stack.
    RegistryResult<void> write(const Json& root) {
        std::vector<Frame> open;
        const Json* next = &root;
        for (;;) {
            if (next != nullptr) {
                TRY(enter(*next, open));
                next = nullptr;
            }
            if (open.empty()) return {};
            Frame& top = open.back();
            if (top.finished()) {
                out_.push_back(top.is_object ? '}' : ']');
                open.pop_back();
                continue;
            }
            if (!top.first) out_.push_back(',');
            top.first = false;
            if (top.is_object) {
                TRY(write_text(Json(top.member->first)));
                out_.push_back(':');
                next = &top.member->second;
                ++top.member;
            } else {
                next = &*top.element;
                ++top.element;
            }
        }
    }

private:
    // An open container and the position of its next member or element. The map of an
    // object iterates its names in byte order, which is the canonical order.
    struct Frame {
        bool is_object = false;
        bool first = true;
        Json::object_t::const_iterator member{}, members_end{};
        Json::array_t::const_iterator element{}, elements_end{};

        bool finished() const { return is_object ? member == members_end : element == elements_end; }
    };

    RegistryResult<void> enter(const Json& value, std::vector<Frame>& open) {
        switch (value.type()) {
        case Json::value_t::object: {
            const auto& members = value.get_ref<const Json::object_t&>();
            out_.push_back('{');
            open.push_back(Frame{true, true, members.begin(), members.end(), {}, {}});
            return {};
        }
        case Json::value_t::array: {
            const auto& elements = value.get_ref<const Json::array_t&>();
            out_.push_back('[');
            open.push_back(Frame{false, true, {}, {}, elements.begin(), elements.end()});
            return {};
        }
        case Json::value_t::number_float:
            append_double(value.get<double>(), out_);
            return {};
        case Json::value_t::string:
            return write_text(value);
        case Json::value_t::null:
        case Json::value_t::boolean:
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
            write_sorted_compact_to(value, sink_);
            return {};
        case Json::value_t::binary:
        case Json::value_t::discarded:
            break;
        }
        return registry_failure(kJsonInvalid);
    }

    RegistryResult<void> write_text(const Json& text) {
        if (!is_valid_utf8(text.get_ref<const std::string&>())) return registry_failure(kJsonInvalid);
        write_sorted_compact_to(text, sink_);
        return {};
    }

    std::string& out_;
    JsonChunkSink sink_;
};

} // namespace

RegistryResult<Json> parse_json_value(std::string_view text) {
    const JsonReadOptions options{DuplicateKeys::Refuse, kMaxJsonDepth};
    const auto ends = lone_negative_zero_ends(text);
    auto value =
        ends.empty() ? read_json(text, options) : read_json(with_fraction_after(text, ends), options);
    // The reader's own account of the fault never leaves the registry.
    if (!value) return registry_failure(kJsonInvalid);
    return std::move(*value);
}

RegistryResult<void> write_canonical_json(const Json& value, std::string& out) {
    return CanonicalWriter(out).write(value);
}

RegistryResult<std::string> canonical_json_text(const Json& value) {
    std::string out;
    TRY(write_canonical_json(value, out));
    return out;
}

} // namespace selka::skyweave

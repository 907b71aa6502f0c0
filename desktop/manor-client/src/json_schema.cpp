/*
 * Checks JSON values against JSON Schema documents, using a fixed set of keywords. Adding a
 * document to the registry makes Compiler turn every schema node it reaches into a CompiledNode,
 * with references already linked, and evaluate then walks those nodes beside the value. The nodes
 * hold pointers into the registry's documents, so the whole set is rebuilt whenever a document is
 * added. check_schema_node starts an evaluation and prepares a schema for the single call if the
 * registry has no node for it. The answer is only yes or no, and nesting beyond kMaxSchemaDepth is
 * a no.
 */
#include "manor_client/json_schema.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

#include "platform/json_full.hpp"
#include "platform/rfc3339.hpp"
#include "platform/utf8.hpp"

namespace selka {
namespace detail {

// None means the schema has no such keyword. Unknown means it has one that this code cannot test,
// and evaluate then refuses every string instead of letting it through unchecked.
enum class PatternKind : std::uint8_t { None, Sha256, UtcDateTime, Unknown };
enum class FormatKind : std::uint8_t { None, DateTime, Unknown };

// Bits of the "type" names a node allows.
enum TypeBit : std::uint8_t {
    kNull = 1,
    kBoolean = 2,
    kObject = 4,
    kArray = 8,
    kString = 16,
    kNumber = 32,  // any number
    kInteger = 64, // a number held as an integer
};

// One schema node with its keywords picked out, and the nodes it leads to linked
// directly. Evaluating it never looks a keyword up by name.
struct CompiledNode {
    bool is_object = false;
    bool is_ref = false;
    // The target may be a node still being filled in, or the node itself in a loop; evaluate and
    // settle bound how far they follow it.
    const CompiledNode* ref_target = nullptr; // null: the reference leads nowhere

    // Kept apart from the mask because a mask of 0 is meaningful: with has_type set it refuses
    // every value, without it the type is not tested.
    bool has_type = false;
    std::uint8_t type_mask = 0;
    // Borrowed, like the other Json pointers and the string views below: the schema document must
    // outlive the node. A schema with "const": null has a non-null pointer to a null value here,
    // so it differs from a schema without "const".
    const Json* constant = nullptr;
    const Json* enumeration = nullptr;
    // These flags tell an empty list from an absent one. With no parts, "allOf" accepts
    // everything, while "anyOf" and "oneOf" refuse everything because no part accepts.
    bool has_all_of = false;
    bool has_any_of = false;
    bool has_one_of = false;
    std::vector<const CompiledNode*> all_of;
    std::vector<const CompiledNode*> any_of;
    std::vector<const CompiledNode*> one_of;
    // When every alternative of "oneOf" fixes one and the same member to a "const" of
    // its own (a record type), the member is read once and only the alternative it
    // names is evaluated; each other one would refuse on that constant anyway.
    std::string one_of_tag;
    // Parallel to one_of: entry i is the constant that alternative i demands. It is empty when no
    // such member was found.
    std::vector<const Json*> one_of_tag_values;
    const CompiledNode* if_node = nullptr;
    // Has an effect only together with if_node; a "then" on its own is never evaluated.
    const CompiledNode* then_node = nullptr;

    std::optional<double> minimum;
    std::optional<std::uint64_t> min_length;
    std::optional<std::uint64_t> max_length;
    PatternKind pattern = PatternKind::None;
    FormatKind format = FormatKind::None;
    const CompiledNode* items = nullptr;

    bool has_required = false;
    // When set, every object is refused, since such an entry names no member that could be
    // present.
    bool required_rejects = false;          // a non-string entry
    std::vector<std::string_view> required; // sorted like an object's members
    bool has_properties = false;
    bool closed = false;
    std::vector<std::pair<std::string_view, const CompiledNode*>> properties; // in member order
    // Properties whose schema holds a "const": a member that differs from it fails the
    // node whatever else holds, so these are looked at first. Most candidates of a
    // "oneOf" of records end right there, on their record type.
    std::vector<std::pair<std::string, const Json*>> constant_members;
};

using NodeKey = std::pair<const Json*, const Json*>; // (schema node, current document)

struct CompiledSchemas {
    // A deque, because adding at its end leaves existing elements where they are. Nodes link to
    // each other by address and compile holds a reference to one while it adds more; a vector
    // could move them all.
    std::deque<CompiledNode> nodes;
    std::map<NodeKey, const CompiledNode*> index;

    // Matches by address, not by content: an equal copy of a prepared schema is not found.
    const CompiledNode* find(const Json& schema, const Json& document) const {
        auto it = index.find({&schema, &document});
        return it == index.end() ? nullptr : it->second;
    }
};

} // namespace detail

namespace {

using detail::CompiledNode;
using detail::CompiledSchemas;
using detail::FormatKind;
using detail::PatternKind;

constexpr std::size_t kSha256HexDigits = 64;
constexpr std::size_t kUtcWholeSecondsLength = 20; // 2025-03-01T09:30:05Z
// The 20 characters of whole seconds, a point and nine digits.
constexpr std::size_t kUtcMaxLength = 30;          // nine fraction digits

bool is_ascii_digit(char c) noexcept {
    return c >= '0' && c <= '9';
}

bool matches_sha256_pattern(std::string_view text) noexcept {
    if (text.size() != kSha256HexDigits) return false;
    // Upper-case hex digits are refused.
    for (char c : text)
        if (!is_ascii_digit(c) && !(c >= 'a' && c <= 'f')) return false;
    return true;
}

// ^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{1,9})?Z$ by fixed byte positions.
bool matches_utc_date_time_pattern(std::string_view text) noexcept {
    // Must come first: the fixed positions below reach index 18, and index 19 is read once the
    // text is known to be longer.
    if (text.size() < kUtcWholeSecondsLength) return false;
    static constexpr std::size_t kDigitPositions[] = {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18};
    for (std::size_t position : kDigitPositions)
        if (!is_ascii_digit(text[position])) return false;
    if (text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':')
        return false;
    if (text.back() != 'Z') return false;
    if (text.size() == kUtcWholeSecondsLength) return true;
    // With a fraction the length runs from 22 to 30. A length of 21 would leave no room for a
    // digit between the point and the Z.
    if (text.size() < kUtcWholeSecondsLength + 2 || text.size() > kUtcMaxLength || text[19] != '.')
        return false;
    // Checks the digits between the point and the final Z: for "2025-03-01T09:30:05.123Z", of 24
    // characters, that is indices 20 to 22.
    for (std::size_t i = 20; i + 1 < text.size(); ++i)
        if (!is_ascii_digit(text[i])) return false;
    return true;
}

bool matches_date_time_format(std::string_view text) {
    // Looser than the pattern above, as it takes a space in place of the T and a leap second; a
    // schema that sets both keywords gets the stricter of the two on each point.
    return parse_rfc3339(text, {.allow_space_separator = true, .allow_leap_second = true}).has_value();
}

std::uint8_t type_bit(std::string_view name) {
    if (name == "null") return detail::kNull;
    if (name == "boolean") return detail::kBoolean;
    if (name == "object") return detail::kObject;
    if (name == "array") return detail::kArray;
    if (name == "string") return detail::kString;
    if (name == "number") return detail::kNumber;
    if (name == "integer") return detail::kInteger;
    // Alone this leaves the mask at 0, which refuses every value; in a list of types it adds
    // nothing to the others.
    return 0; // names nothing
}

// The bits a value matches: a number held as a non-integer is never an "integer",
// even 1.0.
std::uint8_t value_bits(const Json& value) {
    switch (value.type()) {
    case Json::value_t::null:
        return detail::kNull;
    case Json::value_t::boolean:
        return detail::kBoolean;
    case Json::value_t::object:
        return detail::kObject;
    case Json::value_t::array:
        return detail::kArray;
    case Json::value_t::string:
        return detail::kString;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
        // An integer such as 5 yields 32 + 64 = 96 and so meets both "number" and "integer", while
        // 5.5 yields 32 and meets only "number".
        return detail::kNumber | detail::kInteger;
    case Json::value_t::number_float:
        return detail::kNumber;
    case Json::value_t::binary:
    case Json::value_t::discarded:
        break;
    }
    return 0;
}

// RFC 6901: "" is the whole document; otherwise "/"-separated tokens with "~1" for "/"
// and "~0" for "~"; array indices in decimal without leading zeros.
const Json* resolve_pointer(const Json& document, std::string_view pointer) {
    const Json* node = &document;
    if (pointer.empty()) return node;
    if (pointer.front() != '/') return nullptr;
    pointer.remove_prefix(1);
    while (true) {
        const std::size_t slash = pointer.find('/');
        // On the last token slash is npos, and substr then takes all that is left. An empty token
        // is allowed and names the member "" of an object.
        const std::string_view raw = pointer.substr(0, slash);
        std::string token;
        // Escapes are decoded in a single pass from left to right, so "~01" becomes "~1" and is
        // not decoded a second time into "/".
        for (std::size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] != '~') {
                token.push_back(raw[i]);
                continue;
            }
            if (i + 1 == raw.size()) return nullptr;
            const char escaped = raw[++i];
            if (escaped == '0')
                token.push_back('~');
            else if (escaped == '1')
                token.push_back('/');
            else
                return nullptr;
        }
        if (node->is_object()) {
            node = find_member(*node, token);
            if (node == nullptr) return nullptr;
        } else if (node->is_array()) {
            if (token.empty() || (token.size() > 1 && token.front() == '0')) return nullptr;
            std::size_t index = 0;
            for (char c : token) {
                // Stopping once the index exceeds the size keeps the multiplication below from
                // overflowing on long digit runs. With 3 elements, "12345" gives 1, then 12, and
                // returns null at the third digit.
                if (!is_ascii_digit(c) || index > node->size()) return nullptr;
                index = index * 10 + static_cast<std::size_t>(c - '0');
            }
            if (index >= node->size()) return nullptr;
            node = &(*node)[index];
        } else {
            return nullptr;
        }
        if (slash == std::string_view::npos) return node;
        pointer.remove_prefix(slash + 1);
    }
}

// Prepares schema nodes for evaluation. A node is prepared once per current document
// (the one its "#" references resolve in) and linked to the nodes it leads to; cycles
// of references are fine, since a node is entered before what it leads to.
class Compiler {
public:
    // prepared is null while the registry builds its own set. For a single call it is the
    // registry's finished set, whose nodes are linked to but not changed.
    Compiler(const SchemaRegistry& registry, CompiledSchemas& out, const CompiledSchemas* prepared)
        : registry_(registry), out_(out), prepared_(prepared) {}

    const CompiledNode* compile(const Json& schema, const Json& document) {
        if (prepared_ != nullptr)
            if (const CompiledNode* done = prepared_->find(schema, document)) return done;
        if (const CompiledNode* done = out_.find(schema, document)) return done;
        CompiledNode& node = out_.nodes.emplace_back();
        // Entered before the keywords are read. A schema that leads back to itself then finds this
        // entry and links to its address, where it would otherwise recurse without end.
        out_.index.emplace(detail::NodeKey{&schema, &document}, &node);
        if (!schema.is_object()) return &node; // no keywords: accepts every value
        node.is_object = true;
        if (const Json* ref = find_member(schema, "$ref"); ref != nullptr && ref->is_string()) {
            node.is_ref = true;
            node.ref_target = resolve_reference(ref->get_ref<const std::string&>(), document);
            return &node; // keywords beside a reference are ignored
        }
        pick_keywords(schema, document, node);
        return &node;
    }

private:
    // "#/$defs/x" stays in the current document, while "other#/x" looks "other" up in the
    // registry. Without a "#", or with an unknown document or pointer, the result is null, and
    // evaluate refuses every value at such a reference.
    const CompiledNode* resolve_reference(std::string_view ref, const Json& document) {
        const std::size_t hash = ref.find('#');
        if (hash == std::string_view::npos) return nullptr;
        const Json* target_document = &document;
        if (hash > 0) {
            target_document = registry_.find(ref.substr(0, hash));
            if (target_document == nullptr) return nullptr;
        }
        const Json* target = resolve_pointer(*target_document, ref.substr(hash + 1));
        if (target == nullptr) return nullptr;
        // The document found becomes the current one, so that "#" references inside the target
        // resolve there and not in the document that pointed to it.
        return compile(*target, *target_document);
    }

    // The node a chain of references ends at, or null for one that leads nowhere or
    // loops.
    static const CompiledNode* settle(const CompiledNode* node) {
        for (unsigned hops = 0; node != nullptr && node->is_ref; ++hops) {
            // Without this limit two references pointing at each other would keep the loop running
            // forever.
            if (hops > kMaxSchemaDepth) return nullptr;
            node = node->ref_target;
        }
        return node;
    }

    // A member that every alternative fixes to a value of its own, if there is one.
    static void find_tag(const std::vector<const CompiledNode*>& alternatives, std::string& tag,
                         std::vector<const Json*>& values) {
        // Alternatives that lead back to a node still being prepared may show no target or fewer
        // constants yet. That can only cost the shortcut, since without a tag every alternative is
        // evaluated.
        const CompiledNode* first = alternatives.empty() ? nullptr : settle(alternatives.front());
        if (first == nullptr) return;
        // Tries each constant member of the first alternative. If two alternatives fix "kind" to
        // "a" and "b", the tag is "kind" with the values "a" and "b"; if both fix it to "a", the
        // next candidate is tried.
        for (const auto& candidate : first->constant_members) {
            std::vector<const Json*> found;
            for (const CompiledNode* alternative : alternatives) {
                const CompiledNode* settled = settle(alternative);
                if (settled == nullptr) return;
                auto match = std::find_if(
                    settled->constant_members.begin(), settled->constant_members.end(),
                    [&candidate](const auto& member) { return member.first == candidate.first; });
                // Leaving early keeps found shorter than the list of alternatives, which is how
                // the size test below knows that this candidate failed.
                if (match == settled->constant_members.end()) break;
                const bool repeated = std::any_of(found.begin(), found.end(), [&match](const Json* seen) {
                    return json_equal(*seen, *match->second);
                });
                if (repeated) break;
                found.push_back(match->second);
            }
            if (found.size() == alternatives.size()) {
                tag = candidate.first;
                values = std::move(found);
                return;
            }
        }
    }

    std::vector<const CompiledNode*> compile_all(const Json& parts, const Json& document) {
        std::vector<const CompiledNode*> compiled;
        compiled.reserve(parts.size());
        // Keeps the order of the schema's list, on which the pairing of one_of with its tag values
        // rests.
        for (const auto& part : parts)
            compiled.push_back(compile(part, document));
        return compiled;
    }

    // Fills the node from an object schema without "$ref", compiling each subschema on the way.
    // The constant is set before any subschema is compiled, so a loop that meets this node
    // half-filled as a property still sees its "const".
    void pick_keywords(const Json& schema, const Json& document, CompiledNode& node) {
        if (const Json* type = find_member(schema, "type")) {
            node.has_type = true; // a type that is neither text nor list rejects everything
            if (type->is_string()) node.type_mask = type_bit(type->get_ref<const std::string&>());
            if (type->is_array())
                for (const auto& name : *type)
                    if (name.is_string()) node.type_mask |= type_bit(name.get_ref<const std::string&>());
        }
        node.constant = find_member(schema, "const");
        if (const Json* choices = find_member(schema, "enum"); choices != nullptr && choices->is_array())
            node.enumeration = choices;
        if (const Json* all = find_member(schema, "allOf"); all != nullptr && all->is_array()) {
            node.has_all_of = true;
            node.all_of = compile_all(*all, document);
        }
        if (const Json* any = find_member(schema, "anyOf"); any != nullptr && any->is_array()) {
            node.has_any_of = true;
            node.any_of = compile_all(*any, document);
        }
        if (const Json* one = find_member(schema, "oneOf"); one != nullptr && one->is_array()) {
            node.has_one_of = true;
            node.one_of = compile_all(*one, document);
            // Has to follow compile_all, because it reads the constant members collected in the
            // alternatives.
            find_tag(node.one_of, node.one_of_tag, node.one_of_tag_values);
        }
        if (const Json* condition = find_member(schema, "if")) node.if_node = compile(*condition, document);
        if (const Json* then = find_member(schema, "then")) node.then_node = compile(*then, document);

        if (const Json* minimum = find_member(schema, "minimum"); minimum != nullptr && minimum->is_number())
            node.minimum = minimum->get<double>();
        if (const Json* min_length = find_member(schema, "minLength"))
            node.min_length = non_negative_integer(*min_length);
        if (const Json* max_length = find_member(schema, "maxLength"))
            node.max_length = non_negative_integer(*max_length);
        if (const Json* pattern = find_member(schema, "pattern");
            pattern != nullptr && pattern->is_string()) {
            const std::string& text = pattern->get_ref<const std::string&>();
            // The pattern is compared as text with the two known ones and never run as a regular
            // expression, so an equivalent pattern spelled differently counts as Unknown.
            node.pattern = text == kSha256Pattern        ? PatternKind::Sha256
                           : text == kUtcDateTimePattern ? PatternKind::UtcDateTime
                                                         : PatternKind::Unknown;
        }
        if (const Json* format = find_member(schema, "format"); format != nullptr && format->is_string())
            node.format = format->get_ref<const std::string&>() == "date-time" ? FormatKind::DateTime
                                                                               : FormatKind::Unknown;
        if (const Json* items = find_member(schema, "items")) node.items = compile(*items, document);

        if (const Json* required = find_member(schema, "required");
            required != nullptr && required->is_array()) {
            node.has_required = true;
            for (const auto& name : *required) {
                if (!name.is_string())
                    node.required_rejects = true;
                else
                    node.required.emplace_back(name.get_ref<const std::string&>());
            }
            // Byte order lets has_all_members walk this list beside the object's members. A name
            // listed twice does no harm, as that walk stays on a member it has matched.
            std::sort(node.required.begin(), node.required.end());
        }
        if (const Json* properties = find_member(schema, "properties");
            properties != nullptr && properties->is_object()) {
            node.has_properties = true;
            const Json* additional = find_member(schema, "additionalProperties");
            // Only a literal false closes the object; true or a subschema leaves it open.
            node.closed = additional != nullptr && additional->is_boolean() && !additional->get<bool>();
            for (auto it = properties->begin(); it != properties->end(); ++it) {
                const CompiledNode* property = compile(it.value(), document);
                node.properties.emplace_back(it.key(), property);
                // A property given by reference is left out, as its own node carries no constant;
                // the target's "const" is tested when the property is evaluated.
                if (property->is_object && !property->is_ref && property->constant != nullptr)
                    node.constant_members.emplace_back(it.key(), property->constant);
            }
        }
    }

    const SchemaRegistry& registry_;
    CompiledSchemas& out_;
    const CompiledSchemas* prepared_;
};

// Every element of "allOf", "anyOf" and "oneOf" is evaluated, whatever the ones before
// it answered, so a value costs the same to judge whichever way it fails.
std::size_t count_accepting(const std::vector<const CompiledNode*>& parts, const Json& value, unsigned depth);
// Declared ahead because evaluate and these functions call one another.
bool check_object(const CompiledNode* node, const Json& value, unsigned inner);
std::size_t count_accepting_one_of(const CompiledNode* node, const Json& value, unsigned depth);

// A member that a "const" property refuses. Every keyword is a pure test of the value
// and the node accepts only when all of them do, so looking at these first changes how
// fast a value is refused, never whether it is.
bool differs_from_a_constant_member(const CompiledNode* node, const Json& value) {
    // The caller must pass an object. A member that is absent does not count as different; whether
    // it has to be present is decided by "required".
    for (const auto& [name, constant] : node->constant_members) {
        auto it = value.find(name);
        if (it != value.end() && !json_equal(*constant, *it)) return true;
    }
    return false;
}

// Answers whether the value meets the node. depth counts nested schemas as well as reference hops,
// and going past the limit refuses the value, so neither deep input nor a recursive schema can
// recurse without bound.
bool evaluate(const CompiledNode* node, const Json& value, unsigned depth) {
    if (depth > kMaxSchemaDepth) return false;
    while (node->is_ref) {
        node = node->ref_target;
        // A reference that leads nowhere refuses the value, and so does a loop of references once
        // the hops use up the depth.
        if (node == nullptr || ++depth > kMaxSchemaDepth) return false;
    }
    if (!node->is_object) return true;
    if (value.is_object() && differs_from_a_constant_member(node, value)) return false;

    // For "type": ["string", "null"] the mask is 16 + 1 = 17. A null value has bit 1 and passes,
    // while an integer has 96, shares no bit with 17 and is refused.
    if (node->has_type && (node->type_mask & value_bits(value)) == 0) return false;
    if (node->constant != nullptr && !json_equal(*node->constant, value)) return false;
    if (node->enumeration != nullptr &&
        std::none_of(node->enumeration->begin(), node->enumeration->end(),
                     [&value](const Json& choice) { return json_equal(choice, value); }))
        return false;

    const unsigned inner = depth + 1;
    if (node->has_all_of && count_accepting(node->all_of, value, inner) != node->all_of.size()) return false;
    if (node->has_any_of && count_accepting(node->any_of, value, inner) == 0) return false;
    // Exactly one alternative must accept; a value that meets two of them is refused just like one
    // that meets none.
    if (node->has_one_of && count_accepting_one_of(node, value, inner) != 1) return false;
    // If the "if" schema refuses the value, nothing follows from it and the remaining keywords
    // decide.
    if (node->if_node != nullptr && evaluate(node->if_node, value, inner) && node->then_node != nullptr &&
        !evaluate(node->then_node, value, inner))
        return false;

    // What remains applies to one kind of value each. A "minimum", for instance, says nothing
    // about a string, which "type" has to exclude if it is unwanted.
    switch (value.type()) {
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
        // The bound is inclusive: a minimum of 1 accepts 1 and refuses 0.
        return !node->minimum || *node->minimum <= value.get<double>();
    case Json::value_t::string: {
        const std::string& text = value.get_ref<const std::string&>();
        if (node->min_length || node->max_length) {
            // Lengths count characters (scalar values), not bytes.
            const auto length = utf8_scalar_count(text);
            // Text whose characters cannot be counted has no length to compare and is refused. For
            // countable text, "é" has length 1 although it takes two bytes.
            if (!length) return false;
            if (node->min_length && *node->min_length > *length) return false;
            if (node->max_length && *node->max_length < *length) return false;
        }
        switch (node->pattern) {
        case PatternKind::None:
            break;
        case PatternKind::Sha256:
            if (!matches_sha256_pattern(text)) return false;
            break;
        case PatternKind::UtcDateTime:
            if (!matches_utc_date_time_pattern(text)) return false;
            break;
        case PatternKind::Unknown:
            return false;
        }
        if (node->format == FormatKind::Unknown) return false;
        return node->format != FormatKind::DateTime || matches_date_time_format(text);
    }
    case Json::value_t::array:
        if (node->items == nullptr) return true;
        return std::all_of(value.begin(), value.end(),
                           [&](const Json& element) { return evaluate(node->items, element, inner); });
    case Json::value_t::object:
        return check_object(node, value, inner);
    default:
        return true; // null and booleans have no kind-specific keywords
    }
}

// A few names are looked up; many are walked beside the object's members, both being
// in byte order.
constexpr std::size_t kLookUpAtMost = 3;

bool has_all_members(const CompiledNode* node, const Json& value) {
    if (node->required.size() <= kLookUpAtMost) {
        // Also covers a schema without "required": the list is empty and the test passes.
        return std::all_of(node->required.begin(), node->required.end(),
                           [&value](std::string_view name) { return value.find(name) != value.end(); });
    }
    auto member_it = value.begin();
    for (std::string_view name : node->required) {
        // The cursor only moves forward, so the whole list takes one pass. For required a, b, c, d
        // and members a, b, d, it stands on d when c is sought, and the object is refused.
        while (member_it != value.end() && std::string_view(member_it.key()) < name)
            ++member_it;
        if (member_it == value.end() || member_it.key() != name) return false;
    }
    return true;
}

// inner is already one level deeper than the object's own node, so member values are evaluated
// with it unchanged.
bool check_object(const CompiledNode* node, const Json& value, unsigned inner) {
    if (node->required_rejects || !has_all_members(node, value)) return false;
    if (!node->has_properties) return true;
    // Looking names up cannot reveal members the schema does not name, so a closed object always
    // takes the full walk below.
    if (!node->closed && node->properties.size() <= kLookUpAtMost) {
        for (const auto& [name, property] : node->properties) {
            auto it = value.find(name);
            if (it != value.end() && !evaluate(property, *it, inner)) return false;
        }
        return true;
    }
    auto property = node->properties.begin();
    for (auto it = value.begin(); it != value.end(); ++it) {
        const std::string_view name = it.key();
        // Passes over properties the object does not have; they are optional here, since required
        // names were checked above. The walk relies on both sides being in byte order.
        while (property != node->properties.end() && property->first < name)
            ++property;
        if (property == node->properties.end() || property->first != name) {
            if (node->closed) return false; // a member the record does not name
            continue;
        }
        if (!evaluate(property->second, it.value(), inner)) return false;
    }
    return true;
}

std::size_t count_accepting(const std::vector<const CompiledNode*>& parts, const Json& value,
                            unsigned depth) {
    std::size_t accepted = 0;
    for (const CompiledNode* part : parts)
        accepted += evaluate(part, value, depth) ? 1 : 0;
    return accepted;
}

// Gives the same count as evaluating every alternative, but skips those whose constant already
// rules them out.
std::size_t count_accepting_one_of(const CompiledNode* node, const Json& value, unsigned depth) {
    if (node->one_of_tag_values.empty() || !value.is_object())
        return count_accepting(node->one_of, value, depth);
    auto tag = value.find(node->one_of_tag);
    // An absent tag contradicts no constant, so each alternative still has to be evaluated in
    // full.
    if (tag == value.end()) return count_accepting(node->one_of, value, depth);
    std::size_t accepted = 0;
    for (std::size_t i = 0; i < node->one_of.size(); ++i) {
        // With constants "a" and "b", a value tagged "b" skips the first alternative and evaluates
        // the second. A tag that matches none leaves the count at 0, and "oneOf" refuses.
        if (!json_equal(*node->one_of_tag_values[i], *tag)) continue; // refused on its constant
        accepted += evaluate(node->one_of[i], value, depth) ? 1 : 0;
    }
    return accepted;
}

} // namespace

// Starts with an empty set instead of a null pointer, so check_schema_node can search it before
// any document is added.
SchemaRegistry::SchemaRegistry() : compiled_(std::make_unique<detail::CompiledSchemas>()) {}
SchemaRegistry::SchemaRegistry(SchemaRegistry&&) noexcept = default;
SchemaRegistry& SchemaRegistry::operator=(SchemaRegistry&&) noexcept = default;
// Defined here, like the move operations, because unique_ptr needs the complete CompiledSchemas
// type to delete it.
SchemaRegistry::~SchemaRegistry() = default;

// Fails without touching the registry when the text does not parse or has no string "$id"; that id
// is the name other documents refer to it by.
tl::expected<void, std::string> SchemaRegistry::add_text(std::string_view text) {
    auto document = read_json(text);
    if (!document) return tl::make_unexpected(document.error().message);
    const Json* id = document->is_object() ? find_member(*document, "$id") : nullptr;
    if (id == nullptr || !id->is_string())
        return tl::make_unexpected(std::string("schema document has no string $id"));
    // Copied out first, because id points into the document that the next line moves away.
    std::string key = id->get<std::string>();
    add(std::move(key), std::move(*document));
    return {};
}

void SchemaRegistry::add(std::string id, Json document) {
    // A document with an id already held replaces the old one. Nodes prepared from the old one
    // then point at data that is gone until prepare has run, so no check may run at the same time.
    documents_.insert_or_assign(std::move(id), JsonBox(std::move(document)));
    prepare();
}

// A reference may point into any document held, so everything is prepared again.
void SchemaRegistry::prepare() {
    auto compiled = std::make_unique<detail::CompiledSchemas>();
    // Passes no earlier set: reusing nodes of the current one would leave links into it after it
    // is replaced below.
    Compiler compiler(*this, *compiled, nullptr);
    for (const auto& [id, box] : documents_) {
        const Json& document = box.get();
        compiler.compile(document, document);
        if (!document.is_object()) continue;
        const Json* definitions = find_member(document, "$defs");
        if (definitions == nullptr || !definitions->is_object()) continue;
        // Compiling the root reaches only those definitions that something refers to. Compiling
        // each one here lets check_schema_node find it ready when a caller starts from it.
        for (const auto& definition : *definitions)
            compiler.compile(definition, document);
    }
    // Swapped in only when complete. Because every addition prepares all documents again, adding
    // three one by one prepares 1 + 2 + 3 = 6.
    compiled_ = std::move(compiled);
}

const Json* SchemaRegistry::find(std::string_view id) const {
    auto it = documents_.find(id);
    // The pointer refers to the registry's own copy of the document, not to a new one.
    return it == documents_.end() ? nullptr : &it->second.get();
}

// document is the one in which "#" references of schema resolve. depth lets a caller already
// inside an evaluation carry on its count instead of starting a new allowance.
bool check_schema_node(const SchemaRegistry& registry, const Json& document, const Json& schema,
                       const Json& value, unsigned depth) {
    if (const CompiledNode* prepared = registry.compiled().find(schema, document))
        return evaluate(prepared, value, depth);
    // A schema the registry does not hold: prepare it for this one call, reusing what
    // the registry prepared wherever a reference leads into its documents.
    CompiledSchemas local;
    // Links run from the local nodes to the registry's and never back, so the local set can be
    // dropped on return.
    Compiler compiler(registry, local, &registry.compiled());
    return evaluate(compiler.compile(schema, document), value, depth);
}

} // namespace selka

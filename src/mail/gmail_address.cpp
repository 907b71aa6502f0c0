/*
 * Normalises mail addresses, tests whether a message id can be answered, and derives account ids
 * and hex digests. The work is on text alone, with no shared state. Deriving an account id does
 * not normalise its input, so an address has to go through normalize_gmail_address first, or two
 * spellings of one mailbox get two ids.
 */
#include "mail/gmail_address.hpp"

#include "mail/google_registration.hpp"
#include "platform/crypto.hpp"
#include "platform/hex.hpp"
#include "platform/utf8.hpp"

namespace selka {
namespace {

constexpr std::size_t kAddressMaxBytes = 254;
constexpr std::size_t kLocalPartMaxBytes = 64;
constexpr std::size_t kDomainMaxBytes = 253;
// Includes the dot, so callers that care where dots stand must test that separately.
constexpr std::string_view kLocalPartSymbols = ".!#$%&'*+-/=?^_`{|}~";
constexpr std::string_view kAccountIdPrefix = "gmail-";
constexpr std::size_t kAnswerableMessageIdMaxBytes = 256;

bool is_local_part_byte(char c) {
    return is_ascii_letter_or_digit(c) || kLocalPartSymbols.find(c) != std::string_view::npos;
}

bool is_domain_byte(char c) {
    return is_ascii_letter_or_digit(c) || c == '-' || c == '.';
}

// At least one inner dot is required: "example.com" passes, while "localhost", ".com" and "a..b"
// do not.
bool is_valid_domain(std::string_view domain) {
    if (domain.empty() || domain.size() > kDomainMaxBytes) return false;
    if (domain.front() == '.' || domain.back() == '.') return false;
    if (domain.find('.') == std::string_view::npos || domain.find("..") != std::string_view::npos)
        return false;
    for (char c : domain)
        if (!is_domain_byte(c)) return false;
    return true;
}

// RFC 5322's dot-atom-text: atext runs joined by single dots.
bool is_dot_atom_text(std::string_view text) {
    if (text.empty() || text.front() == '.' || text.back() == '.' ||
        text.find("..") != std::string_view::npos)
        return false;
    for (char c : text)
        if (!is_local_part_byte(c)) return false;
    return true;
}

// RFC 5322's no-fold-literal: "[" then printable ASCII other than "[", "]" and "\", then "]".
bool is_no_fold_literal(std::string_view text) {
    // The size test comes first because front() and back() need a byte to read, and a lone "["
    // must not match both ends. "[]" passes with nothing inside.
    if (text.size() < 2 || text.front() != '[' || text.back() != ']') return false;
    for (char c : text.substr(1, text.size() - 2))
        if (c < '!' || c > '~' || c == '[' || c == ']' || c == '\\') return false;
    return true;
}

} // namespace

bool is_answerable_message_id(std::string_view text) {
    // "<>" gets past this line and is refused below for want of an "@".
    if (text.size() < 2 || text.size() > kAnswerableMessageIdMaxBytes || text.front() != '<' ||
        text.back() != '>')
        return false;
    const std::string_view inside = text.substr(1, text.size() - 2);
    // Splits at the first "@", so a second one falls into the right side. "<a@b@c>" is refused
    // there, but "<a@[b@c]>" passes, because the bracketed form allows "@".
    const std::size_t at = inside.find('@');
    if (at == std::string_view::npos) return false;
    const std::string_view right = inside.substr(at + 1);
    return is_dot_atom_text(inside.substr(0, at)) && (is_dot_atom_text(right) || is_no_fold_literal(right));
}

std::string sha256_hex(std::string_view bytes) {
    const Sha256Digest digest = sha256(bytes);
    return hex_lower(digest);
}

tl::expected<std::string, std::string> normalize_gmail_address(std::string_view text) {
    const auto refuse = tl::make_unexpected(std::string(kEnterValidGmailAddress));
    std::string address = ascii_lower(trim_unicode_whitespace(text));
    const std::size_t at = address.find('@');
    if (at == std::string::npos) return refuse;
    const std::string_view local = std::string_view(address).substr(0, at);
    const std::string_view domain = std::string_view(address).substr(at + 1);
    if (address.size() > kAddressMaxBytes || local.empty() || local.size() > kLocalPartMaxBytes)
        return refuse;
    if (!is_valid_domain(domain)) return refuse;
    for (char c : local)
        if (!is_local_part_byte(c)) return refuse;
    return address;
}

std::string derive_account_id(const GoogleClientRegistration& registration, std::string_view address) {
    // The client id is part of the hashed text, so the same address under another registration
    // gets a different account id.
    std::string material = registration.client_id;
    material.append("|").append(address);
    return std::string(kAccountIdPrefix) + sha256_hex(material);
}

} // namespace selka

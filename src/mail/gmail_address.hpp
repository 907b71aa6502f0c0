#pragma once

// The account rules every part of the mail area shares: the one form of an address,
// the account id derived from it, and the hex digest they are written with.

#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace selka {

struct GoogleClientRegistration;

inline constexpr std::string_view kEnterValidGmailAddress =
    "Enter a valid Gmail or Google Workspace email address.";

// 64 lower-case hex digits of the SHA-256 of the bytes.
std::string sha256_hex(std::string_view bytes);

// The address trimmed of Unicode white space with its ASCII letters lower-cased, when
// it is a plain mailbox address (any domain that passes the rules, not only the
// provider's own); kEnterValidGmailAddress otherwise.
tl::expected<std::string, std::string> normalize_gmail_address(std::string_view text);

// A Message-ID a reply can name in In-Reply-To and References: RFC 5322's msg-id
// "<" dot-atom-text "@" (dot-atom-text / "[" *dtext "]") ">" (a domain literal such as
// "[192.0.2.1]" included), at most 256 bytes.
bool is_answerable_message_id(std::string_view text);

// "gmail-" + sha256_hex(client_id + "|" + normalized address): 70 characters.
std::string derive_account_id(const GoogleClientRegistration& registration, std::string_view address);

} // namespace selka

#pragma once

// The mail area as start-up leaves it: the shared mail service (mail/gmail_service.hpp),
// or, when the mail folder failed its check, the sentence every mail account call
// answers with for the rest of the process.

#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "mail/gmail_service.hpp"
#include "mail/gmail_storage.hpp"
#include "mail/registration_file.hpp"

namespace selka {

struct GmailContext {
    static constexpr std::string_view kManagedName = "ormin_selka::GmailContext";
    std::variant<std::shared_ptr<GmailService>, std::string> service;
};

} // namespace selka

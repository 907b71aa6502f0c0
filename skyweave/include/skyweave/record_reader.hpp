#pragma once

// Reads one registry record from a parsed JSON value by field name. Every record the
// registry stores or receives is read the same way: the value must be an object, each
// field is asked for by name with its kind, a member nobody asked for is refused, and
// whatever is wrong the answer is the record's own code (the reason is not kept, since
// a caller could only show it and the page shows codes).
//
//     RecordReader reader(value, kJournalInvalid);
//     Head head;
//     head.sequence = TRY(reader.counter("sequence"));
//     head.receipt_sha256 = TRY(reader.text("receipt_sha256"));
//     TRY(reader.finish());

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"
#include "skyweave/errors.hpp"

namespace selka::skyweave {

class RecordReader {
public:
    // `refusal` is the code of every failure of this record. The value must outlive the
    // reader.
    RecordReader(const Json& value, std::string_view refusal);

    // Required fields: absent, null or of another kind is a refusal.
    RegistryResult<std::string> text(std::string_view field);
    // An unsigned integer as read ("7"): a negative number or any double ("1.0") is refused.
    RegistryResult<std::uint64_t> counter(std::string_view field);
    RegistryResult<bool> flag(std::string_view field);
    RegistryResult<std::vector<std::string>> text_list(std::string_view field);
    // An object whose members are all strings.
    RegistryResult<std::map<std::string, std::string>> text_map(std::string_view field);
    // A nested record, to be read with a RecordReader of its own.
    RegistryResult<const Json*> record(std::string_view field);
    // Any JSON value at all (null included), carried as it is.
    RegistryResult<const Json*> value(std::string_view field);

    // The one kind of optional field: absent or null gives nothing; anything else must
    // be a string.
    RegistryResult<std::optional<std::string>> optional_text(std::string_view field);

    // Refuses the record when it holds a member that was never asked for.
    RegistryResult<void> finish() const;

private:
    // The member, noting that the field was asked for; nullptr when absent.
    RegistryResult<const Json*> member(std::string_view field);
    RegistryResult<const Json*> required(std::string_view field);
    tl::unexpected<RegistryError> refuse() const;

    const Json& value_;
    std::string refusal_;
    std::vector<std::string> asked_;
};

} // namespace selka::skyweave

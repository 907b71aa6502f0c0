/*
 * Stores unsent text through the drafts store and lets a write through only when its revision is
 * above the newest one stored. The close path unwraps JSON twice, first into one answer per
 * keeper, then into text and revision, before it reaches the same keep.
 */
#include "hub/unsent_composer.hpp"

#include "manor_client/drafts.hpp"
#include "platform/json_full.hpp"

namespace selka {

tl::expected<bool, ManorError> UnsentComposer::keep(std::string_view text, std::uint64_t revision) {
    std::lock_guard lock(mutex_);
    // newest_ starts at 0, so revision 0 is refused and 1 passes; a repeated revision is refused
    // too.
    if (revision <= newest_) return false;
    auto kept = keep_unsent_text(data_dir_, text, file_name_);
    if (!kept) return tl::make_unexpected(std::move(kept.error()));
    // Raised only after the write succeeded, so a failed keep can be tried again with the same
    // revision.
    newest_ = revision;
    return true;
}

tl::expected<std::string, ManorError> UnsentComposer::read() const {
    return read_unsent_text(data_dir_, file_name_);
}

void keep_answer_at_close(UnsentComposer& unsent, std::string_view answer) {
    auto parsed = read_json(answer);
    if (!parsed || !parsed->is_object()) return;
    const std::string* text = string_member(*parsed, "text");
    auto revision = non_negative_integer(member_or_null(*parsed, "revision"));
    if (text == nullptr || !revision) return;
    // Nobody is left to hear a failure: the window is closing.
    (void)unsent.keep(*text, *revision);
}

void keep_answers_at_close(UnsentComposer& composer, UnsentComposer& outgoing, std::string_view answer) {
    auto parsed = read_json(answer);
    if (!parsed || !parsed->is_object()) return;
    if (const std::string* words = string_member(*parsed, "composer")) keep_answer_at_close(composer, *words);
    if (const std::string* words = string_member(*parsed, "outgoing")) keep_answer_at_close(outgoing, *words);
}

} // namespace selka

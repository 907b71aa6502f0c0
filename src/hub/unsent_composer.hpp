#pragma once

// The composer's unsent text, kept on this computer as the owner types and when the
// window closes (manor_client/drafts.hpp keeps it sealed), and read back when the page
// starts again. Nothing of it leaves the machine.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "manor_client/drafts.hpp"
#include "manor_client/errors.hpp"

namespace selka {

// Every keep carries the page's revision of the text, which only grows while the process
// runs. A keep older than the newest kept is passed over: a keep that waited on the
// blocking pool never writes over newer words, such as those the window's close kept.
// The composer's words are kept in "composer.json"; the mail area's outgoing editor has
// a keeper of its own on "outgoing-editor.json", with revisions of its own.
class UnsentComposer {
public:
    explicit UnsentComposer(std::string data_dir, std::string_view file_name = kUnsentFileName)
        : data_dir_(std::move(data_dir)), file_name_(file_name) {}

    // True when the text was kept (an empty one removes what was kept), false when a
    // newer revision was kept already; the store's failure otherwise.
    tl::expected<bool, ManorError> keep(std::string_view text, std::uint64_t revision);
    // The kept text, empty when none.
    tl::expected<std::string, ManorError> read() const;

private:
    std::string data_dir_;
    std::string file_name_;
    std::mutex mutex_;
    std::uint64_t newest_ = 0;
};

// The managed object.
struct ComposerKeep {
    static constexpr std::string_view kManagedName = "ormin_selka::ComposerKeep";
    std::shared_ptr<UnsentComposer> unsent;
};

// The page's answer when the window closes: the JSON text {"text": string, "revision":
// integer}; anything else keeps nothing.
void keep_answer_at_close(UnsentComposer& unsent, std::string_view answer);

// The outgoing editor's keeper, managed beside the composer's.
struct OutgoingKeep {
    static constexpr std::string_view kManagedName = "ormin_selka::OutgoingKeep";
    std::shared_ptr<UnsentComposer> unsent;
};

// What the window asks its page when the owner closes it, for both keepers at once: the
// JSON text {"composer": answer, "outgoing": answer}, each answer what the page's
// `atClose` of that keeper gives: the words and their revision as the JSON text
// {"text", "revision"}, or an empty string when it keeps nothing.
inline constexpr std::string_view kUnsentAtCloseScript =
    "(() => { const ask = (keep) => keep && typeof keep.atClose === 'function' ? String(keep.atClose()) : '';"
    " return JSON.stringify({composer: ask(window.SelkaComposerKeep),"
    " outgoing: ask(window.SelkaPostwellOutgoing)}); })()";

// Hands each keeper its part of that answer; anything else keeps nothing.
void keep_answers_at_close(UnsentComposer& composer, UnsentComposer& outgoing, std::string_view answer);

} // namespace selka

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

#include "manor_client/errors.hpp"

namespace selka {

// Every keep carries the page's revision of the text, which only grows while the process
// runs. A keep older than the newest kept is passed over: a keep that waited on the
// blocking pool never writes over newer words, such as those the window's close kept.
class UnsentComposer {
public:
    explicit UnsentComposer(std::string data_dir) : data_dir_(std::move(data_dir)) {}

    // True when the text was kept (an empty one removes what was kept), false when a
    // newer revision was kept already; the store's failure otherwise.
    tl::expected<bool, ManorError> keep(std::string_view text, std::uint64_t revision);
    // The kept text, empty when none.
    tl::expected<std::string, ManorError> read() const;

private:
    std::string data_dir_;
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

// What the window asks its page when the owner closes it: the composer's text and its
// revision as that JSON text, or an empty string when the page keeps no composer.
inline constexpr std::string_view kComposerAtCloseScript =
    "(() => { const keep = window.SelkaComposerKeep;"
    " return keep && typeof keep.atClose === 'function' ? String(keep.atClose()) : ''; })()";

} // namespace selka

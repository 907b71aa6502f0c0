#include "shell/pending_commands.hpp"

#include <nlohmann/json.hpp>

namespace selka::pending_commands {
namespace {

// Refusals for a caller other than the main window, each its command's own.
constexpr std::string_view kPostwellWindowCode = "POSTWELL_MAIN_WINDOW_REQUIRED";

// The answers from the main window while the work is not built: each says what is
// missing and, as every failure here does, what stayed as it was.
constexpr std::string_view kPostwellUnavailable = "POSTWELL_NATIVE_UNAVAILABLE";

// The main-window rule first, before anything is read: a refusal for any other caller.
CommandResult main_window_only(const CommandCall& call, InvokeReply refusal, InvokeReply unavailable) {
    return call.from_main_window() ? std::move(unavailable) : std::move(refusal);
}

CommandResult plain_command(const CommandCall& call, std::string_view window_refusal,
                            std::string_view unavailable) {
    return main_window_only(call, plain_rejection(window_refusal), plain_rejection(unavailable));
}

} // namespace

CommandResult selka_postwell(const CommandCall& call) {
    return plain_command(call, kPostwellWindowCode, kPostwellUnavailable);
}

} // namespace selka::pending_commands

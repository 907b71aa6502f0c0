#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "context/app_context.hpp"
#include "platform/shell/shell.hpp"

namespace selka {

// The name on the session bus of the owner's one program for a data directory: the
// application's identifier and a digest of the directory, so that owners (and tests)
// with data directories of their own never meet.
std::string one_program_name(std::string_view identifier, const std::filesystem::path& data_directory);

// The lock file in the data directory held by the one program while it runs.
inline constexpr std::string_view kProgramLockName = ".program.lock";

// The lines a second start writes (to standard error) before it exits with 0.
inline constexpr std::string_view kHandedOverLine =
    "ORMIN.SELKA is already running: its window was brought to the front";
inline constexpr std::string_view kAlreadyRunningLine = "ORMIN.SELKA is already running";

enum class ProgramClaim {
    First,      // this process is the one program; the stores are its own
    HandedOver, // the program already running was asked to show its window
    Running,    // another process holds the data directory's lock
};

// Claims the data directory for this process: the desktop's way first (the name on the
// session bus; a second start asks the first to show its window), then the lock in the
// data directory, which is the guard where no session bus answers. The lock is held in
// `app`'s state until the process ends.
ProgramClaim claim_one_program(shell::App& app, std::string_view identifier,
                               const std::filesystem::path& data_directory);

} // namespace selka

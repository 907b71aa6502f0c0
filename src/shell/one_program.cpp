#include "shell/one_program.hpp"

#include <chrono>
#include <memory>

#include "manor_client/custody.hpp"
#include "platform/crypto.hpp"
#include "platform/hex.hpp"

namespace selka {
namespace {

// Sixteen hex digits of the digest: one data directory per owner's name, without
// putting the path itself on the bus. A bus name's element may not start with a digit.
constexpr std::size_t kNameDigits = 16;

// The lock of the data directory, held from the claim until the process ends.
struct ProgramLock {
    static constexpr std::string_view kManagedName = "ormin_selka::ProgramLock";
    std::shared_ptr<CustodyLock> held;
};

} // namespace

std::string one_program_name(std::string_view identifier, const std::filesystem::path& data_directory) {
    return std::string(identifier) + ".d" + hex_lower(sha256(data_directory.string())).substr(0, kNameDigits);
}

ProgramClaim claim_one_program(shell::App& app, std::string_view identifier,
                               const std::filesystem::path& data_directory) {
    auto handed = app.hand_over_to_running(one_program_name(identifier, data_directory));
    if (handed && *handed) return ProgramClaim::HandedOver;
    // The lock is the guard either way: it also holds when the first process answers on
    // another bus, or on none. A directory that cannot be opened is left to the setup
    // step, which says what is wrong with it.
    auto directory = open_custody_dir(data_directory.string(), true, CustodyMode::Private);
    if (!directory) return ProgramClaim::First;
    auto lock = lock_custody_file(*directory, kProgramLockName, std::chrono::nanoseconds::zero());
    if (!lock) {
        if (lock.error().category() == ErrorCategory::would_block) return ProgramClaim::Running;
        return ProgramClaim::First;
    }
    app.handle().state().manage(ProgramLock{std::make_shared<CustodyLock>(std::move(*lock))});
    return ProgramClaim::First;
}

} // namespace selka

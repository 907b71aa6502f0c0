// A second process for the sealed-store tests: it shares nothing with the test but the
// environment and the files, so whatever it finds (the sealing key, the identity) must
// have been found again on disk or in the keyring, not kept in memory.
//
//   sealed_store_probe identity <data-dir>    prints the device id ensure_device_identity gives
//   sealed_store_probe seal <private-path> <text>  writes the text as a sealed private file
//   sealed_store_probe unseal <private-path>  prints the unsealed payload
//   sealed_store_probe hold-lock <dir> <name> takes the lock file, prints "LOCKED", and holds
//                                             it until its standard input ends
//
// Failures go to standard error as the error's text, with exit status 1; usage errors 2.

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>

#include "manor_client/custody.hpp"
#include "manor_client/identity.hpp"
#include "manor_client/sealed_store.hpp"

namespace {

int fail(const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    return 1;
}

int print_identity(const char* data_dir) {
    auto client = selka::ensure_device_identity(data_dir);
    if (!client) return fail(client.error().display());
    std::printf("%s\n", client->store().device_id.c_str());
    return 0;
}

int write_sealed(const char* path, std::string_view text) {
    auto written = selka::write_private_store(
        path, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    if (!written) return fail(written.error().display());
    return 0;
}

int print_unsealed(const char* path) {
    auto payload = selka::read_private_store(path);
    if (!payload) return fail(payload.error().text());
    std::fwrite(payload->data(), 1, payload->size(), stdout);
    return 0;
}

int hold_lock(const char* dir_path, const char* name) {
    auto dir = selka::open_custody_dir(dir_path, true, selka::CustodyMode::Private);
    if (!dir) return fail(dir.error().text());
    auto lock = selka::lock_custody_file(*dir, name, std::chrono::nanoseconds::zero());
    if (!lock) return fail(lock.error().text());
    std::printf("LOCKED\n");
    std::fflush(stdout);
    char buffer[64];
    while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    std::string_view command = argc > 1 ? argv[1] : "";
    if (command == "identity" && argc == 3) return print_identity(argv[2]);
    if (command == "seal" && argc == 4) return write_sealed(argv[2], argv[3]);
    if (command == "unseal" && argc == 3) return print_unsealed(argv[2]);
    if (command == "hold-lock" && argc == 4) return hold_lock(argv[2], argv[3]);
    std::fprintf(
        stderr,
        "usage: sealed_store_probe identity DIR | seal PATH TEXT | unseal PATH | hold-lock DIR NAME\n");
    return 2;
}

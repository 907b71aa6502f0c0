// Another process using the mail folder and the vault as a second instance of the
// program would: it writes or reads the accounts file or a refresh record and prints
// what it got ("ok", "ok-unverified", the secret, or the failure text) on one line.
//
//   gmail_store_probe accounts-write <gmail folder> <bytes file> <expected digest | ->
//   gmail_store_probe accounts-read <gmail folder> <client id>
//   gmail_store_probe credential-write <gmail folder> <entry> <secret>
//   gmail_store_probe credential-read <gmail folder> <entry>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "mail/gmail_credentials.hpp"
#include "mail/gmail_storage.hpp"
#include "mail/google_registration.hpp"

namespace {

int answer(bool ok, const std::string& line) {
    std::printf("%s\n", line.c_str());
    return ok ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    using namespace selka;
    if (argc < 4) return answer(false, "usage");
    const std::string_view command = argv[1];
    const std::string folder = argv[2];
    if (command == "accounts-write" && argc == 5) {
        std::ifstream in(argv[3], std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::optional<std::string> expected;
        if (std::string_view(argv[4]) != "-") expected = argv[4];
        auto written =
            write_gmail_accounts(folder, bytes, expected, [] { return tl::expected<void, std::string>{}; });
        if (!written) return answer(false, written.error());
        return answer(true, *written == AccountsWrite::Written ? "ok" : "ok-unverified");
    }
    if (command == "accounts-read" && argc == 4) {
        auto loaded = load_gmail_accounts(folder, GoogleClientRegistration(argv[3], std::nullopt));
        if (!loaded) return answer(false, loaded.error());
        return answer(true, *encode_gmail_accounts(loaded->accounts));
    }
    GmailVaultAccess access(folder, system_credential_vault());
    if (command == "credential-write" && argc == 5) {
        std::string_view secret = argv[4];
        auto written = write_gmail_credential(
            access, argv[3], {reinterpret_cast<const std::uint8_t*>(secret.data()), secret.size()});
        return written ? answer(true, "ok") : answer(false, written.error());
    }
    if (command == "credential-read" && argc == 4) {
        auto read = read_gmail_credential(access, argv[3]);
        if (!read) return answer(false, read.error());
        return answer(true, std::string(reinterpret_cast<const char*>(read->data()), read->size()));
    }
    return answer(false, "usage");
}

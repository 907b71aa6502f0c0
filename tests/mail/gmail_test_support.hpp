#pragma once

// What the mail folder tests share: a throwaway user with a mail folder, the test
// client's registration, and the store probe run as another process.

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "mail/gmail_address.hpp"
#include "mail/gmail_storage.hpp"
#include "mail/google_registration.hpp"
#include "selka_tree_paths.hpp"
#include "support/files.hpp"
#include "support/scoped_env.hpp"

namespace selka::test {

inline constexpr std::string_view kTestClientId = "1234567890-standin.apps.googleusercontent.com";
inline constexpr std::string_view kOtherClientId = "9876543210-another.apps.googleusercontent.com";

inline GoogleClientRegistration test_registration(std::string_view id = kTestClientId) {
    return GoogleClientRegistration(std::string(id), std::nullopt);
}

inline void write_bytes(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    ::chmod(path.c_str(), 0600);
}

// The names in a folder that start with `prefix`.
inline std::vector<std::string> names_starting(const std::filesystem::path& dir, std::string_view prefix) {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        if (entry.path().filename().string().starts_with(prefix))
            found.push_back(entry.path().filename().string());
    return found;
}

// A throwaway user whose application data folder holds a checked mail folder.
class MailFolderUser {
public:
    MailFolderUser() {
        auto checked = check_gmail_storage(folder().string());
        if (!checked) throw std::runtime_error(checked.error());
    }
    std::filesystem::path folder() const { return user_.config_home() / "org.ormin.selka.sprig" / "gmail"; }
    std::filesystem::path accounts_file() const { return folder() / std::string(kAccountsFileName); }
    IsolatedUser& user() { return user_; }
    const IsolatedUser& user() const { return user_; }

private:
    IsolatedUser user_{"selka-mail"};
};

// Runs the store probe with `args` (each quoted) and gives its one line of output.
// `env_prefix` ("NAME=value ...") changes the probe's environment.
inline FILE* start_store_probe(const std::vector<std::string>& args, const std::string& env_prefix = "") {
    std::string command = env_prefix.empty() ? "" : "env " + env_prefix + " ";
    command += SELKA_GMAIL_STORE_PROBE;
    for (const auto& arg : args)
        command += " '" + arg + "'";
    return ::popen(command.c_str(), "r");
}
inline std::string finish_store_probe(FILE* probe) {
    std::string out;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, probe) != nullptr)
        out += buffer;
    ::pclose(probe);
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}
inline std::string run_store_probe(const std::vector<std::string>& args, const std::string& env_prefix = "") {
    return finish_store_probe(start_store_probe(args, env_prefix));
}

} // namespace selka::test

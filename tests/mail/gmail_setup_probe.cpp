// The real setup step in a program of its own, so that the shipped registration lies
// beside it: prepares the managed state for the application data directory given, then
// prints what the mail area holds ("service <folder>" or the storage sentence).
//
//   gmail_setup_probe <application data directory>

#include <cstdio>
#include <memory>
#include <variant>

#include "mail/gmail_context.hpp"
#include "platform/shell/state_registry.hpp"
#include "shell/setup.hpp"

int main(int argc, char** argv) {
    using namespace selka;
    if (argc != 2) return 2;
    shell::StateRegistry registry;
    auto prepared = prepare_managed_state(registry, argv[1]);
    if (!prepared) {
        std::printf("setup failed: %s\n", prepared.error().c_str());
        return 1;
    }
    const auto& gmail = registry.get<GmailContext>();
    if (const auto* service = std::get_if<std::shared_ptr<GmailService>>(&gmail.service))
        std::printf("service %s\n", (*service)->gmail_folder.c_str());
    else
        std::printf("%s\n", std::get<std::string>(gmail.service).c_str());
    return 0;
}

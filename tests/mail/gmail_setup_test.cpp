// The real setup step on a fresh HOME: the registration laid beside the program is
// installed compact and the mail service registered; a refused one is one line on the
// standard error stream and start-up goes on.

#include <string>

#include <gtest/gtest.h>

#include "gmail_test_support.hpp"
#include "mail/registration_file.hpp"
#include "selka_tree_paths.hpp"
#include "support/temp_dir.hpp"

namespace selka {
namespace {

namespace fs = std::filesystem;

struct SetupRun {
    std::string out;
    std::string err;
};

SetupRun run_setup(const char* probe, const fs::path& app_dir, const fs::path& err_file) {
    FILE* child = ::popen(
        ("'" + std::string(probe) + "' '" + app_dir.string() + "' 2>'" + err_file.string() + "'").c_str(),
        "r");
    SetupRun run{test::finish_store_probe(child), ""};
    run.err = test::read_file(err_file);
    return run;
}

TEST(GmailSetupStep, InstallsTheRegistrationBesideTheProgramAndRegistersTheService) {
    test::IsolatedUser user("selka-mail-setup");
    const fs::path app_dir = user.config_home() / "org.ormin.selka.sprig";
    auto run = run_setup(SELKA_GMAIL_SETUP_PROBE, app_dir, user.root() / "stderr");
    EXPECT_EQ(run.out, "service " + (app_dir / "gmail").string());
    EXPECT_EQ(run.err, "");
    auto shaped = check_client_registration_shape(test::read_file(SELKA_GMAIL_SETUP_FIXTURE));
    ASSERT_TRUE(shaped);
    EXPECT_EQ(test::read_file(app_dir / "gmail" / "google-desktop-client.json"), *shaped);
    EXPECT_LT(shaped->size(), test::read_file(SELKA_GMAIL_SETUP_FIXTURE).size());
    auto loaded = load_gmail_registration((app_dir / "gmail").string());
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(loaded->client_id, test::kTestClientId);
}

TEST(GmailSetupStep, ARefusedRegistrationIsOneLineAndStartUpGoesOn) {
    test::IsolatedUser user("selka-mail-setup");
    const fs::path app_dir = user.config_home() / "org.ormin.selka.sprig";
    auto run = run_setup(SELKA_GMAIL_SETUP_REFUSED_PROBE, app_dir, user.root() / "stderr");
    EXPECT_EQ(run.out, "service " + (app_dir / "gmail").string());
    EXPECT_EQ(run.err, "GMAIL_BUNDLE_REFUSED:bundle_shape\n");
    EXPECT_FALSE(fs::exists(app_dir / "gmail" / "google-desktop-client.json"));
}

} // namespace
} // namespace selka

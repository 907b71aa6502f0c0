// The client registration's install at start-up over the shipped file's edge cases, and
// the per-operation load of the installed copy.

#include <string>

#include <gtest/gtest.h>

#include "gmail_test_support.hpp"
#include "mail/registration_file.hpp"
#include "platform/json_full.hpp"

namespace selka {
namespace {

namespace fs = std::filesystem;
using test::MailFolderUser;
using test::read_file;
using test::write_bytes;

// Members are out of order, spaces surround the first colon and a newline ends the text, so an
// install that copied bytes unchanged would not match kInstalledFull.
constexpr std::string_view kShippedFull = R"({
  "installed" : {
    "redirect_uris": ["http://localhost", "urn:ietf:wg:oauth:2.0:oob"],
    "token_uri": "https://oauth2.googleapis.com/token",
    "client_secret": "GOCSPX-standin_secret",
    "client_id": "1234567890-standin.apps.googleusercontent.com",
    "auth_uri": "https://accounts.google.com/o/oauth2/auth",
    "project_id": "selka-standin",
    "auth_provider_x509_cert_url": "https://www.googleapis.com/oauth2/v1/certs"
  }
}
)";
// The same seven members with keys in byte order, so auth_provider_x509_cert_url comes before
// auth_uri because p sorts before u. Whitespace between tokens and the final newline are gone,
// while the redirect URIs keep their array order.
constexpr std::string_view kInstalledFull =
    R"({"installed":{"auth_provider_x509_cert_url":"https://www.googleapis.com/oauth2/v1/certs",)"
    R"("auth_uri":"https://accounts.google.com/o/oauth2/auth","client_id":"1234567890-standin.apps.googleusercontent.com",)"
    R"("client_secret":"GOCSPX-standin_secret","project_id":"selka-standin",)"
    R"("redirect_uris":["http://localhost","urn:ietf:wg:oauth:2.0:oob"],"token_uri":"https://oauth2.googleapis.com/token"}})";

std::string with_installed(const Json& installed) {
    return write_sorted_compact(Json{{"installed", installed}});
}

// The smallest registration the install accepts. Cases start from it so that the one member they
// add or replace is what decides the outcome.
Json minimal_installed() {
    return Json{{"client_id", std::string(test::kTestClientId)}};
}

// One user's shipped and installed copies, which share a file name but sit in different folders.
// No shipped folder exists until ship() is called or a test creates it.
struct Shipped {
    MailFolderUser mail;
    fs::path dir() const { return mail.user().root() / "resources" / "gmail"; }
    fs::path file() const { return dir() / "google-desktop-client.json"; }
    fs::path installed() const { return mail.folder() / "google-desktop-client.json"; }
    // Creating a folder that already exists is not an error, so a test can ship a second time to
    // change the shipped copy after an install.
    void ship(std::string_view bytes) {
        fs::create_directories(dir());
        write_bytes(file(), bytes);
    }
    tl::expected<RegistrationInstall, std::string> install() {
        return install_google_client_registration(mail.folder().string(), file().string());
    }
};

TEST(RegistrationInstall, AcceptsTheShippedShapesAndInstallsThemCompactInByteOrder) {
    Json with_null_uris = minimal_installed();
    // Null members must be left out of the installed file, not written as null: this case ends
    // with client_id alone. That matters for client_secret, because the loader refuses an
    // installed copy that holds it as null.
    with_null_uris["redirect_uris"] = nullptr;
    with_null_uris["client_secret"] = nullptr;
    // In the array form, values go by position: index 0 becomes client_id, 3 token_uri and 5
    // client_secret. The null entries leave no member behind, so seven positions yield three
    // members.
    struct Case {
        std::string name;
        std::string shipped;
        std::string installed;
    } cases[] = {
        {"every member, spaced and out of order", std::string(kShippedFull), std::string(kInstalledFull)},
        {"array forms",
         R"([["1234567890-standin.apps.googleusercontent.com",null,null,"https://oauth2.googleapis.com/token",null,"s-1",null]])",
         R"({"installed":{"client_id":"1234567890-standin.apps.googleusercontent.com","client_secret":"s-1",)"
         R"("token_uri":"https://oauth2.googleapis.com/token"}})"},
        {"null members are absent", with_installed(with_null_uris),
         R"({"installed":{"client_id":"1234567890-standin.apps.googleusercontent.com"}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs its own user, since an installed copy left by the previous case would
        // make the install answer AlreadyPresent.
        Shipped shipped;
        shipped.ship(c.shipped);
        auto installed = shipped.install();
        ASSERT_TRUE(installed) << installed.error();
        EXPECT_EQ(*installed, RegistrationInstall::Installed);
        EXPECT_EQ(read_file(shipped.installed()), c.installed);
        // Loads the copy just written, so the install's output is also proved readable by the
        // per-operation load. Every shipped text in the table must therefore carry kTestClientId.
        auto loaded = load_gmail_registration(shipped.mail.folder().string());
        ASSERT_TRUE(loaded) << loaded.error();
        EXPECT_EQ(loaded->client_id, test::kTestClientId);
    }
}

TEST(RegistrationInstall, RefusesEveryShapeOutsideTheShippedRules) {
    const std::string shape = "GMAIL_BUNDLE_REFUSED:bundle_shape";
    // Assignment adds a new key or overwrites client_id, so each use differs from an accepted
    // registration in one member.
    auto installed_with = [](std::string_view key, Json value) {
        Json installed = minimal_installed();
        installed[std::string(key)] = std::move(value);
        return with_installed(installed);
    };
    // Content faults share one refusal, while an oversized file is refused as bundle_read. The
    // oversized case is valid JSON followed by 32,769 spaces, so only its size is wrong. The
    // repeated member is written as raw text because a Json object holds one value per key.
    struct Case {
        std::string name;
        std::string shipped;
        std::string refusal;
    } cases[] = {
        {"extra member inside installed", installed_with("extra", "x"), shape},
        {"extra member at the top",
         write_sorted_compact(Json{{"installed", minimal_installed()}, {"other", 1}}), shape},
        {"a web registration", write_sorted_compact(Json{{"web", minimal_installed()}}), shape},
        {"web beside installed",
         write_sorted_compact(Json{{"installed", minimal_installed()}, {"web", Json::object()}}), shape},
        {"null client_id", installed_with("client_id", nullptr), shape},
        {"no installed", "{}", shape},
        {"repeated member", R"({"installed":{"client_id":"a","client_id":"b"}})", shape},
        {"client_id without the desktop suffix",
         installed_with("client_id", "1234567890-standin.apps.example.com"), shape},
        {"four bytes before the suffix", installed_with("client_id", "abcd.apps.googleusercontent.com"),
         shape},
        {"client_secret with a dot", installed_with("client_secret", "GOCSPX.secret"), shape},
        {"three redirect URIs",
         installed_with("redirect_uris",
                        Json::array({"http://localhost", "http://localhost", "http://localhost"})),
         shape},
        {"a loopback redirect URI", installed_with("redirect_uris", Json::array({"http://127.0.0.1"})),
         shape},
        {"no redirect URI", installed_with("redirect_uris", Json::array()), shape},
        {"another token endpoint", installed_with("token_uri", "https://example.com/token"), shape},
        {"project_id too long", installed_with("project_id", std::string(65, 'p')), shape},
        {"a number for project_id", installed_with("project_id", 7), shape},
        {"text after the value", with_installed(minimal_installed()) + " x", shape},
        {"larger than 32,768 bytes", with_installed(minimal_installed()) + std::string(32'769, ' '),
         "GMAIL_BUNDLE_REFUSED:bundle_read"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Shipped shipped;
        shipped.ship(c.shipped);
        auto installed = shipped.install();
        ASSERT_FALSE(installed);
        EXPECT_EQ(installed.error(), c.refusal);
        // A refusal must leave nothing in the mail folder, not even a partial file. The load that
        // follows then reports the registration as not configured, the answer for an absent copy,
        // and not as a damaged file.
        EXPECT_FALSE(fs::exists(shipped.installed()));
        auto loaded = load_gmail_registration(shipped.mail.folder().string());
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error(), kRegistrationNotConfigured);
    }
}

TEST(RegistrationInstall, PathsFoldersAndAnInstalledCopyAlreadyThere) {
    {
        Shipped shipped;
        // A missing shipped copy is a successful result with its own value, not an error, whether
        // the whole folder or just the file is absent.
        auto none = shipped.install();
        ASSERT_TRUE(none) << none.error();
        EXPECT_EQ(*none, RegistrationInstall::NotShipped) << "no shipped folder";
        fs::create_directories(shipped.dir());
        EXPECT_EQ(shipped.install(), RegistrationInstall::NotShipped) << "no shipped file";
        EXPECT_FALSE(fs::exists(shipped.installed()));
        // No file is shipped at this point, so getting a path refusal and not NotShipped shows
        // that the paths are checked before the shipped file is looked for. The install folder
        // must be absolute.
        EXPECT_EQ(install_google_client_registration("relative/gmail", shipped.file().string()).error(),
                  "GMAIL_BUNDLE_REFUSED:path");
        // The folder is right but the file name is not google-desktop-client.json, and that alone
        // is refused.
        EXPECT_EQ(install_google_client_registration(shipped.mail.folder().string(),
                                                     (shipped.dir() / "client.json").string())
                      .error(),
                  "GMAIL_BUNDLE_REFUSED:path");
        // An absent mail folder is refused, not created, and this too is reported ahead of the
        // missing shipped file.
        EXPECT_EQ(install_google_client_registration((shipped.mail.folder() / "absent").string(),
                                                     shipped.file().string())
                      .error(),
                  "GMAIL_BUNDLE_REFUSED:folder");
    }
    {
        // An installed copy is never replaced, even a directory of that name.
        Shipped shipped;
        // A valid shipped copy is needed here, so that AlreadyPresent can only come from the
        // directory standing at the installed path.
        shipped.ship(kShippedFull);
        fs::create_directory(shipped.installed());
        EXPECT_EQ(shipped.install(), RegistrationInstall::AlreadyPresent);
        EXPECT_TRUE(fs::is_directory(shipped.installed()));
    }
    {
        Shipped shipped;
        shipped.ship(kShippedFull);
        ASSERT_EQ(shipped.install(), RegistrationInstall::Installed);
        // The second shipped text holds only client_id, so replacing or merging the installed copy
        // would show up in the byte comparison below.
        shipped.ship(with_installed(minimal_installed()));
        EXPECT_EQ(shipped.install(), RegistrationInstall::AlreadyPresent);
        EXPECT_EQ(read_file(shipped.installed()), kInstalledFull)
            << "a changed shipped copy is never picked up";
    }
}

// Writes the installed copy directly, bypassing the install and its rules. The load is looser in
// one way, accepting an extra member that the install refuses, and stricter in another, refusing a
// null client_secret that the install would drop. Unparsable text and an oversized file give
// different errors.
TEST(RegistrationLoad, ReadsTheInstalledCopyAsItIsNow) {
    Json null_secret = minimal_installed();
    null_secret["client_secret"] = nullptr;
    Json extra = minimal_installed();
    extra["hand_edited"] = true;
    struct Case {
        std::string name;
        std::string installed;
        std::string expected; // empty: loads
    } cases[] = {
        {"hand-edited null secret", with_installed(null_secret), std::string(kRegistrationNeedsDesktopApp)},
        {"hand-edited extra member", with_installed(extra), ""},
        {"not JSON", "{\"installed\":", std::string(kRegistrationFileNeedsReview)},
        {"larger than 32,768 bytes", with_installed(minimal_installed()) + std::string(32'769, ' '),
         std::string(kGmailStorageNeedsReview)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MailFolderUser mail;
        write_bytes(mail.folder() / "google-desktop-client.json", c.installed);
        auto loaded = load_gmail_registration(mail.folder().string());
        if (c.expected.empty()) {
            ASSERT_TRUE(loaded) << loaded.error();
        } else {
            ASSERT_FALSE(loaded);
            EXPECT_EQ(loaded.error(), c.expected);
        }
    }
}

} // namespace
} // namespace selka

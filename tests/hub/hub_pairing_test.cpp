// The pairing road against the stand-in Manor on the local Manor address: asking who it
// is, pairing once the owner's fingerprint matched, following the owner's decision, and
// the shared pin of the local Manor that both editions honour. The stand-in must listen
// on 127.0.0.1:7433 exactly, so these tests hold the resource lock "manor7433".
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "edition/twin_home.hpp"
#include "hub_world.hpp"
#include "manor_client/manor_fixtures.hpp"
#include "platform/crypto.hpp"
#include "platform/hex.hpp"
#include "platform/json_full.hpp"
#include "support/files.hpp"
#include "support/http.hpp"
#include "support/standin_process.hpp"
#include "support/temp_dir.hpp"

namespace selka {
namespace {

using nlohmann::json;
using test::HubWorld;

constexpr std::uint16_t kLocalManorPort = 7433;
constexpr std::string_view kPairPath = "/desktop/v1/session/pair";

using test::read_file;

// The stand-in Manor on the local Manor address, with its control API.
class LocalManor {
public:
    explicit LocalManor(const std::filesystem::path& state_dir) {
        auto started = test::StandinProcess::start(
            {.module = "manor", .port = kLocalManorPort, .extra_args = {"--state", state_dir.string()}});
        if (!started) throw std::runtime_error("the stand-in Manor did not start: " + started.error());
        process_.emplace(std::move(*started));
    }

    json control_get(const std::string& action) const {
        return checked(test::http_get(process_->url("/__control/" + action)), action);
    }
    json control_post(const std::string& action, const json& body = json::object()) const {
        return checked(test::http_post_json(process_->url("/__control/" + action), body.dump()), action);
    }

    json identity() const { return control_get("manor"); }
    std::string fingerprint() const { return identity().at("fingerprint"); }
    // Requests the Manor received, optionally to one path.
    json requests(std::string_view path) const {
        return control_get("requests?path=" + std::string(path)).at("requests");
    }
    std::size_t pairing_posts() const {
        std::size_t posts = 0;
        for (const json& request : requests(kPairPath))
            if (request.at("method") == "POST") ++posts;
        return posts;
    }
    json pairings() const { return control_get("pairings").at("pairings"); }

private:
    static json checked(const tl::expected<test::HttpResponse, std::string>& reply,
                        const std::string& action) {
        if (!reply) throw std::runtime_error("control " + action + ": " + reply.error());
        if (reply->status != 200)
            throw std::runtime_error("control " + action + ": " + std::to_string(reply->status) + " " +
                                     reply->body);
        return json::parse(reply->body);
    }

    std::optional<test::StandinProcess> process_;
};

class HubPairing : public ::testing::Test {
protected:
    void SetUp() override {
        world_.emplace();
        manor_.emplace(world_->user().root() / "manor");
    }

    json pair(const std::string& fingerprint) {
        return world_->reply("pair", {{"url", "http://127.0.0.1:7433"}, {"fingerprint", fingerprint}});
    }

    std::string record() { return serialize_store((*world_->manor().lock())->store()); }

    std::optional<HubWorld> world_;
    std::optional<LocalManor> manor_;
};

TEST_F(HubPairing, TheOwnerPairsThisDeviceFromAskingToConnected) {
    const json identity = manor_->identity();
    test::ScopedEnv env;
    env.set("HOSTNAME", "owner-desk");

    json asked = world_->reply("ask_manor", {{"url", "http://127.0.0.1:7433"}});
    EXPECT_EQ(asked, (json{{"ok", true},
                           {"manor_id", identity.at("manor_id")},
                           {"fingerprint", identity.at("fingerprint")}}));
    // Asking changes nothing.
    EXPECT_EQ((*world_->manor().lock())->store().manor_url, std::nullopt);

    json paired = pair(asked.at("fingerprint"));
    ASSERT_EQ(paired["ok"], true) << paired;
    const json pairing = manor_->pairings().back();
    EXPECT_EQ(paired, (json{{"ok", true},
                            {"approval_code", pairing.at("approval_code")},
                            {"pairing_id", pairing.at("pairing_id")},
                            {"status", "PENDING"}}));
    EXPECT_EQ(pairing.at("device_name"), "owner-desk");

    // The shared pin names exactly this Manor: its address, id and full key digest.
    const std::string pin = read_file(world_->pin_file());
    json pinned = json::parse(pin);
    EXPECT_EQ(pinned["schema"], "SELKA_TWIN_LOCAL_AUTHORITY_PIN_V1");
    EXPECT_EQ(pinned["url"], "http://127.0.0.1:7433");
    EXPECT_EQ(pinned["manor_id"], identity.at("manor_id"));
    EXPECT_EQ(pinned["fingerprint"], identity.at("fingerprint_sha256"));
    struct stat pin_before {};
    ASSERT_EQ(::stat(world_->pin_file().c_str(), &pin_before), 0);

    EXPECT_EQ(world_->reply("poll_pairing"), (json{{"ok", true}, {"conn", "Pairing"}}));
    manor_->control_post("pairings/approve");
    EXPECT_EQ(world_->reply("poll_pairing"), (json{{"ok", true}, {"conn", "Connected"}}));
    EXPECT_EQ(world_->reply("poll_pairing"),
              (json{{"ok", false}, {"conn", "Degraded"}, {"error", "LOCAL: not pairing"}}));

    // Written once, never rewritten.
    struct stat pin_after {};
    ASSERT_EQ(::stat(world_->pin_file().c_str(), &pin_after), 0);
    EXPECT_EQ(pin_after.st_ino, pin_before.st_ino);
    EXPECT_EQ(pin_after.st_mtim.tv_nsec, pin_before.st_mtim.tv_nsec);
    EXPECT_EQ(read_file(world_->pin_file()), pin);

    // Once paired, a Manor presenting another key is a fake, and the record stays.
    const std::string paired_record = record();
    manor_->control_post("fault", {{"kind", "hello_other_key"}});
    json fake = world_->reply("ask_manor", {{"url", "http://127.0.0.1:7433"}});
    EXPECT_EQ(fake["ok"], false);
    EXPECT_EQ(fake["conn"], "FakeManor");
    EXPECT_TRUE(fake["error"].get<std::string>().starts_with("FAKE_MANOR: pinned ")) << fake;
    EXPECT_EQ(record(), paired_record);
}

// The owner refuses at the Manor: the poll says so once, then there is no pairing left
// to follow; the Manor's identity stays pinned in the record.
TEST_F(HubPairing, TheOwnersRefusalEndsThePairing) {
    const json identity = manor_->identity();
    json paired = pair(identity.at("fingerprint"));
    ASSERT_EQ(paired["ok"], true) << paired;
    manor_->control_post("pairings/refuse");
    EXPECT_EQ(
        world_->reply("poll_pairing"),
        (json{{"ok", false}, {"conn", "Degraded"}, {"error", "REFUSED: The owner refused this device"}}));
    EXPECT_EQ(world_->reply("poll_pairing"),
              (json{{"ok", false}, {"conn", "Degraded"}, {"error", "LOCAL: not pairing"}}));
    auto held = world_->manor().lock();
    const Store& store = (*held)->store();
    EXPECT_FALSE(store.pairing_id.has_value());
    EXPECT_FALSE(store.approval_code.has_value());
    EXPECT_TRUE(store.credential.is_null());
    EXPECT_EQ(store.manor_id, identity.at("manor_id").get<std::string>());
    EXPECT_EQ(store.manor_pubkey_b64, identity.at("manor_pubkey").get<std::string>());
}

// A record that already pins another key meets this Manor as a fake in the hello, for
// the identity check and for pairing alike: nothing is pinned, sent or stored.
TEST_F(HubPairing, ARecordPinningAnotherKeyMeetsAFakeManorAndPinsNothing) {
    const json identity = manor_->identity();
    {
        auto held = world_->manor().lock();
        Store& store = (*held)->store();
        store.manor_id = identity.at("manor_id").get<std::string>();
        store.manor_pubkey_b64 = identity.at("other_pubkey").get<std::string>();
    }
    const std::string before = record();
    const json fake = {{"ok", false},
                       {"conn", "FakeManor"},
                       {"error", "FAKE_MANOR: pinned " + identity.at("other_fingerprint").get<std::string>() +
                                     " but this Manor presents " +
                                     identity.at("fingerprint").get<std::string>()}};
    EXPECT_EQ(world_->reply("ask_manor", {{"url", "http://127.0.0.1:7433"}}), fake);
    EXPECT_EQ(pair(identity.at("fingerprint")), fake);
    EXPECT_FALSE(std::filesystem::exists(world_->pin_file()));
    EXPECT_EQ(manor_->pairing_posts(), 0u);
    EXPECT_EQ(record(), before);
}

TEST_F(HubPairing, APinOfAnotherManorStopsThePairingBeforeAnyRequest) {
    const json identity = manor_->identity();
    // The other edition pinned a Manor with another key at the same address.
    auto pinned = pin_local_manor_authority(
        world_->shared_dir().string(), "http://127.0.0.1:7433", identity.at("manor_id").get<std::string>(),
        pinned_key_fingerprint(identity.at("other_pubkey").get<std::string>()));
    ASSERT_TRUE(pinned) << pinned.error();
    const std::string before = record();

    EXPECT_EQ(pair(identity.at("fingerprint")),
              (json{{"ok", false}, {"error", "TWIN_SHARED_AUTHORITY_MISMATCH"}}));
    EXPECT_EQ(manor_->pairing_posts(), 0u);
    EXPECT_EQ(record(), before);
}

TEST_F(HubPairing, TheConfirmedFingerprintMustMatchByteForByte) {
    const std::string fingerprint = manor_->fingerprint();
    std::string upper = fingerprint;
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string before = record();
    std::vector<std::string> confirmations{" " + fingerprint, fingerprint + " ", fingerprint + "\n",
                                           fingerprint.substr(0, 14), std::string()};
    // A key whose fingerprint happens to hold only digits has no other case.
    if (upper != fingerprint) confirmations.push_back(upper);
    for (const std::string& confirmed : confirmations) {
        SCOPED_TRACE("[" + confirmed + "]");
        EXPECT_EQ(pair(confirmed), (json{{"ok", false}, {"error", "TWIN_MANOR_FINGERPRINT_MISMATCH"}}));
    }
    EXPECT_FALSE(std::filesystem::exists(world_->pin_file()));
    EXPECT_EQ(manor_->pairing_posts(), 0u);
    EXPECT_EQ(record(), before);
}

// A refused pairing request leaves the pin written; the retry confirms the same record.
TEST_F(HubPairing, ARetryAfterAFailedPairingRequestPassesTheSamePin) {
    test::ScopedEnv env;
    env.set("HOSTNAME", "");
    const std::string fingerprint = manor_->fingerprint();
    manor_->control_post("fault",
                         {{"kind", "http_error"}, {"status", 503}, {"body", "busy"}, {"path", kPairPath}});
    json refused = pair(fingerprint);
    EXPECT_EQ(refused, (json{{"ok", false}, {"conn", "Degraded"}, {"error", "REFUSED: 503 busy"}}));
    const std::string pin = read_file(world_->pin_file());
    ASSERT_FALSE(pin.empty());

    json paired = pair(fingerprint);
    ASSERT_EQ(paired["ok"], true) << paired;
    EXPECT_EQ(read_file(world_->pin_file()), pin);
    EXPECT_EQ(manor_->pairings().back().at("device_name"), ""); // set but empty is sent as is
}

TEST_F(HubPairing, APairingReplyWithoutItsMembersGivesNulls) {
    manor_->control_post(
        "fault",
        {{"kind", "reply_members"}, {"path", kPairPath}, {"omit", json::array({"status", "pairing_id"})}});
    json paired = pair(manor_->fingerprint());
    ASSERT_EQ(paired["ok"], true) << paired;
    EXPECT_TRUE(paired.contains("status") && paired["status"].is_null()) << paired;
    EXPECT_TRUE(paired.contains("pairing_id") && paired["pairing_id"].is_null()) << paired;
    EXPECT_TRUE(paired["approval_code"].is_string()) << paired;
}

TEST(HubPairingOffline, NoManorListeningIsOffline) {
    HubWorld world;
    json reply = world.reply("ask_manor", {{"url", "http://127.0.0.1:7433"}});
    EXPECT_EQ(reply["ok"], false);
    EXPECT_EQ(reply["conn"], "Offline");
    EXPECT_TRUE(reply["error"].get<std::string>().starts_with("MANOR_OFFLINE: ")) << reply;
    EXPECT_EQ(world.reply("poll_pairing"),
              (json{{"ok", false}, {"conn", "Degraded"}, {"error", "LOCAL: not pairing"}}));
}

} // namespace
} // namespace selka

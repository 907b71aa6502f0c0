/*
 * Drives a client through pairing with a test Manor: start_pairing sends a hello and then a
 * pairing request, and fetch_pairing_status later asks for the owner's decision. Both work on the
 * client's store, which holds the pin (the Manor's id and public key), the pending pairing and the
 * credential. The tests set up faults at the Manor or rewrite replies, then compare the record in
 * memory, its saved file and the recorded traffic. Many of them rest on one rule: a failed
 * exchange leaves both copies of the record as they were, while the owner's refusal is an error
 * that does change them.
 */
#include <cctype>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "manor_client/conn_state.hpp"
#include "manor_client/pairing.hpp"
#include "manor_client/signed_requests.hpp"
#include "manor_fixtures.hpp"
#include "platform/base64.hpp"
#include "platform/json_full.hpp"

namespace selka {
namespace {

using test::header_of;
using test::kPairPath;
using test::kStatusPath;
using test::must;
using test::outcome_text;
using test::target_of;

// Tests pair this text with an unchanged recorder count, which shows that the answer came from the
// client itself and that nothing was sent.
constexpr std::string_view kNotPairing = "LOCAL: not pairing";

// The record's members as JSON, for comparing a stored credential with a reply.
nlohmann::json as_nlohmann(const Json& value) {
    // Goes through the client's own writer, so both sides of a comparison end up as the same JSON
    // type. Objects then compare by their members, and the order in which the Manor sent them
    // plays no part.
    return nlohmann::json::parse(write_sorted_compact(value));
}

// Gives well-formed base64 of a chosen decoded length, so a case that uses it fails for its length
// or its signature and not for its encoding. 64 bytes give 88 characters ending in "==", and 63
// bytes give 84 characters without padding.
std::string b64_of_zeros(std::size_t bytes) {
    return base64_encode(std::vector<std::uint8_t>(bytes, 0));
}

// Adds to the base fixture the device's public key as text, the path of the current pairing and a
// before-and-after comparison of the record. The helpers read the live store at the moment of the
// call, so their answers change as soon as an exchange changes the record.
class PairingTest : public test::StandinManorTest {
protected:
    std::string device_pubkey() const { return base64_encode(client_->signing_key().public_key()); }

    // Depends on the pairing id in the store, which approval and refusal both clear. A test that
    // needs the path after the decision has to take it beforehand; later this would give only the
    // base path and a slash.
    std::string pairing_status_path() const { return std::string(kPairPath) + "/" + store_pairing_id(); }

    std::string store_pairing_id() const { return client_->store().pairing_id.value_or(""); }

    // What a snapshot of the record must still show after an exchange that changed nothing.
    struct Snapshot {
        // The record in memory and the file's bytes are kept apart because a failed exchange could
        // alter either one without the other.
        std::string record;
        std::string file;
    };
    Snapshot snapshot() const { return {serialize_store(client_->store()), device_file_bytes()}; }
    ::testing::AssertionResult unchanged_since(const Snapshot& before) const {
        // Memory is looked at first, so the failure message shows the changed record itself. The
        // file is compared by its bytes and not by parsing it, so a difference in form counts as
        // well.
        if (serialize_store(client_->store()) != before.record)
            return ::testing::AssertionFailure() << "the record changed in memory:\n"
                                                 << serialize_store(client_->store());
        if (device_file_bytes() != before.file)
            return ::testing::AssertionFailure() << "the record was saved again";
        return ::testing::AssertionSuccess();
    }
};

// The whole road a new device takes: hello, the owner's confirmed fingerprint, the
// pairing request, the owner's approval at the Manor, the verified credential, and a
// signed request the Manor verifies.
TEST_F(PairingTest, FreshDevicePairsEndToEndThenMakesASignedRequestTheManorVerifies) {
    // Read from the Manor directly and not through the client under test. It plays the part of the
    // owner reading the fingerprint at the Manor, and it supplies the expected pin further down.
    const nlohmann::json identity = manor().identity();
    ASSERT_EQ(conn_state_of(store()), ManorConnState::Unpaired);

    auto reply =
        start_pairing(client(), base_url(), "Test desk", identity.at("fingerprint").get<std::string>());
    ASSERT_TRUE(reply.has_value()) << reply.error().display();
    const nlohmann::json pairings = manor().get("pairings").at("pairings");
    // Stops here unless there is exactly one entry, since the next line takes a reference to the
    // first element.
    ASSERT_EQ(pairings.size(), 1u);
    const nlohmann::json& pairing = pairings[0];
    EXPECT_EQ(as_nlohmann(*reply).at("approval_code"), pairing.at("approval_code"));
    EXPECT_EQ(as_nlohmann(*reply).at("pairing_id"), pairing.at("pairing_id"));
    EXPECT_EQ(as_nlohmann(*reply).at("status"), "PENDING");
    EXPECT_EQ(pairing.at("device_id"), store().device_id);
    EXPECT_EQ(pairing.at("device_name"), "Test desk");
    EXPECT_EQ(pairing.at("device_pubkey"), device_pubkey());

    // From here the record must hold what the hello proved (address, id, key) along with what the
    // pairing reply gave (pairing id, approval code). The last check of the group shows that the
    // pending pairing has reached the disk too.
    EXPECT_EQ(store().manor_url, base_url());
    EXPECT_EQ(store().manor_id, identity.at("manor_id").get<std::string>());
    EXPECT_EQ(store().manor_pubkey_b64, identity.at("manor_pubkey").get<std::string>());
    EXPECT_EQ(store().pairing_id, pairing.at("pairing_id").get<std::string>());
    EXPECT_EQ(store().approval_code, pairing.at("approval_code").get<std::string>());
    EXPECT_EQ(conn_state_of(store()), ManorConnState::Pairing);
    EXPECT_EQ(serialize_store(saved_store()), serialize_store(store()));

    // An owner who has not decided yet is an ordinary result and not an error: the fetch succeeds
    // and reports Pairing.
    auto undecided = fetch_pairing_status(client());
    ASSERT_TRUE(undecided.has_value()) << undecided.error().display();
    EXPECT_EQ(*undecided, ManorConnState::Pairing);

    manor().approve_latest();
    // Taken before the fetch, because a successful fetch clears the pairing id from which the path
    // is built. The direct request below still needs it.
    const std::string status_path = pairing_status_path();
    auto approved = fetch_pairing_status(client());
    ASSERT_TRUE(approved.has_value()) << approved.error().display();
    EXPECT_EQ(*approved, ManorConnState::Connected);

    // The credential is kept as the Manor sends it (its body arrives in reverse member
    // order, so it verified only over the sorted compact text).
    auto direct = test::http_get(manor().process().url(status_path));
    ASSERT_TRUE(direct.has_value()) << direct.error();
    EXPECT_EQ(as_nlohmann(store().credential.get()), nlohmann::json::parse(direct->body).at("credential"));
    const nlohmann::json body = as_nlohmann(store().credential.get()).at("body");
    EXPECT_EQ(body.at("device_id"), store().device_id);
    EXPECT_EQ(body.at("device_pubkey"), device_pubkey());
    EXPECT_EQ(body.at("manor_id"), identity.at("manor_id"));
    // Approval swaps the pending pairing for the credential: id and code must go, and
    // conn_state_of then reports Connected.
    EXPECT_FALSE(store().pairing_id.has_value());
    EXPECT_FALSE(store().approval_code.has_value());
    EXPECT_EQ(conn_state_of(store()), ManorConnState::Connected);
    EXPECT_EQ(serialize_store(saved_store()), serialize_store(store()));

    // The pairing is over: the next fetch has nothing to ask.
    const std::size_t sent = recorder().count();
    // With the id cleared, the client refuses locally. The equal counts before and after show that
    // no request went out.
    EXPECT_EQ(outcome_text(fetch_pairing_status(client())), kNotPairing);
    EXPECT_EQ(recorder().count(), sent);

    // The signed request comes after this reset and must still be accepted, so the reset may not
    // make the Manor forget the device. The check for a single answered status request counts from
    // here.
    manor().post("reset");
    auto brain = get_brain_status(client());
    ASSERT_TRUE(brain.has_value()) << brain.error().display();
    EXPECT_EQ(as_nlohmann(*brain).at("model"), "stand-in-model");
    EXPECT_EQ(as_nlohmann(*brain).at("lease").at("active"), "primary");
    // Looks at the exchange from the Manor's side: its own log must show status 200 for a request
    // that carried this device's id.
    const nlohmann::json answered = manor().requests(kStatusPath);
    ASSERT_EQ(answered.size(), 1u);
    EXPECT_EQ(answered[0].at("status"), 200);
    EXPECT_FALSE(answered[0].at("faulted").get<bool>());
    EXPECT_EQ(answered[0].at("headers").at("x-ormin-device"), store().device_id);
}

// The address is given with a slash at its end, yet the sent URL and the stored address must equal
// the one without it. Otherwise joining the paths would give a double slash, and the stored
// address would differ from the one the other tests expect.
TEST_F(PairingTest, PostsUnderTheAddressWithoutItsTrailingSlashAndStoresItSo) {
    struct Case {
        const char* name;
        std::string device_name;
        std::string name_on_wire; // as it appears inside the sorted compact body
    };
    // In the first case the quotes and the backslash each gain a backslash on the wire, while the
    // apostrophe and the "ë" pass through unchanged. The empty name is allowed and is sent as an
    // empty string, not left out.
    const Case cases[] = {
        {"a name with quotes, a backslash and non-ASCII", "Zoë's \"desk\" \\ 1", R"(Zoë's \"desk\" \\ 1)"},
        {"an empty name", "", ""},
    };
    const std::string fingerprint = manor().fingerprint();
    for (const auto& c : cases) {
        // Starts the count afresh, so that entries 0 and 1 below belong to this case. The second
        // case runs while the first one's pairing is still pending, which must not hinder a new
        // request.
        recorder().clear();
        auto reply = start_pairing(client(), base_url() + "/", c.device_name, fingerprint);
        ASSERT_TRUE(reply.has_value()) << c.name << ": " << reply.error().display();
        // One hello and one pairing request, in that order. The assertion also guards the two
        // index accesses that follow.
        ASSERT_EQ(recorder().count(), 2u) << c.name;
        EXPECT_TRUE(
            target_of(recorder().requests()[0], base_url()).starts_with("/desktop/v1/hello?challenge="))
            << c.name << ": " << recorder().requests()[0].url;
        const HttpRequest& sent = recorder().requests()[1];
        EXPECT_EQ(sent.method, "POST") << c.name;
        EXPECT_EQ(sent.url, base_url() + std::string(kPairPath)) << c.name;
        EXPECT_EQ(sent.headers,
                  (std::vector<std::pair<std::string, std::string>>{{"Content-Type", "application/json"}}))
            << c.name << ": unsigned, no device headers";
        EXPECT_TRUE(sent.has_body) << c.name;
        // The body is compared byte for byte: members sorted by name, no spaces, and nothing
        // beyond the id, the name and the public key.
        EXPECT_EQ(sent.body, R"({"device_id":")" + store().device_id + R"(","device_name":")" +
                                 c.name_on_wire + R"(","device_pubkey":")" + device_pubkey() + R"("})")
            << c.name;
        EXPECT_EQ(store().manor_url, base_url()) << c.name;
        EXPECT_EQ(saved_store().manor_url, base_url()) << c.name;
        const nlohmann::json pairings = manor().get("pairings").at("pairings");
        // The second case can find the first one's pairing still in the list, so the last entry is
        // the one to compare.
        EXPECT_EQ(pairings.back().at("device_name"), c.device_name) << c.name;
    }
}

// The fingerprint must match as exact text. Blanks, missing dashes or another letter case are not
// smoothed over, so a caller that takes typed input has to normalise it before calling
// start_pairing.
TEST_F(PairingTest, RefusesAFingerprintTheOwnerDidNotConfirm) {
    const nlohmann::json identity = manor().identity();
    const std::string fingerprint = identity.at("fingerprint").get<std::string>();
    std::string upper = fingerprint;
    // The cast to unsigned char is needed because std::toupper is undefined for negative values,
    // which a plain char can hold.
    for (char& ch : upper)
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    std::string undashed = fingerprint;
    std::erase(undashed, '-');
    struct Case {
        std::string name;
        std::string confirmed;
    };
    // A vector and not an array, because the upper-case entry is added only when it differs from
    // the real fingerprint.
    std::vector<Case> cases = {
        {"surrounding blanks", " " + fingerprint + " "},
        {"a leading blank", " " + fingerprint},
        {"a trailing line feed", fingerprint + "\n"},
        {"without the dashes", undashed},
        {"the fingerprint of another key", identity.at("other_fingerprint").get<std::string>()},
        {"nothing", ""},
    };
    // A key whose 16 digits are all decimal has no upper-case form to try.
    if (upper != fingerprint) cases.push_back({"upper case", upper});

    const auto before = snapshot();
    // The message names the fingerprint the Manor presented and not the one that was confirmed, so
    // the expected text is the same for all cases.
    const std::string expected =
        "FAKE_MANOR: fingerprint " + fingerprint + " is not the one the owner confirmed";
    for (const auto& c : cases) {
        EXPECT_EQ(outcome_text(start_pairing(client(), base_url(), "Test desk", c.confirmed)), expected)
            << c.name;
        EXPECT_TRUE(unchanged_since(before)) << c.name;
    }
    // Here the Manor's own log is asked: the exchange has to end after the hello, before the
    // device's name and key are sent.
    EXPECT_TRUE(manor().requests(kPairPath).empty()) << "no pairing request may follow a refused fingerprint";
}

TEST_F(PairingTest, FailedPairingRequestLeavesTheRecordAsItWas) {
    // A paired device asking again: the record has a pin and a credential to keep.
    pair_device();
    const std::string pair_path(kPairPath);
    // Names a kind of malformed code and leaves the Manor to build it, whereas code_value below
    // puts a literal value into the reply.
    auto code_shape = [](const char* shape) {
        return nlohmann::json{{"kind", "approval_code"}, {"shape", shape}};
    };
    auto code_value = [](nlohmann::json value) {
        return nlohmann::json{{"kind", "approval_code"}, {"value", value}};
    };
    struct Case {
        const char* name;
        nlohmann::json fault;
        std::string expected; // the whole display text; "PROTOCOL: " alone: any protocol error
    };
    // Absent, wrongly typed and wrongly formed codes all give this one text; the client does not
    // tell them apart.
    const std::string missing = "PROTOCOL: missing approval code";
    // Only six ASCII digits count as a code. The full-width and Arabic-Indic cases are six digits
    // to a reader but 18 and 12 bytes in UTF-8, so neither a Unicode digit test nor a count of
    // characters would turn them away. The HTTP cases show that an error's status and body reach
    // the display text unchanged.
    const Case cases[] = {
        {"five digits", code_shape("five_digits"), missing},
        {"seven digits", code_shape("seven_digits"), missing},
        {"a letter among six", code_shape("letter"), missing},
        {"the number 123456", code_shape("number"), missing},
        {"null", code_shape("null"), missing},
        {"no code", code_shape("missing"), missing},
        {"the empty text", code_value(""), missing},
        {"a blank among six", code_value("12 456"), missing},
        {"six digits and a line feed", code_value("123456\n"), missing},
        {"six full-width digits", code_value("１２３４５６"), missing},
        {"six Arabic-Indic digits", code_value("٣٤٥٦٧٨"), missing},
        {"an array of the code", code_value({"123456"}), missing},
        {"403 nope",
         {{"kind", "http_error"}, {"path", pair_path}, {"status", 403}, {"body", "nope"}},
         "REFUSED: 403 nope"},
        {"401 REVOKED",
         {{"kind", "unauthorized"}, {"path", pair_path}, {"code", "REVOKED"}},
         R"(REFUSED: 401 {"error":"REVOKED"})"},
        {"a reply that is not JSON", {{"kind", "not_json"}, {"path", pair_path}}, "PROTOCOL: "},
    };
    // Taken once, outside the loop, so a change left by one case would also show in the cases
    // after it.
    const auto before = snapshot();
    const std::string fingerprint = manor().fingerprint();
    for (const auto& c : cases) {
        manor().fault(c.fault);
        auto reply = start_pairing(client(), base_url(), "Test desk", fingerprint);
        ASSERT_FALSE(reply.has_value()) << c.name;
        // For a reply that is not JSON only the kind of error is fixed, which leaves the rest of
        // the wording open. The other cases compare the whole text.
        if (c.expected == "PROTOCOL: ")
            EXPECT_EQ(reply.error().kind(), ManorError::Kind::Protocol)
                << c.name << ": " << reply.error().display();
        else
            EXPECT_EQ(reply.error().display(), c.expected) << c.name;
        EXPECT_TRUE(unchanged_since(before)) << c.name;
    }
    // A failed attempt to pair again costs the device nothing: the earlier credential still
    // counts.
    EXPECT_EQ(conn_state_of(store()), ManorConnState::Connected);
}

// A missing or wrongly typed pairing id does not fail start_pairing, unlike a bad approval code.
// The pin, the address and the code are stored, but without an id there is nothing to ask about
// later.
TEST_F(PairingTest, ReplyWithoutAPairingIdStillKeepsTheCodeAndThePin) {
    const nlohmann::json identity = manor().identity();
    const std::string pair_path(kPairPath);
    struct Case {
        const char* name;
        nlohmann::json set;
        nlohmann::json omit;
    };
    // The braces follow nlohmann's rule for lists: {{"pairing_id", 7}} is a list of name and value
    // pairs and becomes an object, while {"pairing_id"} becomes an array of one string. The first
    // form fits "set" and the second fits "omit".
    const Case cases[] = {
        {"no pairing_id", nlohmann::json::object(), {"pairing_id"}},
        {"a number", {{"pairing_id", 7}}, nlohmann::json::array()},
        {"null", {{"pairing_id", nullptr}}, nlohmann::json::array()},
    };
    for (const auto& c : cases) {
        manor().fault({{"kind", "reply_members"}, {"path", pair_path}, {"set", c.set}, {"omit", c.omit}});
        auto reply =
            start_pairing(client(), base_url(), "Test desk", identity.at("fingerprint").get<std::string>());
        ASSERT_TRUE(reply.has_value()) << c.name << ": " << reply.error().display();
        EXPECT_FALSE(store().pairing_id.has_value()) << c.name;
        // Compared with the code in this very reply, so a code left over from the previous case
        // would be noticed.
        EXPECT_EQ(store().approval_code, as_nlohmann(*reply).at("approval_code").get<std::string>())
            << c.name;
        EXPECT_EQ(store().manor_id, identity.at("manor_id").get<std::string>()) << c.name;
        EXPECT_EQ(store().manor_pubkey_b64, identity.at("manor_pubkey").get<std::string>()) << c.name;
        EXPECT_EQ(store().manor_url, base_url()) << c.name;
        EXPECT_EQ(serialize_store(saved_store()), serialize_store(store())) << c.name;
        // A stored approval code alone does not make the state Pairing; without a pairing id and a
        // credential the device still counts as unpaired.
        EXPECT_EQ(conn_state_of(store()), ManorConnState::Unpaired) << c.name;

        const std::size_t sent = recorder().count();
        EXPECT_EQ(outcome_text(fetch_pairing_status(client())), kNotPairing) << c.name;
        EXPECT_EQ(recorder().count(), sent) << c.name;
    }
}

// The status words are matched exactly. Other letter case, a trailing blank, a number or no status
// at all are read as "not decided yet", so the pairing goes on and the record is not touched.
TEST_F(PairingTest, UndecidedStatusLeavesTheRecordAlone) {
    start_pending_pairing();
    struct Case {
        const char* name;
        nlohmann::json set; // null: the Manor's own PENDING reply
        nlohmann::json omit;
    };
    const Case cases[] = {
        {"pending", nullptr, nlohmann::json::array()},
        {"approved in lower case", {{"status", "approved"}}, nlohmann::json::array()},
        {"Approved", {{"status", "Approved"}}, nlohmann::json::array()},
        {"REFUSED with a blank", {{"status", "REFUSED "}}, nlohmann::json::array()},
        {"a number", {{"status", 7}}, nlohmann::json::array()},
        {"no status", nlohmann::json::object(), {"status"}},
    };
    const auto before = snapshot();
    for (const auto& c : cases) {
        // The null case sets no fault and so gets the Manor's genuine reply. The path can be built
        // anew for each case because an undecided fetch keeps the pairing id.
        if (!c.set.is_null())
            manor().fault({{"kind", "reply_members"},
                           {"path", pairing_status_path()},
                           {"set", c.set},
                           {"omit", c.omit}});
        auto state = fetch_pairing_status(client());
        ASSERT_TRUE(state.has_value()) << c.name << ": " << state.error().display();
        EXPECT_EQ(*state, ManorConnState::Pairing) << c.name;
        EXPECT_TRUE(unchanged_since(before)) << c.name;
    }
}

// A refusal is returned as an error, yet it changes and saves the record: pairing id and approval
// code go, while pin, address and any earlier credential stay.
TEST_F(PairingTest, OwnerRefusalEndsThePairingAndKeepsThePin) {
    struct Case {
        const char* name;
        bool paired_before;
        ManorConnState state_after;
    };
    // The order matters, because both cases share one client. The new device has to come first,
    // since pair_device in the second case leaves a credential in the record.
    const Case cases[] = {
        {"a new device", false, ManorConnState::Unpaired},
        {"a device with an earlier credential", true, ManorConnState::Connected},
    };
    for (const auto& c : cases) {
        if (c.paired_before) pair_device();
        start_pending_pairing();
        // A copy by value, since the fetch below changes the store and the old pin, address and
        // credential are needed for comparison.
        const Store pending = store();
        manor().refuse_latest();

        EXPECT_EQ(outcome_text(fetch_pairing_status(client())), "REFUSED: The owner refused this device")
            << c.name;
        EXPECT_FALSE(store().pairing_id.has_value()) << c.name;
        EXPECT_FALSE(store().approval_code.has_value()) << c.name;
        EXPECT_EQ(store().manor_id, pending.manor_id) << c.name;
        EXPECT_EQ(store().manor_pubkey_b64, pending.manor_pubkey_b64) << c.name;
        EXPECT_EQ(store().manor_url, pending.manor_url) << c.name;
        // Comparing the written text covers both cases with one check: a device that had no
        // credential must still have none, and an earlier one must be the same down to its
        // members.
        EXPECT_EQ(write_sorted_compact(store().credential.get()),
                  write_sorted_compact(pending.credential.get()))
            << c.name;
        EXPECT_EQ(serialize_store(saved_store()), serialize_store(store())) << c.name;
        EXPECT_EQ(conn_state_of(store()), c.state_after) << c.name;

        const std::size_t sent = recorder().count();
        EXPECT_EQ(outcome_text(fetch_pairing_status(client())), kNotPairing) << c.name;
        EXPECT_EQ(recorder().count(), sent) << c.name;
    }
}

// A bad signature does not use up the pairing. The id stays, so a later fetch can still complete
// it.
TEST_F(PairingTest, CredentialSignedByAnotherKeyKeepsThePairingPending) {
    start_pending_pairing();
    manor().approve_latest();
    // The count makes the fault cover exactly the two fetches in the loop; the third, after the
    // loop, gets the genuine credential.
    manor().fault({{"kind", "credential_other_key"}, {"count", 2}});
    const auto before = snapshot();
    for (int attempt = 1; attempt <= 2; ++attempt) {
        EXPECT_EQ(outcome_text(fetch_pairing_status(client())),
                  "FAKE_MANOR: credential not signed by the pinned Manor")
            << "attempt " << attempt;
        EXPECT_TRUE(unchanged_since(before)) << "attempt " << attempt;
        EXPECT_EQ(conn_state_of(store()), ManorConnState::Pairing) << "attempt " << attempt;
    }
    // Once the Manor sends its own signature, the same pairing completes.
    EXPECT_EQ(outcome_text(fetch_pairing_status(client())), "success");
    EXPECT_EQ(conn_state_of(store()), ManorConnState::Connected);
}

// A valid signature is not enough on its own: the credential must also name this device's id and
// key. Whatever the reason for refusal, the pairing stays pending and nothing is stored.
TEST_F(PairingTest, RefusesCredentialsThatDoNotProveThisDevice) {
    const nlohmann::json identity = manor().identity();
    // Takes its options by value and adds the kind, so a case lists only what it alters in the
    // credential.
    auto tamper = [](nlohmann::json options) {
        options["kind"] = "credential";
        return options;
    };
    std::string stray_bits_sig = b64_of_zeros(64); // "AAAA…AA==": the last "A" carries unused bits
    // 64 bytes are 21 groups of three and one byte over, so the text ends in "AA==" and this index
    // is the second "A". Of the 12 bits in those two letters only 8 are data. "B" sets one of the
    // other 4, so a lenient decoder would still give 64 zero bytes. The expected result is
    // "unsigned credential" and not a failed verification, so such text must be rejected while
    // decoding.
    stray_bits_sig[stray_bits_sig.size() - 3] = 'B';
    // Three outcomes are kept apart: a credential for another device, a signature that is absent
    // or cannot be decoded to 64 bytes, and a well-formed signature that the pinned key does not
    // verify.
    const std::string another = "PROTOCOL: credential is for another device";
    const std::string unsigned_credential = "PROTOCOL: unsigned credential";
    const std::string not_signed = "FAKE_MANOR: credential not signed by the pinned Manor";
    struct Case {
        const char* name;
        nlohmann::json fault;
        std::string expected;
        bool approve = true; // false: the Manor claims APPROVED for a pairing still pending
    };
    const std::vector<Case> cases = {
        {"another device id", {{"kind", "credential_other_device"}}, another},
        {"another device key", tamper({{"body_set", {{"device_pubkey", identity.at("other_pubkey")}}}}),
         another},
        {"a device id that is a number", tamper({{"body_set", {{"device_id", 7}}}}), another},
        {"no device key", tamper({{"body_omit", {"device_pubkey"}}}), another},
        {"no device id", tamper({{"body_omit", {"device_id"}}}), another},
        {"no signature", tamper({{"omit_sig", true}}), unsigned_credential},
        {"a signature that is a number", tamper({{"sig", 5}}), unsigned_credential},
        {"a signature of 63 bytes", tamper({{"sig", b64_of_zeros(63)}}), unsigned_credential},
        {"a signature text with stray bits", tamper({{"sig", stray_bits_sig}}), unsigned_credential},
        {"a signature of zeros", tamper({{"sig", b64_of_zeros(64)}}), not_signed},
        {"signed by another key", tamper({{"signer", "other"}}), not_signed},
        {"APPROVED without a credential", nullptr, unsigned_credential, false},
    };
    for (const auto& c : cases) {
        // Each case starts a pairing of its own, although the one before it is still pending.
        // Approval and the faulted path then refer to the newest one.
        start_pending_pairing();
        if (c.approve) {
            manor().approve_latest();
            manor().fault(c.fault);
        } else {
            // Alters the status alone, so the reply says APPROVED but carries no credential. The
            // path has to be read after the new pairing has started, because it contains that
            // pairing's id.
            manor().fault({{"kind", "reply_members"},
                           {"path", pairing_status_path()},
                           {"set", {{"status", "APPROVED"}}}});
        }
        // Taken inside the loop, after the new pairing and the approval, because starting a
        // pairing changes the record itself.
        const auto before = snapshot();
        EXPECT_EQ(outcome_text(fetch_pairing_status(client())), c.expected) << c.name;
        EXPECT_TRUE(unchanged_since(before)) << c.name;
        EXPECT_EQ(conn_state_of(store()), ManorConnState::Pairing) << c.name;
    }
}

TEST_F(PairingTest, VerifiesACredentialOverItsSortedCompactText) {
    // Members the client does not read, with every kind of character the canonical text
    // escapes or leaves alone; the stand-in signs its own canonical writer's text.
    const nlohmann::json extra = {
        {"note", "Zoë \"q\" / \\ \x01\x1f\x7f\t\n€"},
        {"weight", 1.5},
        {"nested", {{"b", {true, nullptr, -3}}, {"a", "x"}}},
    };
    start_pending_pairing();
    manor().approve_latest();
    manor().fault({{"kind", "credential"}, {"body_set", extra}});
    EXPECT_EQ(outcome_text(fetch_pairing_status(client())), "success");
    ASSERT_FALSE(store().credential.is_null());
    // Members the client has no use for must survive in the stored credential; dropping them would
    // change the signed text.
    const nlohmann::json body = as_nlohmann(store().credential.get()).at("body");
    for (const auto& [name, value] : extra.items())
        EXPECT_EQ(body.at(name), value) << name;
}

// The id is taken over as received, and it is checked only when it is about to become part of a
// path. Appended to the pairing path, this one would climb a level and bring its own query, so the
// status request would go somewhere else.
TEST_F(PairingTest, RefusesAnUnsafePairingIdFromTheManorBeforeAnyTraffic) {
    manor().fault(
        {{"kind", "reply_members"}, {"path", kPairPath}, {"set", {{"pairing_id", "../hello?challenge="}}}});
    start_pending_pairing();
    EXPECT_EQ(store().pairing_id, "../hello?challenge=") << "kept verbatim";
    const auto before = snapshot();
    const std::size_t sent = recorder().count();
    EXPECT_EQ(outcome_text(fetch_pairing_status(client())), "PROTOCOL: unsafe pairing id");
    EXPECT_EQ(recorder().count(), sent);
    EXPECT_TRUE(unchanged_since(before));
}

TEST_F(PairingTest, ReportsAManorThatDoesNotAnswerAsOffline) {
    start_pending_pairing();
    const auto before = snapshot();
    // Fetched while the Manor still runs, since start_pairing needs it again after the process has
    // been stopped.
    const std::string fingerprint = manor().fingerprint();

    // Two ways of not answering are tried: first a running Manor that drops the request, then a
    // process that is gone. Both must give the same kind of error, for the status fetch as well as
    // for a new pairing.
    manor().fault({{"path", pairing_status_path()}, {"drop", true}});
    auto dropped = fetch_pairing_status(client());
    ASSERT_FALSE(dropped.has_value());
    EXPECT_EQ(dropped.error().kind(), ManorError::Kind::ManorOffline) << dropped.error().display();

    manor().process().stop();
    auto status = fetch_pairing_status(client());
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().kind(), ManorError::Kind::ManorOffline) << status.error().display();
    auto again = start_pairing(client(), base_url(), "Test desk", fingerprint);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().kind(), ManorError::Kind::ManorOffline) << again.error().display();
    // A single comparison after all three failures: the pending pairing is intact and can go on
    // once the Manor answers.
    EXPECT_TRUE(unchanged_since(before));
}

TEST_F(PairingTest, ReplyPastTheBoundIsAProtocolError) {
    const auto fresh = snapshot();
    // The rewrite acts on replies at the recorder, so the Manor itself handles the request
    // normally. It is removed right after the call, before an assertion can leave the test and
    // before the next pairing needs a genuine reply.
    recorder().set_rewrite(test::over_bound_when(std::string(kPairPath)));
    auto reply = start_pairing(client(), base_url(), "Test desk", manor().fingerprint());
    recorder().set_rewrite(nullptr);
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().kind(), ManorError::Kind::Protocol) << reply.error().display();
    EXPECT_TRUE(unchanged_since(fresh));

    start_pending_pairing();
    manor().approve_latest();
    // The second half needs a snapshot of its own, because starting the pairing has moved the
    // record on since the first. Although the owner has approved, an oversized reply must leave
    // the pairing pending.
    const auto pending = snapshot();
    recorder().set_rewrite(test::over_bound_when(pairing_status_path()));
    auto status = fetch_pairing_status(client());
    recorder().set_rewrite(nullptr);
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().kind(), ManorError::Kind::Protocol) << status.error().display();
    EXPECT_TRUE(unchanged_since(pending));
}

// The mark is set when a signed request is answered with REVOKED. It goes as soon as the new
// pairing request succeeds, before the owner has approved anything, and the saved file must agree.
TEST_F(PairingTest, NewPairingLiftsTheRevokedMark) {
    pair_device();
    manor().post("devices/revoke");
    EXPECT_EQ(outcome_text(get_brain_status(client())), "REVOKED");
    ASSERT_TRUE(store().revoked);

    start_pending_pairing();
    EXPECT_FALSE(store().revoked);
    EXPECT_FALSE(saved_store().revoked);
    EXPECT_EQ(conn_state_of(store()), ManorConnState::Pairing);
    manor().approve_latest();
    EXPECT_EQ(outcome_text(fetch_pairing_status(client())), "success");
    // The last signed request shows that the new credential really works and that the mark does
    // not come back.
    EXPECT_EQ(outcome_text(get_brain_status(client())), "success");
}

} // namespace
} // namespace selka

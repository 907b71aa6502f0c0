// The Manor routing exchange and turn status against the stand-in Manor, a real process
// on loopback: every request kind through the one exchange, real faults classified the
// way the command's error needs them, and the status of a turn asked without sending it
// again and without touching the ledger.

#include <netinet/in.h>
#include <sys/socket.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "manor_client/digests.hpp"
#include "manor_client/manor_fixtures.hpp"
#include "manor_client/routing_receipts.hpp"
#include "manor_client/routing_wire.hpp"
#include "platform/json_full.hpp"
#include "platform/unique_fd.hpp"
#include "routing/routing_exchange.hpp"
#include "routing/turn_checks.hpp"
#include "routing/turn_ledger.hpp"
#include "routing/turn_status.hpp"
#include "routing_fixtures.hpp"
#include "routing_wire/receipt_kit.hpp"
#include "support/files.hpp"

namespace selka {
namespace {

using test::fresh_request;

// Serves twice: it confines the injected error page to routing requests, and it picks those
// requests out when a test asks whether the Manor was reached.
constexpr std::string_view kRoutingPath = "/desktop/v1/routing-consent";
// Replaces the fixture's "lease-1" in turns made by freeze, and travels from there into the send
// through send_request_for.
constexpr std::string_view kTurnLease = "lease-2b";

// A loopback port bound but never listened on: a connection to it is refused at once,
// and no other process can take the port while the socket lives.
class RefusingPort {
public:
    // Binds without calling listen, which is what makes a connection fail instead of being
    // accepted. A step that fails throws, so a test cannot go on with port 0.
    RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        if (!fd_.valid()) throw std::runtime_error("socket");
        // Zeroed, the address asks for port 0, so the kernel picks a free port; getsockname must
        // then run after bind to learn which one it was.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("bind");
        port_ = ntohs(address.sin_port);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    UniqueFd fd_;
    unsigned port_ = 0;
};

// The text must match the one test::frozen_turn hashes, or the send would carry a digest that does
// not fit its payload. For "msg-kinds" both use "payload of msg-kinds".
std::string payload_of(std::string_view client_message_id) {
    return "payload of " + std::string(client_message_id);
}

// The send of a frozen turn, as the turn send builds it from the ledger.
Json send_request_for(const Frozen& turn) {
    const Json& context = turn.context.get();
    Json request = new_routing_request("RC_SEND_TURN_V1");
    request["turn_id"] = turn.turn_id;
    request["thread_id"] = turn.thread_id;
    request["client_message_id"] = turn.client_message_id;
    request["payload"] = payload_of(turn.client_message_id);
    request["payload_sha256"] = turn.payload_sha256;
    // The route comes out of the same context that goes along as decision_context, so the two
    // cannot disagree.
    request["expected_route"] = context["route"];
    // Dereferenced unchecked: the turn must carry a lease id, as those from freeze do.
    request["expected_lease_id"] = turn.expected_lease_id->get();
    request["decision_context"] = context;
    return request;
}

nlohmann::json theirs(const Json& value) {
    return nlohmann::json::parse(write_sorted_compact(value));
}

std::string result_text(const tl::expected<Json, std::string>& result) {
    return result ? std::string("accepted") : result.error();
}

class RoutingExchangeTest : public test::StandinManorTest {
protected:
    // The directory is made before the stores are loaded from it. Tests that expect
    // recorder().count() to be 0 without clearing it first depend on pairing leaving no request
    // behind in the recorder.
    void SetUp() override {
        test::StandinManorTest::SetUp();
        pair_device_and_start_clean();
        store_dir_ = user_.root() / "route-receipts";
        test::make_dir(store_dir_);
        state_ = load_routing_stores(store_dir_.string(), test::binding_a(), true);
    }

    // A turn frozen in the ledger on disk, as the turn send leaves it before sending.
    Frozen freeze(std::string_view client_message_id) {
        Frozen turn = test::frozen_turn(test::binding_a(), client_message_id,
                                        "manor-journal-" + wire_sha256_hex("thread"));
        turn.expected_lease_id = JsonBox(Json(kTurnLease));
        // Recording changes the state in memory and saving writes it out; saved first, the file
        // would lack this turn. Lookups are given state_, while ledger_bytes reads the file.
        record_frozen_turn(state_, turn);
        // Throws because gtest's ASSERT macros need a function that returns void.
        if (auto saved = save_turn_file(state_); !saved) throw std::runtime_error(saved.error());
        return turn;
    }

    std::string ledger_bytes() const { return test::read_file(store_dir_ / std::string(kTurnFileName)); }
    // A script shapes the next exchange and is then spent: the "asked again" case further down
    // gets a regular answer after two scripted ones.
    void script(const nlohmann::json& reply_script) { manor().post("routing/replies", reply_script); }
    nlohmann::json routing() { return manor().get("routing"); }

    std::filesystem::path store_dir_;
    RoutingState state_;
};

// Runs seven requests against one Manor without a reset, so its journal must grow by exactly one
// with each. The two queries must leave mutating_sent false; the other five must set it.
TEST_F(RoutingExchangeTest, CarriesEveryRequestKindWithItsLog) {
    const Frozen turn = freeze("msg-kinds");
    struct Case {
        std::string_view name;
        Json request;
        bool mutating;
    };
    // Built from the frozen turn, not by fresh_request, and placed after the send in the table, so
    // it asks about a turn the Manor has already handled.
    Json status = build_turn_status_request(turn);
    const Case cases[] = {
        {"RC_GET_STATE_V1", fresh_request("RC_GET_STATE_V1"), false},
        {"RC_SET_CONSENT_V1", fresh_request("RC_SET_CONSENT_V1"), true},
        {"RC_REVOKE_CONSENT_V1", fresh_request("RC_REVOKE_CONSENT_V1"), true},
        {"RC_SEND_TURN_V1", send_request_for(turn), true},
        {"RC_ROTATE_BRAIN_V1", fresh_request("RC_ROTATE_BRAIN_V1"), true},
        {"RC_END_SESSION_V1", fresh_request("RC_END_SESSION_V1"), true},
        {"RC_TURN_STATUS_V1", status, false},
    };
    std::size_t exchanged = 0;
    for (const auto& c : cases) {
        // A log gathers replies for as long as it lives, so a new one per case is what makes the
        // reply count 1.
        RoutingExchangeLog log(client());
        auto reply = exchange_routing_request(log, c.request);
        ASSERT_TRUE(reply.has_value()) << c.name << ": " << reply.error();
        ++exchanged;
        EXPECT_EQ((*reply)["request_id"], c.request["request_id"]) << c.name;
        ASSERT_EQ(log.replies.size(), 1u) << c.name;
        EXPECT_TRUE(json_equal(log.replies.front().get(), *reply)) << c.name;
        EXPECT_EQ(log.mutating_sent, c.mutating) << c.name;
        EXPECT_EQ(log.failure_code, std::nullopt) << c.name;
        EXPECT_EQ(log.failure_mutating, std::nullopt) << c.name;
        EXPECT_EQ(routing().at("exchanges").size(), exchanged) << c.name;
    }
}

// Moves the fault from place to place: no connection, an error page, a damaged or mismatched
// reply, a connection lost after the work was done, a check made before sending. The flags in each
// row tell how far the request got.
TEST_F(RoutingExchangeTest, ClassifiesRealFaults) {
    const RefusingPort refusing;
    // Copied because the first case overwrites the stored URL; the loop puts this value back
    // before each case.
    const std::string manor_url = *client().store().manor_url;
    // The Manor answers a send with receipts of its own, one changed after its seal.
    Json stale_seal = test::send_turn_exchange(test::SendOutcome::Answer).reply;
    // The kit's id belongs to a different request; left in, the reply could fail on correlation
    // when the case is about the receipt's hash.
    stale_seal.erase("request_id");
    stale_seal["receipts"][1]["occurred_at_utc"] = "2026-03-01T09:31:00Z";
    Json wrong_digest = fresh_request("RC_SEND_TURN_V1");
    wrong_digest["payload_sha256"] = wire_sha256_hex("other bytes");

    struct Case {
        const char* name;
        std::function<void()> arrange;
        Json request;
        std::string expected_text; // the text begins so
        // Empty for a request refused before it is sent; the loop then expects that nothing went
        // out and that failure_mutating is unset too.
        std::optional<std::string_view> code;
        bool mutating_sent;
        // Differs from `handled` where the Manor answers without its desk taking the request up:
        // the 502 page and the revoked device both see it arrive, yet no journal entry follows.
        bool reaches_manor;
        bool handled; // the Manor's routing desk took the request up
    };
    // Revocation stays in force: it goes last.
    const Case cases[] = {
        {"the Manor not listening", [&] { client().store().manor_url = refusing.url(); },
         fresh_request("RC_GET_STATE_V1"), "MANOR_OFFLINE: ", kManorUnavailable, false, false, false},
        {"an error page naming a routing code",
         [&] {
             // The body looks like a routing code, yet the failure is filed as
             // kManorResponseInvalid: a code found in an error page stays in the text and does not
             // become the failure code.
             manor().fault({{"kind", "http_error"},
                            {"status", 502},
                            {"body", "RC_ADAPTER_DOWN"},
                            {"path", kRoutingPath}});
         },
         fresh_request("RC_END_SESSION_V1"), "REFUSED: 502 RC_ADAPTER_DOWN", kManorResponseInvalid, true,
         true, false},
        {"a receipt changed after its seal",
         [&] {
             // The changed receipt keeps its old seal, which is what lets the mismatch show; a
             // receipt without one the Manor would seal itself.
             script({{"reply", theirs(stale_seal)}});
         },
         fresh_request("RC_SEND_TURN_V1"), "PROTOCOL: RC_RECEIPT_HASH_MISMATCH", kReceiptInvalid, true, true,
         true},
        {"a consent answered for another request",
         [&] {
             script({{"set", {{"request_id", "req-" + std::string(48, 'f')}}}});
         },
         fresh_request("RC_SET_CONSENT_V1"), "PROTOCOL: RC_ACK_REQUEST_MISMATCH", kRequestCorrelationMismatch,
         true, true, true},
        {"held without saying why",
         [&] {
             script({{"set", {{"status", "HELD"}, {"failure", nullptr}}}});
         },
         fresh_request("RC_GET_STATE_V1"), "RC_FAILURE_MISSING", kManorResponseInvalid, false, true, true},
        {"the connection closed after the Manor acted",
         [&] {
             // The error text begins as it does for a refused connection, but here the work was
             // done: `handled` and mutating_sent are both true, where in the first case both are
             // false.
             script({{"drop_after_handling", true}});
         },
         fresh_request("RC_ROTATE_BRAIN_V1"), "MANOR_OFFLINE: ", kManorUnavailable, true, true, true},
        {"a send whose payload digest is wrong", [] {}, wrong_digest, "PAYLOAD_DIGEST_MISMATCH", std::nullopt,
         false, false, false},
        {"this device revoked", [&] { manor().post("devices/revoke"); }, fresh_request("RC_TURN_STATUS_V1"),
         "REVOKED", kManorUnavailable, false, true, false},
    };
    for (const auto& c : cases) {
        client().store().manor_url = manor_url;
        recorder().clear();
        const std::size_t exchanges_before = routing().at("exchanges").size();
        c.arrange();
        RoutingExchangeLog log(client());
        auto reply = exchange_routing_request(log, c.request);
        ASSERT_FALSE(reply.has_value()) << c.name << ": " << write_sorted_compact(*reply);
        EXPECT_TRUE(reply.error().starts_with(c.expected_text)) << c.name << ": " << reply.error();
        EXPECT_TRUE(log.replies.empty()) << c.name << ": a refused reply is never kept";
        EXPECT_EQ(log.mutating_sent, c.mutating_sent) << c.name;
        EXPECT_EQ(log.failure_code, c.code ? std::optional<std::string>(*c.code) : std::nullopt) << c.name;
        // failure_mutating follows the kind of request, not whether it went out, and is set
        // together with failure_code or not at all.
        const std::optional<bool> failure_mutating =
            c.code ? std::optional<bool>(is_mutating_routing_request(c.request)) : std::nullopt;
        EXPECT_EQ(log.failure_mutating, failure_mutating) << c.name;
        if (!c.code) {
            EXPECT_EQ(recorder().count(), 0u) << c.name << ": nothing may go out, not even the hello";
        }
        // Tests for presence, so requests of earlier cases must be gone by now; otherwise the
        // wrong-digest case, which expects none, would fail after cases that did reach the Manor.
        EXPECT_EQ(manor().requests(kRoutingPath).size() > 0, c.reaches_manor) << c.name;
        EXPECT_EQ(routing().at("exchanges").size() - exchanges_before, c.handled ? 1u : 0u)
            << c.name << ": the Manor journals what it handled, and only that";
        manor().post("reset");
    }
}

// One log serves both the send and the query, which is why it ends with two replies. The ledger is
// read between them, so the comparison at the end covers the query alone.
TEST_F(RoutingExchangeTest, StatusOfAnAnsweredTurnIsAcceptedWithoutSendingItAgain) {
    const Frozen turn = freeze("msg-answered");
    RoutingExchangeLog log(client());
    auto sent = exchange_routing_request(log, send_request_for(turn));
    ASSERT_TRUE(sent.has_value()) << sent.error();
    EXPECT_EQ((*sent)["status"], "TERMINAL");
    // A passing check hands back no value of its own, so map supplies the reply that result_text's
    // parameter type needs.
    EXPECT_EQ(result_text(check_turn_reply(turn, *sent).map([&] { return *sent; })), "accepted");
    const std::string ledger = ledger_bytes();

    auto status = look_up_turn_status(log, state_, turn.turn_id);
    ASSERT_TRUE(status.has_value()) << status.error();
    EXPECT_EQ((*status)["status"], "TERMINAL");
    ASSERT_EQ((*status)["receipts"].size(), 5u) << "grant, authorization, intent, dispatch, terminal";
    for (const auto& receipt : (*status)["receipts"])
        EXPECT_TRUE(verify_receipt_hash(receipt)) << receipt["receipt_type"];
    // The hashes show that each receipt is whole; this comparison shows that they are the same
    // receipts.
    EXPECT_TRUE(json_equal((*status)["receipts"], (*sent)["receipts"])) << "the send's own evidence";
    EXPECT_EQ((*status)["turn_result"]["turn_id"], turn.turn_id);
    EXPECT_EQ(log.replies.size(), 2u);
    EXPECT_FALSE(log.failure_code.has_value());
    EXPECT_EQ(routing().at("sends_per_turn").at(turn.turn_id), 1) << "a status query sends nothing again";
    EXPECT_EQ(ledger_bytes(), ledger);
}

// Another turn is frozen first so that the ledger is not empty: the refusal has to come from the
// missing id. Being local, it sets no failure code.
TEST_F(RoutingExchangeTest, StatusOfATurnNeverFrozenSendsNothing) {
    freeze("msg-known");
    RoutingExchangeLog log(client());
    EXPECT_EQ(result_text(look_up_turn_status(log, state_, "turn-never-frozen")), "UNKNOWN_NATIVE_TURN");
    EXPECT_EQ(recorder().count(), 0u);
    EXPECT_TRUE(log.replies.empty());
    EXPECT_FALSE(log.mutating_sent);
    EXPECT_FALSE(log.failure_code.has_value());
}

// An answer can fail in two places. The exchange may refuse the reply's form, which sets
// failure_code; or the reply passes the exchange and then conflicts with the turn, which gives
// TURN_STATUS_AMBIGUOUS and no code.
TEST_F(RoutingExchangeTest, UnprovenStatusAnswerIsAmbiguousAndLeavesTheLedgerAlone) {
    const Frozen turn = freeze("msg-unproven");
    RoutingExchangeLog send_log(client());
    auto sent = exchange_routing_request(send_log, send_request_for(turn));
    ASSERT_TRUE(sent.has_value()) << sent.error();
    const std::string ledger = ledger_bytes();

    // The Manor seals what it is given without a seal: a status answer it signs itself.
    nlohmann::json uncommitted = theirs((*sent)["receipts"]);
    // With the old seals left on, the receipt changed below would carry a hash that no longer
    // fits, and the case would test the seal instead.
    for (auto& receipt : uncommitted)
        receipt.erase("receipt_sha256");
    uncommitted.back()["reply_committed"] = false;

    struct Case {
        const char* name;
        nlohmann::json script; // null: the Manor answers as it answered the send
        std::string expected;
        std::optional<std::string_view> code;
    };
    // The unscripted case comes last to show that two refused answers do not stop a later lookup
    // from being accepted.
    const Case cases[] = {
        // The receipt schema holds an answer to a committed reply: the exchange refuses it.
        {"an answer whose reply was not committed",
         {{"set", {{"receipts", uncommitted}}}},
         "PROTOCOL: RC_SCHEMA_MISMATCH:RC_RESPONSE_V1",
         kManorResponseInvalid},
        {"an answer that is not final",
         {{"set", {{"status", "OK"}}}},
         "TURN_STATUS_AMBIGUOUS:ANSWER_OUTCOME_CONFLICT",
         std::nullopt},
        {"asked again", nullptr, "accepted", std::nullopt},
    };
    for (const auto& c : cases) {
        if (!c.script.is_null()) script(c.script);
        RoutingExchangeLog log(client());
        EXPECT_EQ(result_text(look_up_turn_status(log, state_, turn.turn_id)), c.expected) << c.name;
        EXPECT_EQ(log.failure_code, c.code ? std::optional<std::string>(*c.code) : std::nullopt) << c.name;
        EXPECT_FALSE(log.mutating_sent) << c.name;
        EXPECT_EQ(ledger_bytes(), ledger) << c.name;
    }
    EXPECT_EQ(routing().at("sends_per_turn").at(turn.turn_id), 1) << "the turn was never sent again";
}

// Four different outcomes share FAILED_OPEN, and an answer from another model still counts as
// TERMINAL. The query must accept them all as settled and repeat the status the send got.
TEST_F(RoutingExchangeTest, EveryScriptedOutcomeIsSettledByItsStatus) {
    struct Case {
        const char* outcome;
        std::string_view status;
    };
    const Case cases[] = {
        {"held", "HELD"},
        {"blocked", "BLOCKED"},
        {"refused", "FAILED_OPEN"},
        {"timeout_before_dispatch", "FAILED_OPEN"},
        {"outcome_unknown", "FAILED_OPEN"},
        {"session_exhausted", "FAILED_OPEN"},
        {"answered_by_another_model", "TERMINAL"},
    };
    for (const auto& c : cases) {
        // The outcome goes into the client message id, so each pass gets a turn id of its own,
        // such as the one derived from "msg-held".
        const Frozen turn = freeze(std::string("msg-") + c.outcome);
        script({{"outcome", c.outcome}});
        RoutingExchangeLog log(client());
        auto sent = exchange_routing_request(log, send_request_for(turn));
        ASSERT_TRUE(sent.has_value()) << c.outcome << ": " << sent.error();
        EXPECT_EQ((*sent)["status"], c.status) << c.outcome;
        auto status = look_up_turn_status(log, state_, turn.turn_id);
        EXPECT_EQ(result_text(status), "accepted") << c.outcome;
        // EXPECT_EQ does not end the test, so the reply is read only when there is one.
        if (status) {
            EXPECT_EQ((*status)["status"], c.status) << c.outcome;
        }
    }
}

TEST_F(RoutingExchangeTest, RouteSetOnTheManorRefusesRequestsForAnotherRoute) {
    Json active = test::kit_route();
    // The rest of the kit's route is kept; the generation alone sets the Manor's active route
    // apart from it.
    active["route_generation"] = "route-gen-5";
    manor().post("routing/state", {{"active_route", theirs(active)}, {"lease", {{"lease_id", nullptr}}}});
    const Frozen turn = freeze("msg-stale");

    struct Case {
        const char* name;
        Json request;
        // A blocked consent brings back no receipts, a blocked send brings one.
        std::size_t receipts;
    };
    const Case cases[] = {
        {"a consent for the old route", fresh_request("RC_SET_CONSENT_V1"), 0},
        {"a send for the old route", send_request_for(turn), 1},
    };
    for (const auto& c : cases) {
        RoutingExchangeLog log(client());
        auto reply = exchange_routing_request(log, c.request);
        ASSERT_TRUE(reply.has_value()) << c.name << ": " << reply.error();
        EXPECT_EQ((*reply)["status"], "BLOCKED") << c.name;
        EXPECT_EQ((*reply)["failure"]["code"], "ROUTE_STALE") << c.name;
        EXPECT_EQ((*reply)["failure"]["cloud_bytes_sent"], false) << c.name;
        EXPECT_EQ((*reply)["receipts"].size(), c.receipts) << c.name;
        EXPECT_TRUE(json_equal((*reply)["manor_state"]["active_route"], active)) << c.name;
        EXPECT_TRUE((*reply)["manor_state"]["lease"]["lease_id"].is_null()) << c.name;
    }
    RoutingExchangeLog log(client());
    EXPECT_EQ(result_text(look_up_turn_status(log, state_, turn.turn_id)), "accepted")
        << "a blocked send is a settled outcome";
}

} // namespace
} // namespace selka

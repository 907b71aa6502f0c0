// The family command through the real dispatcher against the stand-in Manor on an
// ephemeral port: the frame, the stamp, mail jobs proved by receipts, cancels and the
// policy sync.
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "family/family_command_fixture.hpp"

namespace selka {
namespace {

using test::FamilyCommandTest;
using test::must;
using test::PendingCall;
using test::wait_until;
constexpr std::string_view kWorkPath = test::kFamilyWorkPath;

// --- frame ---

TEST_F(FamilyCommandTest, AnotherWindowIsRefusedBeforeTheGateMoves) {
    for (const Json& request : {Json{{"op", "get"}}, Json{{"op", "cancel"}, {"id", "x"}}}) {
        test::Answer answer = call(request, "secondary");
        EXPECT_FALSE(answer.resolved);
        EXPECT_EQ(answer.json, R"("FAMILY_OWNER_WINDOW_REQUIRED")");
        EXPECT_EQ(gate()->load(), 0U) << request;
    }
    refused(Json{{"op", "cancel"}, {"id", "x"}});
    EXPECT_EQ(gate()->load(), 1U);
}

TEST_F(FamilyCommandTest, ReadsCheckTheirKeysAndNeverTheGeneration) {
    EXPECT_EQ(refused(Json{{"op", "get"}, {"extra", 1}}), "FAMILY_UNKNOWN_FIELD");
    EXPECT_EQ(refused(Json{{"op", "learn_mail"}, {"id", 1}}), "FAMILY_UNKNOWN_FIELD");
    const Json read = ok(Json{{"op", "get"}, {"expected_generation", 999}});
    EXPECT_EQ(read.at("ok"), true);
    EXPECT_EQ(read.at("data").at("generation"), 0);
    // An op that is no text reaches the local effect, which refuses it.
    EXPECT_EQ(refused(Json{{"op", 5}}), "FAMILY_OP");
    EXPECT_EQ(work_ops(), std::vector<std::string>{});
}

TEST_F(FamilyCommandTest, ACorruptStoreFailsEveryOpBeforeTheKeyCheck) {
    ok(with_generation(Json{{"op", "policy_put"},
                            {"policy",
                             {{"auto_reply", false},
                              {"auto_junk", false},
                              {"auto_memory", false},
                              {"calendar_sync", false},
                              {"mobile_sync", false},
                              {"blacklist", Json::array()},
                              {"reply_template", ""}}}}));
    std::ofstream(std::filesystem::path(root_) / "family.json", std::ios::trunc) << "{not json";
    for (const Json& request : {Json{{"op", "get"}, {"extra", 1}}, Json{{"op", "get"}}, Json{{"op", 5}}})
        EXPECT_EQ(refused(request), "FAMILY_CORRUPT") << request;
}

TEST_F(FamilyCommandTest, APoisonedHubSessionHoldsTheRequest) {
    try {
        auto guard = manor_mutex().lock();
        throw std::runtime_error("a holder failed half-way");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(refused(Json{{"op", "get"}}), "Native routing state is held. Your draft stays here.");
}

// A transport that fails by throwing, as no real one should.
class ThrowingTransport final : public HttpTransport {
public:
    test::HttpOutcome send(const HttpRequest&) override { throw std::runtime_error("the transport broke"); }
};

TEST_F(FamilyCommandTest, AWorkerFaultAnswersRequestFailedAndLeavesTheSessionUsable) {
    learn();
    {
        auto guard = manor_mutex().lock();
        ASSERT_TRUE(guard);
        (*guard)->set_transport(std::make_shared<ThrowingTransport>());
    }
    EXPECT_EQ(refused(Json{{"op", "learn_mail"}}), "FAMILY_REQUEST_FAILED");
    EXPECT_FALSE(manor_mutex().is_poisoned());
    {
        auto guard = manor_mutex().lock();
        ASSERT_TRUE(guard);
        (*guard)->set_transport(make_curl_transport());
    }
    EXPECT_EQ(ok(Json{{"op", "get"}}).at("ok"), true);
    EXPECT_FALSE(learn().at("data").at("interests").empty());
    // The command table names the same text for a task that fails outside the worker.
    bool found = false;
    for (const CommandSpec& spec : command_table())
        if (spec.name == "selka_family") {
            found = true;
            EXPECT_EQ(spec.failed_task_text, "FAMILY_REQUEST_FAILED");
        }
    EXPECT_TRUE(found);
}

// --- jobs ---

TEST_F(FamilyCommandTest, AnApprovedJunkJobCompletesWithItsVerifiedReceipt) {
    const Json learned = learn();
    EXPECT_EQ(learned.at("data").at("messages").size(), 3U);
    const Json queued = queue("JUNK", "Deals");
    ASSERT_FALSE(queued.contains("connector_hold")) << queued;
    const Json id = queued.at("queued").at("id");
    EXPECT_TRUE(queued.at("queued").at("intent_id").is_string());
    EXPECT_EQ(work_ops(), (std::vector<std::string>{"plan"}));

    const Json approved = ok(approve_request(id));
    const Json done = item(id);
    EXPECT_EQ(done.at("status"), "COMPLETED_QUARRY") << done;
    EXPECT_EQ(done.at("execution_status"), "COMPLETED");
    EXPECT_EQ(done.at("retry_available"), false);
    EXPECT_EQ(done.at("receipt").at("body").at("schema"), "ormin.selka.mail-manor-receipt.v1");
    EXPECT_EQ(done.at("receipt").at("body").at("plan_hash"), done.at("intent_id"));
    EXPECT_TRUE(json_equal(approved.at("data"), stored()));
    EXPECT_EQ(work_ops(), (std::vector<std::string>{"plan", "approve", "dispatch"}));
    const Json desk = mail_desk();
    ASSERT_EQ(desk.at("executed").size(), 1U);
    EXPECT_EQ(desk.at("executed").at(0).at("action"), "move_junk");
    EXPECT_EQ(desk.at("executed").at(0).at("intent_id"), done.at("intent_id"));
}

TEST_F(FamilyCommandTest, AWrittenEmailIsDelivered) {
    learn();
    const Json id = queue("WRITE_EMAIL", "Aunt", Json{{"text", "Yes, gladly."}}).at("queued").at("id");
    ok(approve_request(id));
    const Json done = item(id);
    EXPECT_EQ(done.at("status"), "COMPLETED_QUARRY") << done;
    const Json desk = mail_desk();
    ASSERT_EQ(desk.at("executed").size(), 1U);
    EXPECT_EQ(desk.at("executed").at(0).at("action"), "reply");
}

TEST_F(FamilyCommandTest, DispatchOutcomesAreRecordedOnTheItem) {
    struct Row {
        const char* what;
        const char* sender; // one message per row: the Manor plans a message's move once
        Json script;
        Json status;
        bool retry;
        Json last_code;
    };
    const std::vector<Row> rows = {
        {"pending",
         "Deals",
         {{"dispatch_state", "PENDING"}, {"last_code", "MAIL_BUSY"}},
         "PENDING",
         true,
         "MAIL_BUSY"},
        {"receipt pending",
         "Aunt",
         {{"dispatch_state", "RECEIPT_PENDING"}},
         "RECEIPT_PENDING",
         true,
         nullptr},
        // The hub client answers every refusal of the Manor with one code.
        {"refused",
         "Green",
         {{"ok", false}, {"error", "MAIL_LOCKED"}},
         "HOLD",
         false,
         "REFUSED: MAIL_WORK_REFUSED"},
    };
    learn();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const Json id = queue("JUNK", row.sender).at("queued").at("id");
        // The approval goes through; the dispatch after it answers as scripted.
        manor().post("mail/replies", Json{{"count", 1}});
        manor().post("mail/replies", row.script);
        ok(approve_request(id));
        const Json held = item(id);
        EXPECT_EQ(held.at("status"), "APPROVED_NEEDS_CONNECTOR");
        ASSERT_TRUE(held.contains("execution_status")) << held << mail_desk();
        EXPECT_EQ(held.at("execution_status"), row.status);
        EXPECT_EQ(held.at("retry_available"), row.retry);
        EXPECT_EQ(held.at("last_code"), row.last_code);
        ok(with_generation(Json{{"op", "cancel"}, {"id", id}}));
    }
    EXPECT_EQ(mail_desk().at("executed").size(), 0U);
}

TEST_F(FamilyCommandTest, ARetryAfterPendingSendsOnlyTheDispatch) {
    learn();
    const Json id = queue("JUNK", "Deals").at("queued").at("id");
    manor().post("mail/replies", Json{{"count", 1}});
    manor().post("mail/replies", Json{{"dispatch_state", "PENDING"}});
    ok(approve_request(id));
    ASSERT_EQ(item(id).at("retry_available"), true);
    const std::size_t before = work_ops().size();
    ok(with_generation(Json{{"op", "retry"}, {"id", id}}));
    EXPECT_EQ(work_ops_after(before), (std::vector<std::string>{"dispatch"}));
    EXPECT_EQ(item(id).at("status"), "COMPLETED_QUARRY");
    EXPECT_EQ(mail_desk().at("executed").size(), 1U);
}

TEST_F(FamilyCommandTest, AFailedPlanLeavesTheItemWaitingWithTheManorsText) {
    learn();
    manor().post("mail/replies", Json{{"ok", false}, {"error", "MAIL_PLAN_REFUSED"}});
    const Json reply = queue("JUNK", "Deals");
    ASSERT_TRUE(reply.contains("connector_hold")) << reply;
    EXPECT_EQ(reply.at("connector_hold"), "REFUSED: MAIL_WORK_REFUSED");
    const Json waiting = item(reply.at("queued").at("id"));
    EXPECT_EQ(waiting.at("status"), "AWAITING_REVIEW");
    EXPECT_FALSE(waiting.contains("intent_id") && !waiting.at("intent_id").is_null());
}

TEST_F(FamilyCommandTest, ACalendarEventNeverReachesTheManorAndABlacklistPlansNothing) {
    learn();
    const Json letter = message("Deals");
    const std::size_t orbits = orbit_count();
    const std::size_t works = work_ops().size();
    ok(with_generation(Json{{"op", "queue"},
                            {"action", "CALENDAR_EVENT"},
                            {"payload",
                             {{"title", "Fair"},
                              {"start", "2030-01-01T10:00:00Z"},
                              {"end", "2030-01-01T11:00:00Z"},
                              {"notes", ""}}},
                            {"account_id", letter.at("source_account")},
                            {"message_id", letter.at("id")}}));
    EXPECT_EQ(orbit_count(), orbits);
    EXPECT_EQ(work_ops().size(), works);

    const Json blacklisted = queue("BLACKLIST", "Deals");
    EXPECT_FALSE(blacklisted.contains("connector_hold"));
    EXPECT_EQ(orbit_count(), orbits + 2); // the test's own look and the freshness check
    EXPECT_EQ(work_ops().size(), works);
}

TEST_F(FamilyCommandTest, LearningWithTheManorGoneClearsWhatMailTaughtAndFails) {
    const Json learned = learn();
    ASSERT_FALSE(learned.at("data").at("interests").empty());
    manor_.reset();
    EXPECT_EQ(refused(Json{{"op", "learn_mail"}}), "FAMILY_MAIL_UNAVAILABLE");
    const Json after = stored();
    EXPECT_TRUE(after.at("interests").empty()) << after.at("interests");
    EXPECT_TRUE(after.at("messages").empty());
}

TEST_F(FamilyCommandTest, ReceiptsTheHubRefusesBecomeAHoldOnTheItem) {
    learn();
    const Json id = queue("JUNK", "Deals").at("queued").at("id");
    manor().post("mail/replies", Json{{"count", 1}});
    manor().post("mail/replies", Json{{"dispatch_state", "PENDING"}});
    ok(approve_request(id));
    // The Manor receipt's text no longer matches its signature.
    manor().fault(Json{{"kind", "mail_tamper"},
                       {"path", std::string(kWorkPath)},
                       {"set", {{"/intent/receipt/body/account_id", "acct-other"}}},
                       {"sign", "stale"}});
    ok(with_generation(Json{{"op", "retry"}, {"id", id}}));
    const Json held = item(id);
    EXPECT_EQ(held.at("status"), "APPROVED_NEEDS_CONNECTOR");
    EXPECT_EQ(held.at("execution_status"), "HOLD");
    EXPECT_EQ(held.at("retry_available"), false);
    ASSERT_TRUE(held.at("last_code").is_string());
    EXPECT_TRUE(held.at("last_code").get<std::string>().starts_with("REFUSED: MAIL_"))
        << held.at("last_code");
}

TEST_F(FamilyCommandTest, ResultsOnlyTheFamilyRefusesSaveNothing) {
    learn();
    const Json id = queue("JUNK", "Deals").at("queued").at("id");
    manor().post("mail/replies", Json{{"count", 1}});
    manor().post("mail/replies", Json{{"dispatch_state", "PENDING"}});
    ok(approve_request(id));
    const Json intent_id = item(id).at("intent_id");
    Json completed;
    {
        auto guard = manor_mutex().lock();
        completed =
            must(post_mail_work(**guard, Json{{"op", "dispatch"}, {"intent_id", intent_id}}), "dispatch");
    }
    ASSERT_EQ(completed.at("intent").at("state"), "COMPLETED");

    struct Row {
        const char* what;
        std::function<void(Json& intent)> change;
        std::string code;
    };
    const std::vector<Row> rows = {
        {"a state of 3", [](Json& intent) { intent["state"] = 3; }, "FAMILY_RESULT_STATE"},
        {"no receipt", [](Json& intent) { intent.erase("receipt"); }, "FAMILY_RECEIPT_REQUIRED"},
        {"an extra result member",
         [](Json& intent) {
             intent["receipt"]["body"]["execution_receipt"]["body"]["result"]["also"] = true;
         },
         "FAMILY_RECEIPT_BINDING"},
        {"another approval", [](Json& intent) { intent["approval"]["body"]["approval_id"] = "other"; },
         "FAMILY_RECEIPT_BINDING"},
        {"a failed execution",
         [](Json& intent) { intent["receipt"]["body"]["execution_receipt"]["body"]["status"] = "FAILED"; },
         "FAMILY_RECEIPT_BINDING"},
        {"another intent", [](Json& intent) { intent["id"] = std::string(64, 'a'); },
         "FAMILY_INTENT_BINDING"},
        // A copy beside the signed one is not read.
        {"a top-level execution receipt only",
         [](Json& intent) {
             intent["execution_receipt"] = intent["receipt"]["body"]["execution_receipt"];
             intent["receipt"]["body"].erase("execution_receipt");
         },
         "FAMILY_RECEIPT_BINDING"},
    };
    const std::string before = family_file();
    for (const Row& row : rows) {
        Json result = completed;
        row.change(result["intent"]);
        auto recorded = record_mail_job_result(root_, owner_, id, result);
        ASSERT_FALSE(recorded) << row.what;
        EXPECT_EQ(recorded.error(), row.code) << row.what;
        EXPECT_EQ(family_file(), before) << row.what;
    }
    auto recorded = record_mail_job_result(root_, owner_, id, completed);
    ASSERT_TRUE(recorded) << recorded.error();
    EXPECT_EQ(item(id).at("status"), "COMPLETED_QUARRY");
}

TEST_F(FamilyCommandTest, AReceiptForAnotherActionIsRefused) {
    Json plan{{"action", "archive"}, {"device_id", "dev-1"}, {"owner_hash", "o"}, {"account_id", "a"}};
    Json body{{"schema", "ormin.selka.mail-manor-receipt.v1"},
              {"approval_id", "ap"},
              {"plan_hash", "h"},
              {"device_id", "dev-1"},
              {"owner_hash", "o"},
              {"account_id", "a"},
              {"action", "archive"}};
    Json execution{{"schema", "ormin.selka.mail-execution-receipt.v1"},
                   {"approval_id", "ap"},
                   {"plan_hash", "h"},
                   {"device_id", "dev-1"},
                   {"action", "archive"},
                   {"status", "SUCCEEDED"},
                   {"result", {{"moved", true}}}};
    body["execution_receipt"] = Json{{"body", execution}};
    Json intent{
        {"id", "h"}, {"approval", {{"body", {{"approval_id", "ap"}}}}}, {"receipt", {{"body", body}}}};
    auto verified = verify_mail_receipt(intent, plan);
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error(), "FAMILY_ACTION");
    plan["action"] = "move_junk";
    intent["receipt"]["body"]["action"] = "move_junk";
    intent["receipt"]["body"]["execution_receipt"]["body"]["action"] = "move_junk";
    EXPECT_TRUE(verify_mail_receipt(intent, plan));
}

TEST_F(FamilyCommandTest, ApprovingABlacklistItemCommitsThePolicy) {
    learn();
    const Json id = queue("BLACKLIST", "Deals").at("queued").at("id");
    const std::size_t works = work_ops().size();
    const Json reply = ok(approve_request(id));
    ASSERT_EQ(reply.at("policy_sync").at("status"), "MANOR_COMMITTED") << reply;
    const Json blacklist = stored().at("policy").at("blacklist");
    EXPECT_FALSE(blacklist.empty());
    EXPECT_EQ(mail_desk().at("policy").at("blacklist"), blacklist);
    // No plan, approval or dispatch: the family carries a blacklist out itself.
    EXPECT_EQ(work_ops_after(works), (std::vector<std::string>{"status", "policy_put"}));
}

// --- cancel ---

TEST_F(FamilyCommandTest, CancelRefusalsLeaveTheItemAsItWas) {
    learn();
    const Json done = queue("JUNK", "Deals").at("queued").at("id");
    const Json waiting = queue("JUNK", "Aunt").at("queued").at("id");
    ok(approve_request(done));
    const std::size_t works = work_ops().size();
    const std::string before = family_file();
    EXPECT_EQ(refused(with_generation(Json{{"op", "cancel"}, {"id", done}})), "FAMILY_JOB_STATE");
    EXPECT_EQ(refused(Json{{"op", "cancel"}, {"id", waiting}}), "FAMILY_STALE_GENERATION");
    EXPECT_EQ(refused(with_generation(Json{{"op", "cancel"}, {"id", waiting}, {"token", "t"}})),
              "FAMILY_UNKNOWN_FIELD");
    EXPECT_EQ(refused(with_generation(Json{{"op", "cancel"}, {"id", "nothing-here"}})), "FAMILY_JOB");
    EXPECT_EQ(family_file(), before);

    manor().post("mail/replies", Json{{"ok", false}, {"error", "MAIL_CANCEL_REFUSED"}});
    const std::string text = refused(with_generation(Json{{"op", "cancel"}, {"id", waiting}}));
    EXPECT_EQ(text, "REFUSED: MAIL_WORK_REFUSED");
    EXPECT_EQ(item(waiting).at("status"), "AWAITING_REVIEW");
    EXPECT_EQ(work_ops_after(works), (std::vector<std::string>{"cancel"}));
}

TEST_F(FamilyCommandTest, CancelReachesTheManorOnlyForAnItemWithAnIntent) {
    learn();
    const Json letter = message("Aunt");
    // A memory to file never has an intent.
    const Json plain = ok(with_generation(Json{{"op", "queue"},
                                               {"action", "FILE_MEMORY"},
                                               {"payload", {{"title", "Lunch"}, {"text", "Lunch on Sunday"}}},
                                               {"account_id", letter.at("source_account")},
                                               {"message_id", letter.at("id")}}))
                           .at("queued")
                           .at("id");
    const std::size_t works = work_ops().size();
    ok(with_generation(Json{{"op", "cancel"}, {"id", plain}}));
    EXPECT_EQ(item(plain).at("status"), "CANCELLED");
    EXPECT_EQ(work_ops().size(), works);

    const Json planned = queue("JUNK", "Deals").at("queued");
    ok(with_generation(Json{{"op", "cancel"}, {"id", planned.at("id")}}));
    const Json cancelled = item(planned.at("id"));
    EXPECT_EQ(cancelled.at("status"), "CANCELLED");
    EXPECT_EQ(cancelled.at("retry_available"), false);
    EXPECT_EQ(mail_desk().at("intents").at(planned.at("intent_id").get<std::string>()).at("state"),
              "CANCELLED");
}

// --- policy ---

Json policy_request(bool auto_reply, Json blacklist) {
    return Json{{"op", "policy_put"},
                {"policy",
                 {{"auto_reply", auto_reply},
                  {"auto_junk", false},
                  {"auto_memory", true},
                  {"calendar_sync", false},
                  {"mobile_sync", false},
                  {"blacklist", std::move(blacklist)},
                  {"reply_template", "Thanks"}}}};
}

TEST_F(FamilyCommandTest, PolicyPutCommitsTheRulesUnderTheManorsRevision) {
    struct Row {
        const char* what;
        bool auto_reply;
    };
    // Off: the rules carry no auto replies; on: the Manor's stay as they were.
    const std::vector<Row> rows = {{"auto reply off", false}, {"auto reply on", true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const Json before = mail_desk();
        const int revision = before.at("policy_revision").get<int>();
        const Json reply =
            ok(with_generation(policy_request(row.auto_reply, Json::array({"spam@shop.example"}))));
        ASSERT_EQ(reply.at("policy_sync").at("status"), "MANOR_COMMITTED") << reply.at("policy_sync");
        const Json desk = mail_desk();
        EXPECT_EQ(desk.at("policy_revision"), revision + 1);
        const Json& rules = desk.at("policy");
        EXPECT_EQ(rules.at("blacklist"), Json::array({"spam@shop.example"}));
        EXPECT_TRUE(rules.at("revision").get<std::string>().starts_with("family-policy-"));
        EXPECT_EQ(rules.at("revision").get<std::string>().size(), std::string("family-policy-").size() + 48);
        EXPECT_TRUE(json_equal(reply.at("policy_sync").at("evidence").at("data").at("policy"), rules));
        // The Manor's other members go back unchanged.
        EXPECT_EQ(rules.at("junk"), before.at("policy").at("junk"));
        if (!row.auto_reply)
            EXPECT_EQ(rules.at("auto_replies"), Json::array());
        else
            EXPECT_EQ(rules.value("auto_replies", Json()), before.at("policy").value("auto_replies", Json()));
        const Json body =
            nlohmann::json::parse(manor().requests(kWorkPath).back().at("body").get<std::string>());
        EXPECT_EQ(body.at("expected_revision"), revision);
        EXPECT_TRUE(body.at("nonce").get<std::string>().starts_with("native-policy-review-"));
    }
}

TEST_F(FamilyCommandTest, PolicySyncWithoutAManorPolicyOrBlacklist) {
    // Straight through the sync, for the shapes the local effect never writes.
    auto guard = manor_mutex().lock();
    ASSERT_TRUE(guard);
    const FamilySourceStamp stamp =
        issue_family_stamp(Json{{"op", "policy_put"}}, routing_generation(), gate());
    auto synced = sync_family_policy(**guard, Json{{"auto_reply", true}}, stamp);
    ASSERT_TRUE(synced) << synced.error();
    const Json body = nlohmann::json::parse(manor().requests(kWorkPath).back().at("body").get<std::string>());
    EXPECT_TRUE(body.at("rules").at("blacklist").is_null());

    // A Manor status without a policy: a document of our three members only, and no
    // revision expected. The stand-in always has one, so the status answer loses it.
    manor().fault(
        Json{{"kind", "mail_tamper"}, {"path", std::string(kWorkPath)}, {"omit", {"/data/policy"}}});
    auto without =
        sync_family_policy(**guard, Json{{"auto_reply", false}, {"blacklist", Json::array()}}, stamp);
    const Json sent = nlohmann::json::parse(manor().requests(kWorkPath).back().at("body").get<std::string>());
    EXPECT_EQ(sent.at("op"), "policy_put");
    EXPECT_TRUE(sent.at("expected_revision").is_null());
    Json keys = Json::array();
    for (const auto& [key, value] : sent.at("rules").items())
        keys.push_back(key);
    EXPECT_EQ(keys, Json::array({"auto_replies", "blacklist", "revision"}));
    ASSERT_FALSE(without); // the Manor's revision is 1 or more: a conflict
    EXPECT_NE(without.error().find("409"), std::string::npos) << without.error();

    // A policy that is no object: a hold, and no write.
    const std::size_t works = work_ops().size();
    manor().fault(
        Json{{"kind", "mail_tamper"}, {"path", std::string(kWorkPath)}, {"set", {{"/data/policy", "all"}}}});
    auto odd = sync_family_policy(**guard, Json{{"auto_reply", false}}, stamp);
    ASSERT_FALSE(odd);
    EXPECT_TRUE(odd.error().starts_with("PROTOCOL: ")) << odd.error();
    EXPECT_EQ(work_ops().size(), works + 1); // the status only
}

TEST_F(FamilyCommandTest, PolicyHoldsWhenTheManorIsGoneAndTheLocalSaveStays) {
    manor_.reset();
    const Json reply = ok(with_generation(policy_request(false, Json::array({"spam@shop.example"}))));
    EXPECT_EQ(reply.at("policy_sync").at("status"), "HOLD");
    EXPECT_TRUE(reply.at("policy_sync").at("error").get<std::string>().starts_with("MANOR_OFFLINE: "))
        << reply.at("policy_sync");
    EXPECT_EQ(stored().at("policy").at("blacklist"), Json::array({"spam@shop.example"}));
}

// --- the stamp ---

TEST_F(FamilyCommandTest, AnApproveIssuedWhileARetryWaitsMakesTheRetryStale) {
    learn();
    const Json id = queue("JUNK", "Deals").at("queued").at("id");
    manor().post("mail/replies", Json{{"count", 1}});
    manor().post("mail/replies", Json{{"dispatch_state", "PENDING"}});
    ok(approve_request(id));
    const std::size_t works = work_ops().size();

    std::optional<FamilyRequestResult> retried;
    std::thread retry;
    std::optional<PendingCall> approve;
    {
        auto held = manor_mutex().lock();
        ASSERT_TRUE(held);
        // The retry issued first (its stamp taken as the command takes it), waiting.
        const Json request = with_generation(Json{{"op", "retry"}, {"id", id}});
        const FamilySourceStamp stamp = issue_family_stamp(request, routing_generation(), gate());
        retry = std::thread(
            [&, stamp, request] { retried = handle_family_request(manor_mutex(), stamp, request); });
        const std::uint64_t gate_before = gate()->load();
        approve.emplace(approve_request(id), app_);
        wait_until([&] { return gate()->load() == gate_before + 1; }, "the approve advanced the gate");
    }
    retry.join();
    ASSERT_TRUE(retried.has_value());
    ASSERT_FALSE(*retried);
    EXPECT_EQ(retried->error(), "FAMILY_SOURCE_CHANGED");
    // The approve finds the item approved already and stops locally: nothing more
    // reached the Manor, so the stale retry sent no dispatch.
    const test::Answer approved = approve->answer();
    EXPECT_FALSE(approved.resolved);
    EXPECT_EQ(approved.json, R"("FAMILY_JOB_STATE")");
    EXPECT_EQ(work_ops_after(works), std::vector<std::string>{});
    EXPECT_EQ(item(id).at("execution_status"), "PENDING");
}

TEST_F(FamilyCommandTest, ASecondPolicyPutWinsOverAWaitingFirst) {
    std::optional<PendingCall> first;
    std::optional<PendingCall> second;
    const Json request = with_generation(policy_request(false, Json::array({"one@shop.example"})));
    {
        auto held = manor_mutex().lock();
        ASSERT_TRUE(held);
        first.emplace(request, app_);
        wait_until([&] { return gate()->load() == 1; }, "the first issued");
        Json later = request;
        later["policy"]["blacklist"] = Json::array({"two@shop.example"});
        second.emplace(later, app_);
        wait_until([&] { return gate()->load() == 2; }, "the second issued");
    }
    const test::Answer one = first->answer();
    const test::Answer two = second->answer();
    // Whichever ran first, the first is stale before its local effect.
    EXPECT_FALSE(one.resolved);
    EXPECT_EQ(one.json, R"("FAMILY_SOURCE_CHANGED")");
    ASSERT_TRUE(two.resolved) << two.json;
    EXPECT_EQ(Json::parse(two.json).at("policy_sync").at("status"), "MANOR_COMMITTED");
    EXPECT_EQ(mail_desk().at("policy").at("blacklist"), Json::array({"two@shop.example"}));
    EXPECT_EQ(stored().at("policy").at("blacklist"), Json::array({"two@shop.example"}));
}

TEST_F(FamilyCommandTest, ASecondPolicyPutDuringTheFirstsSyncTakesItsPlace) {
    manor().post("mail/replies", Json{{"hold", true}}); // the first's status answer waits
    PendingCall first(with_generation(policy_request(false, Json::array({"one@shop.example"}))), app_);
    wait_until([&] { return mail_desk().at("held_replies").get<int>() == 1; }, "the status held");
    Json later = policy_request(false, Json::array({"two@shop.example"}));
    later["expected_generation"] = stored().at("generation"); // after the first's local save
    PendingCall second(later, app_);
    wait_until([&] { return gate()->load() == 2; }, "the second issued");
    manor().post("mail/release");
    const test::Answer one = first.answer();
    EXPECT_FALSE(one.resolved);
    EXPECT_EQ(one.json, R"("FAMILY_SOURCE_CHANGED")");
    const test::Answer two = second.answer();
    ASSERT_TRUE(two.resolved) << two.json;
    EXPECT_EQ(Json::parse(two.json).at("policy_sync").at("status"), "MANOR_COMMITTED");
    std::vector<std::string> writes;
    for (const std::string& op : work_ops())
        if (op == "policy_put") writes.push_back(op);
    EXPECT_EQ(writes.size(), 1U); // only the second's
    EXPECT_EQ(mail_desk().at("policy").at("blacklist"), Json::array({"two@shop.example"}));
}

TEST_F(FamilyCommandTest, ARoutingConsentChangeMakesAWaitingRequestStale) {
    std::optional<PendingCall> waiting;
    {
        auto held = manor_mutex().lock();
        ASSERT_TRUE(held);
        waiting.emplace(with_generation(policy_request(false, Json::array())), app_);
        wait_until([&] { return gate()->load() == 1; }, "issued");
        routing_generation()->fetch_add(1);
    }
    const test::Answer answer = waiting->answer();
    EXPECT_FALSE(answer.resolved);
    EXPECT_EQ(answer.json, R"("FAMILY_SOURCE_CHANGED")");
    EXPECT_EQ(work_ops(), std::vector<std::string>{});
}

TEST_F(FamilyCommandTest, ACancelIssuedWhileTheApprovalIsOutStopsTheDispatch) {
    learn();
    const Json queued = queue("JUNK", "Deals").at("queued");
    const Json id = queued.at("id");
    manor().post("mail/replies", Json{{"hold", true}}); // the approval's answer waits
    PendingCall approval(approve_request(id), app_);
    wait_until([&] { return mail_desk().at("held_replies").get<int>() == 1; }, "the approval held");
    PendingCall cancel(with_generation(Json{{"op", "cancel"}, {"id", id}}), app_);
    wait_until([&] { return gate()->load() == 2; }, "the cancel issued");
    manor().post("mail/release");
    const test::Answer approved = approval.answer();
    EXPECT_FALSE(approved.resolved);
    EXPECT_EQ(approved.json, R"("FAMILY_SOURCE_CHANGED")");
    const test::Answer cancelled = cancel.answer();
    EXPECT_TRUE(cancelled.resolved) << cancelled.json;
    EXPECT_EQ(work_ops(), (std::vector<std::string>{"plan", "approve", "cancel"}));
    EXPECT_EQ(item(id).at("status"), "CANCELLED");
    const Json intent = mail_desk().at("intents").at(queued.at("intent_id").get<std::string>());
    EXPECT_EQ(intent.at("state"), "CANCELLED");
    EXPECT_TRUE(intent.contains("approval")) << intent; // the approval was given at the Manor
    EXPECT_EQ(mail_desk().at("executed").size(), 0U);
}

} // namespace
} // namespace selka

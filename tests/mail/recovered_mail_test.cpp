// Recovered mail through the real dispatcher over a registry of its own: the request
// shapes, then the caller's standing in its order (window and device, setup, the main
// window's epoch, its visibility), and a worker that fails. The visibility answer comes
// from the application's own query, set here where no window runs.
#include "mail/recovered_mail.hpp"

#include <atomic>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "command/managed_state.hpp"
#include "core_setup/core_dispatch.hpp"
#include "core_setup/core_setup.hpp"
#include "core_setup/core_setup_fixtures.hpp"
#include "platform/json_full.hpp"
#include "shell/command_table.hpp"
#include "shell/dispatch_fixture.hpp"
#include "support/temp_dir.hpp"

namespace selka {
namespace {

namespace fs = std::filesystem;

// Two ids of the accepted form, 64 lower-case hex digits, kept different so that a request carries
// a recovery id and a view that are not the same text. No test here stores mail under either of
// them.
const std::string kId(64, 'a');
const std::string kOtherId = std::string(63, '0') + "f";

// Views are compared as text, so the expected message goes through the same sorted, compact writer
// that the handler tests apply to their results. Key order and spacing then cannot make two equal
// views differ.
std::string view_of(std::string_view code) {
    return write_sorted_compact(recovered_mail_error_message(code));
}

const std::string kRefused = view_of(kRecoveredRequestRefused);
const std::string kCustody = view_of(kRecoveredCustodyHeld);
const std::string kSetup = view_of(kRecoveredSetupIncomplete);
const std::string kPlatform = view_of(kRecoveredPlatformHeld);

// The offset and view are taken as Json, not as a number and a string, so that a case can send the
// wrong type: 40.0, a text "0" or a null view.
Json list(Json offset, Json expected_view) {
    return Json{{"action", "list"},
                {"offset", std::move(offset)},
                {"expected_view", std::move(expected_view)},
                {"selector", nullptr}};
}
// This builder takes only text. A read with a null view therefore has to be made by changing a
// finished request through with().
Json read(std::string recovery_id, std::string expected_view) {
    return Json{{"action", "read"},
                {"recovery_id", std::move(recovery_id)},
                {"expected_view", std::move(expected_view)}};
}
// The part is Json because it has two accepted forms: a plain string such as "EML", or an object
// holding a kind and an attachment id.
Json export_of(Json part) {
    return Json{
        {"action", "export"}, {"recovery_id", kId}, {"expected_view", kOtherId}, {"part", std::move(part)}};
}
// The request is taken by value, so the caller's own stays as it was and one base request can
// serve many cases. A key that is absent is added, and one that is present is replaced.
Json with(Json request, const std::string& key, Json value) {
    request[key] = std::move(value);
    return request;
}
Json without(Json request, const std::string& key) {
    request.erase(key);
    return request;
}

// An application of the test's own: the three managed states recovered mail reads, core
// setup in a throwaway directory, and a visibility query the test answers.
struct RecoveredWorld {
    // The order of the members matters: core is built from dir.path() and app from shared, so dir
    // and shared must be declared first. Destruction runs the other way, which leaves the
    // directory until last.
    test::TempDir dir{"selka-recovered-mail"};
    std::shared_ptr<shell::detail::AppShared> shared = std::make_shared<shell::detail::AppShared>();
    shell::AppHandle app{shared};
    CoreSetup core = core_setup_in(dir.path() / "data");
    // Kept as a member so that a test can move the counter itself and stand in for a main window
    // that closed.
    MailWindowEpoch epoch;
    std::atomic<int> queries{0};

    // A new world has a device id and a visible window but no stored setup record, so a valid call
    // answers kSetup until store_phase(Phase::Complete) has run. Pass std::nullopt for no device
    // id.
    explicit RecoveredWorld(std::optional<std::string> device_id = "dev-0000000000000001") {
        app.state().manage(RecoveredMailLocal{dir.path().string(), std::move(device_id)});
        app.state().manage(CoreSetup{core});
        app.state().manage(MailWindowEpoch{epoch});
        answer_visibility(true);
    }

    // Replaces the whole query but not the count, which keeps adding up across changes of answer.
    // Any label but "main" throws instead of answering, so a wrong label cannot pass as an
    // ordinary reply. The lambda holds this, so it must not run once the world is gone.
    void answer_visibility(std::optional<bool> visible) {
        shared->query_window_visible = [this, visible](const std::string& label) {
            ++queries;
            if (label != "main") throw std::logic_error("the main window is the one asked");
            return visible;
        };
    }

    // A failed ASSERT leaves only this function, not the test that called it. That is why callers
    // wrap it in ASSERT_NO_FATAL_FAILURE; without that, a test would go on with no record stored.
    // A later call replaces the phase of an earlier one.
    void store_phase(Phase phase) const {
        auto saved =
            save_core_record(core.dir, test::state_in_phase(phase, {test::module_record("weather")}));
        ASSERT_TRUE(saved) << saved.error();
    }

    test::Answer call(const Json& request, std::string_view label = "main") const {
        return test::dispatch_call(dispatch_invoke, "selka_recovered_mail", std::string(label),
                                   Json{{"request", request}}, app);
    }
};

// Setup is complete and the window visible, so nothing after the shape check can hold a call
// before kPlatform. The two possible answers thus tell an accepted shape from a refused one. A
// refusal is still a resolved answer, not a rejected call.
TEST(RecoveredMail, RequestsAreReadByTheirActionsShapeBeforeAnythingElse) {
    RecoveredWorld world;
    ASSERT_NO_FATAL_FAILURE(world.store_phase(Phase::Complete));
    struct Case {
        const char* name;
        Json request;
        bool accepted;
    };
    const Json first = list(0, nullptr);
    // The rows fix these rules: offset 0 goes with or without a view, a later offset needs one,
    // and 1,124 is accepted where 1,125 is not. Members must match exactly, with none missing or
    // added, and ids must be 64 lower-case hex digits. Many refused rows change one thing in an
    // accepted request, so the refusal has a single cause.
    const Case cases[] = {
        {"the first page", first, true},
        {"offset 40 with no view", list(40, nullptr), false},
        {"offset 40 of a view", list(40, kId), true},
        {"offset 1,124 of a view", list(1124, kId), true},
        {"offset 1,125 of a view", list(1125, kId), false},
        {"offset 0 of a view", list(0, kId), true},
        {"offset 40.0", list(40.0, kId), false},
        {"offset -1", list(-1, kId), false},
        {"offset as text", list("0", nullptr), false},
        {"no selector", without(first, "selector"), false},
        {"a selector", with(first, "selector", Json::object()), false},
        {"a fifth member", with(first, "limit", 20), false},
        {"no offset", without(first, "offset"), false},
        {"a view of upper-case hex", list(40, std::string(63, 'a') + "A"), false},
        {"a read", read(kId, kOtherId), true},
        {"a read with an upper-case digit", read(std::string(63, 'a') + "F", kOtherId), false},
        {"a read of 63 characters", read(std::string(63, 'a'), kOtherId), false},
        {"a read of 65 characters", read(std::string(65, 'a'), kOtherId), false},
        {"a read with a null view", with(read(kId, kOtherId), "expected_view", nullptr), false},
        {"a read with a part", with(read(kId, kOtherId), "part", "TEXT"), false},
        {"export EML", export_of("EML"), true},
        {"export TEXT", export_of("TEXT"), true},
        {"export AUTHORED_JSON", export_of("AUTHORED_JSON"), true},
        {"export an attachment", export_of(Json{{"kind", "ATTACHMENT"}, {"attachment_id", kId}}), true},
        {"export \"eml\"", export_of("eml"), false},
        {"export {kind} alone", export_of(Json{{"kind", "ATTACHMENT"}}), false},
        {"export an attachment of a short id",
         export_of(Json{{"kind", "ATTACHMENT"}, {"attachment_id", std::string(63, 'a')}}), false},
        {"export an attachment with a third member",
         export_of(Json{{"kind", "ATTACHMENT"}, {"attachment_id", kId}, {"name", "x"}}), false},
        {"export of another kind", export_of(Json{{"kind", "INLINE"}, {"attachment_id", kId}}), false},
        {"export without a part", without(export_of("EML"), "part"), false},
        {"export of a bad recovery id", with(export_of("EML"), "recovery_id", "x"), false},
        {"an unknown action", Json{{"action", "delete"}}, false},
        {"an action of another case", with(first, "action", "LIST"), false},
        {"no action", without(first, "action"), false},
        {"an action that is no text", with(first, "action", 1), false},
        {"an array", Json::array({"list"}), false},
        {"null", Json(nullptr), false},
        {"text", Json("list"), false},
        {"5,000 bytes of a valid read", with(read(kId, kOtherId), "recovery_id", std::string(5000, 'a')),
         false},
        {"5,000 bytes of anything", Json{{"padding", std::string(5000, ' ')}}, false},
    };
    for (const Case& c : cases) {
        test::Answer answer = world.call(c.request);
        EXPECT_TRUE(answer.resolved) << c.name;
        EXPECT_EQ(answer.json, c.accepted ? kPlatform : kRefused) << c.name;
    }
}

TEST(RecoveredMail, TheRequestsBoundIsItsCompactText) {
    RecoveredWorld world;
    ASSERT_NO_FATAL_FAILURE(world.store_phase(Phase::Complete));
    // An unknown member of just the right length shows where the bound lies: 4,096 bytes
    // reach the shape check (and are refused by it), so the size alone decides nothing.
    Json at_bound = Json{{"action", "x"}, {"p", ""}};
    // With "p" empty the compact text is {"action":"x","p":""}, 21 bytes, so 4,096 - 21 = 4,075
    // letters are added. The letter a needs no escaping, so each one adds exactly one byte.
    at_bound["p"] = std::string(kRecoveredRequestBound - write_sorted_compact(at_bound).size(), 'a');
    ASSERT_EQ(write_sorted_compact(at_bound).size(), kRecoveredRequestBound);
    // Shows that the check can say yes, so the false on the next line means something.
    EXPECT_TRUE(recovered_mail_request_valid(list(0, nullptr)));
    EXPECT_FALSE(recovered_mail_request_valid(at_bound));
    EXPECT_EQ(world.call(at_bound).json, kRefused);
}

// Several calls here are wrong in two ways at once, and the answer shows which check came first. A
// bad request from the wrong window gives kRefused, not kCustody.
TEST(RecoveredMail, TheCallersStandingIsCheckedInItsOrder) {
    const Json valid = read(kId, kOtherId);
    const Json invalid = list(40, nullptr);
    {
        RecoveredWorld world;
        EXPECT_EQ(world.call(invalid, "other").json, kRefused) << "the request comes before the window";
        EXPECT_EQ(world.call(valid, "other").json, kCustody) << "the window comes before setup";
        // The label is compared whole: a match on the first four letters would let "mainx" through
        // to the setup check and answer kSetup.
        EXPECT_EQ(world.call(valid, "mainx").json, kCustody);
        EXPECT_EQ(world.call(valid).json, kSetup) << "no stored setup state";
        ASSERT_NO_FATAL_FAILURE(world.store_phase(Phase::ArrayReviewed));
        EXPECT_EQ(world.call(valid).json, kSetup) << "setup under way";
        ASSERT_NO_FATAL_FAILURE(world.store_phase(Phase::Complete));
        EXPECT_EQ(world.call(valid).json, kPlatform);
        // Six calls have been made by now, and the first five stopped at the request, the window
        // or setup.
        EXPECT_EQ(world.queries.load(), 1) << "only a call that passed every other check asks the window";

        // Setup stays complete from here, so only the window's answer changes. A hidden window
        // gives the same view as a wrong one, so the caller cannot tell the causes apart.
        world.answer_visibility(false);
        EXPECT_EQ(world.call(valid).json, kCustody) << "hidden";
        world.answer_visibility(std::nullopt);
        EXPECT_EQ(world.call(valid).json, kCustody) << "no answer in time, or no such window";

        // A setup state that cannot be read counts as incomplete.
        fs::remove_all(world.core.dir);
        // A directory now stands where the record file belongs, so the path exists but cannot be
        // read as a file. This differs from the missing record tested above.
        fs::create_directories(fs::path(world.core.dir) / "state.json");
        world.answer_visibility(true);
        auto gate = is_core_setup_complete(world.core);
        // Holds both when the gate returns an error and when it returns false; either way setup
        // must not count as complete.
        EXPECT_FALSE(gate && *gate);
        EXPECT_EQ(world.call(valid).json, kSetup) << "the gate failing";
    }
    {
        // Setup is complete, the label is "main" and the window is visible, so the device id is
        // the one thing left that can hold the valid call.
        RecoveredWorld no_device(std::nullopt);
        ASSERT_NO_FATAL_FAILURE(no_device.store_phase(Phase::Complete));
        EXPECT_EQ(no_device.call(valid).json, kCustody) << "no device id";
        EXPECT_EQ(no_device.call(invalid).json, kRefused);
    }
    {
        RecoveredWorld empty_device("");
        ASSERT_NO_FATAL_FAILURE(empty_device.store_phase(Phase::Complete));
        EXPECT_EQ(empty_device.call(valid).json, kCustody) << "an empty device id";
    }
}

// The handler is called directly because the counter has to move between the start of a call and
// its checks. The call's last field is the count seen at its start: with a start at n, the first
// request finds n and passes, and the second finds n + 1 and is held.
TEST(RecoveredMail, AMainWindowClosedSinceTheCallStartedHoldsIt) {
    RecoveredWorld world;
    ASSERT_NO_FATAL_FAILURE(world.store_phase(Phase::Complete));
    RecoveredMailCall call{shell::WindowRef("main", world.app), "dev-0000000000000001", world.core,
                           world.epoch.counter, world.epoch.counter->load()};
    EXPECT_EQ(write_sorted_compact(handle_recovered_mail_request(call, read(kId, kOtherId))), kPlatform);
    world.epoch.counter->fetch_add(1);
    EXPECT_EQ(write_sorted_compact(handle_recovered_mail_request(call, read(kId, kOtherId))), kCustody);
    EXPECT_EQ(world.queries.load(), 1) << "the epoch is compared before the window is asked";
    // A call that starts after the change is the new window's.
    EXPECT_EQ(world.call(read(kId, kOtherId)).json, kPlatform);
}

// RecoveredWorld is not used for the first half because it always installs a visibility query. The
// three states and a complete setup are put in place by hand, so the missing answer is all that
// can hold the call.
TEST(RecoveredMail, NoLoopToAnswerHoldsTheCallAndAFailingWorkerRejects) {
    shell::AppHandle detached = shell::AppHandle::detached();
    test::TempDir dir{"selka-recovered-detached"};
    CoreSetup core = core_setup_in(dir.path() / "data");
    auto saved =
        save_core_record(core.dir, test::state_in_phase(Phase::Complete, {test::module_record("weather")}));
    ASSERT_TRUE(saved) << saved.error();
    detached.state().manage(RecoveredMailLocal{dir.path().string(), "dev-0000000000000001"});
    detached.state().manage(CoreSetup{core});
    detached.state().manage(MailWindowEpoch{});
    const Json args{{"request", list(0, nullptr)}};
    EXPECT_EQ(test::dispatch_call(dispatch_invoke, "selka_recovered_mail", "main", args, detached).json,
              kCustody);

    RecoveredWorld world;
    ASSERT_NO_FATAL_FAILURE(world.store_phase(Phase::Complete));
    // This replaces the counting query, so world.queries does not move here.
    world.shared->query_window_visible = [](const std::string&) -> std::optional<bool> {
        throw std::runtime_error("the loop's answer broke");
    };
    test::Answer answer = world.call(list(0, nullptr));
    EXPECT_FALSE(answer.resolved);
    // A rejection carries a bare JSON string, quotes included, in place of a view object. The text
    // of the exception does not reach the caller.
    EXPECT_EQ(answer.json, R"("RECOVERED_NATIVE_UNAVAILABLE")");
}

// The other tests compare against whatever view_of returns, so a changed sentence would pass them
// unnoticed. Here the text is written out in full, with keys in sorted order: code, message, ok,
// schema.
TEST(RecoveredMail, EveryViewCarriesItsCodesSentenceInOrder) {
    EXPECT_EQ(kRefused,
              R"({"code":"RECOVERED_REQUEST_REFUSED","message":"The recovered mail request was refused.",)"
              R"("ok":false,"schema":"SELKA_RECOVERED_MAIL_VIEW_V1"})");
    EXPECT_EQ(kCustody, R"({"code":"RECOVERED_CUSTODY_HELD","message":"Recovered mail custody is held.",)"
                        R"("ok":false,"schema":"SELKA_RECOVERED_MAIL_VIEW_V1"})");
    EXPECT_EQ(
        kSetup,
        R"({"code":"CORE_SETUP_INCOMPLETE","message":"Finish Core setup before opening recovered mail.",)"
        R"("ok":false,"schema":"SELKA_RECOVERED_MAIL_VIEW_V1"})");
    EXPECT_EQ(
        kPlatform,
        R"({"code":"RECOVERED_PLATFORM_HELD","message":"Recovered mail is not available on this platform yet.",)"
        R"("ok":false,"schema":"SELKA_RECOVERED_MAIL_VIEW_V1"})");
}

} // namespace
} // namespace selka

// Requests to a running module through the registry: the request's own checks, the
// module's standing, and the exchange with the containment probe, whose payload tells it how
// to answer. After every failed exchange the service is gone, the hold is recorded and
// the next request is turned away until the module is started again.
#include "skyweave/module_request.hpp"

#include <signal.h>
#include <sys/ioctl.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lifecycle_world.hpp"
#include "platform/json_full.hpp"
#include "skyweave/canonical_json.hpp"
#include "skyweave/lifecycle.hpp"

namespace selka::skyweave {
namespace {

using namespace std::chrono_literals;
using selka::test::outcome_of;
using selka::test::process_dead;
using test::kService;
using test::kUi;
using test::LifecycleWorld;

// A silent service is given up on after this long (except in the case at the real
// limits); every other exchange may take as long as a loaded machine needs, since its
// outcome does not depend on time.
constexpr RequestLimits kSilenceLimits{200ms, 400ms};
constexpr RequestLimits kPatientLimits{60s, 60s};
constexpr std::size_t kLineLimit = 65'536;

Json local(Json payload) {
    return Json{{"operation", "test"}, {"scope", "local"}, {"payload", std::move(payload)}};
}
Json network(std::string host, Json payload = Json::object()) {
    return Json{{"operation", "test"},
                {"scope", "network"},
                {"host", std::move(host)},
                {"payload", std::move(payload)}};
}
Json with(Json request, const std::string& key, Json value) {
    request[key] = std::move(value);
    return request;
}
// A JSON string whose canonical text is `bytes` long.
Json string_of_bytes(std::size_t bytes) {
    return std::string(bytes - 2, 'x');
}

TEST(ModuleRequest, EachRequestHasItsOutcome) {
    struct Case {
        std::string name;
        Json request;
        std::string outcome;
        std::optional<Json> reply = std::nullopt;
        bool exchange_failed = false; // the service failed the exchange and is held
        std::string module = kService;
        std::string state = "ACTIVE"; // where the module stands when asked
        RequestLimits limits = kPatientLimits;
    };
    const std::vector<Case> cases = {
        {"an echoed object", local(Json{{"a", 1}}), "ok", Json{{"a", 1}}},
        {"a host with local scope", with(local(Json::object()), "host", "h"), "MODULE_REQUEST_INVALID"},
        {"a null host with local scope", with(local(Json::object()), "host", nullptr), "ok", Json::object()},
        {"a fifth key", with(local(Json::object()), "extra", 1), "MODULE_REQUEST_INVALID"},
        {"a missing payload", Json{{"operation", "test"}, {"scope", "local"}}, "MODULE_REQUEST_INVALID"},
        {"an operation that is no text", with(local(Json::object()), "operation", 7),
         "MODULE_REQUEST_INVALID"},
        {"a request that is no object", Json::array(), "MODULE_REQUEST_INVALID"},
        {"scope Local", with(local(Json::object()), "scope", "Local"), "MODULE_REQUEST_INVALID"},
        {"an operation of 256 bytes", with(local(Json::object()), "operation", std::string(256, 'o')), "ok",
         Json::object()},
        {"an operation of 257 bytes", with(local(Json::object()), "operation", std::string(257, 'o')),
         "MODULE_REQUEST_INVALID"},
        {"an empty operation", with(local(Json::object()), "operation", ""), "MODULE_REQUEST_INVALID"},
        {"an operation holding a tab", with(local(Json::object()), "operation", "a\tb"),
         "MODULE_REQUEST_INVALID"},
        {"a payload of 65,535 canonical bytes", local(string_of_bytes(kLineLimit - 1)), "ok",
         string_of_bytes(kLineLimit - 1)},
        {"a payload of 65,536 canonical bytes", local(string_of_bytes(kLineLimit)),
         "MODULE_REQUEST_TOO_LARGE"},
        {"a reply of 65,536 bytes", local(Json{{"fake", "sized"}, {"bytes", kLineLimit}}), "ok",
         string_of_bytes(kLineLimit - 1)},
        {"a reply of 65,537 bytes", local(Json{{"fake", "sized"}, {"bytes", kLineLimit + 1}}),
         "MODULE_REPLY_TOO_LARGE", std::nullopt, true},
        {"two lines at once", local(Json{{"fake", "twice"}}), "MODULE_REPLY_INVALID", std::nullopt, true},
        {"a reply repeating a key", local(Json{{"fake", "duplicate"}}), "MODULE_REPLY_INVALID", std::nullopt,
         true},
        {"silence", local(Json{{"fake", "silent"}}), "MODULE_SERVICE_TIMEOUT", std::nullopt, true, kService,
         "ACTIVE", kSilenceLimits},
        {"silence at the real limit", local(Json{{"fake", "silent"}}), "MODULE_SERVICE_TIMEOUT", std::nullopt,
         true, kService, "ACTIVE", RequestLimits{}},
        {"an exit without an answer", local(Json{{"fake", "exit"}}), "MODULE_SERVICE_CRASHED", std::nullopt,
         true},
        {"network work while READY", network("api.example.org"), "MODULE_NETWORK_INACTIVE", std::nullopt,
         false, kService, "READY"},
        {"network work to the declared host", network("api.example.org", Json{{"n", 1}}), "ok",
         Json{{"n", 1}}},
        {"network work to a host differing in case", network("API.example.org"),
         "MODULE_NETWORK_HOST_UNDECLARED"},
        {"network work without a host", with(network("x"), "host", nullptr),
         "MODULE_NETWORK_HOST_UNDECLARED"},
        {"network silence", with(network("api.example.org"), "payload", Json{{"fake", "silent"}}),
         "MODULE_SERVICE_TIMEOUT", std::nullopt, true, kService, "ACTIVE", kSilenceLimits},
        {"a module without a service", local(Json::object()), "MODULE_SERVICE_UNAVAILABLE", std::nullopt,
         false, kUi, "READY"},
        {"a module not started", local(Json::object()), "MODULE_UNAVAILABLE", std::nullopt, false, kService,
         "BOUND"},
        {"a module never installed", local(Json::object()), "MODULE_NOT_INSTALLED", std::nullopt, false,
         kService, ""},
        {"a module outside the catalogue", local(Json::object()), "MODULE_UNKNOWN", std::nullopt, false,
         "selka.elsewhere", ""},
    };
    for (const Case& c : cases) {
        LifecycleWorld world;
        if (!c.state.empty()) world.bring_to(c.module, c.state);
        const pid_t service = world.service_pid(c.module);
        const std::size_t receipts = world.receipts().size();

        const auto answer = dispatch_module_request(world.registry(), c.module, c.request, c.limits);
        ASSERT_EQ(outcome_of(answer), c.outcome) << c.name;
        if (c.reply) {
            EXPECT_EQ(*answer, *c.reply) << c.name;
        }
        if (!c.exchange_failed) {
            EXPECT_EQ(world.events_since(receipts), std::vector<std::string>{}) << c.name;
            EXPECT_EQ(world.service_pid(c.module), service) << c.name;
            if (service > 0) {
                EXPECT_TRUE(world.service_running(c.module)) << c.name;
            }
            continue;
        }
        EXPECT_TRUE(selka::test::poll_until([&] { return process_dead(service); })) << c.name;
        EXPECT_EQ(world.service_pid(c.module), 0) << c.name;
        EXPECT_FALSE(world.registry().held_leases.contains(c.module)) << c.name;
        EXPECT_EQ(world.events_since(receipts), std::vector<std::string>{"HEALTH_HOLD/HOLD"}) << c.name;
        EXPECT_EQ(world.receipts().back()["state"], c.state) << c.name;
        EXPECT_EQ(
            outcome_of(dispatch_module_request(world.registry(), c.module, local(Json::object()), c.limits)),
            "MODULE_RECOVERY_REQUIRED")
            << c.name;
    }
}

// Everything the service started ends with it when it fails an exchange.
TEST(ModuleRequest, AFailedExchangeEndsTheServicesChildrenToo) {
    LifecycleWorld world;
    world.bring_to(kService, "ACTIVE");
    const Json pids = LifecycleWorld::must(
        dispatch_module_request(world.registry(), kService, local(Json{{"fake", "fork"}}), kPatientLimits),
        "fork");
    const auto child = pids.at("child").get<pid_t>();
    ASSERT_FALSE(process_dead(child));
    EXPECT_EQ(outcome_of(dispatch_module_request(world.registry(), kService, local(Json{{"fake", "silent"}}),
                                                 kSilenceLimits)),
              "MODULE_SERVICE_TIMEOUT");
    EXPECT_TRUE(selka::test::poll_until([&] { return process_dead(child); }));
    EXPECT_TRUE(selka::test::poll_until([&] { return process_dead(pids.at("pid").get<pid_t>()); }));
}

// A line the service writes after its reply is never taken for the next request's
// answer: the exchange is out of step, so the service is stopped and the module held.
TEST(ModuleRequest, ALateLineHoldsTheModuleInsteadOfAnsweringTheNextRequest) {
    LifecycleWorld world;
    world.bring_to(kService, "ACTIVE");
    EXPECT_EQ(
        LifecycleWorld::must(dispatch_module_request(world.registry(), kService,
                                                     local(Json{{"fake", "late"}, {"n", 1}}), kPatientLimits),
                             "late"),
        (Json{{"fake", "late"}, {"n", 1}}));
    const pid_t service = world.service_pid(kService);
    ASSERT_EQ(::kill(service, SIGUSR1), 0);
    const int output = world.registry().running_services.at(kService).stdout_read.get();
    ASSERT_TRUE(selka::test::poll_until([output] {
        int waiting = 0;
        return ::ioctl(output, FIONREAD, &waiting) == 0 && waiting > 0;
    }));
    const std::size_t receipts = world.receipts().size();
    EXPECT_EQ(outcome_of(
                  dispatch_module_request(world.registry(), kService, local(Json{{"n", 2}}), kPatientLimits)),
              "MODULE_REPLY_INVALID");
    EXPECT_TRUE(selka::test::poll_until([&] { return process_dead(service); }));
    EXPECT_EQ(world.events_since(receipts), std::vector<std::string>{"HEALTH_HOLD/HOLD"});
    EXPECT_EQ(outcome_of(
                  dispatch_module_request(world.registry(), kService, local(Json{{"n", 3}}), kPatientLimits)),
              "MODULE_RECOVERY_REQUIRED");
}

// When a step's request goes out, measured from the end of the step before.
struct Moment {
    enum class Kind {
        At,                  // after `pause` (the instant of the request, not a wait)
        AfterLateLineWaits,  // once the service was sent SIGUSR1 and its late line waits
        WhileRequestIsUnread // SIGUSR1 once the request waits unread in the service's input
    };
    Kind kind = Kind::At;
    std::chrono::milliseconds pause{0};
};

struct StrayStep {
    Json payload;
    std::string outcome; // the reply's canonical text, or the code
    Moment moment = {};
};

bool bytes_wait_in(int fd) {
    int waiting = 0;
    return ::ioctl(fd, FIONREAD, &waiting) == 0 && waiting > 0;
}

// One request at its moment; its reply's canonical text or its code.
std::string dispatch_at(LifecycleWorld& world, const StrayStep& step) {
    const pid_t service = world.service_pid(kService);
    const auto outcome_text = [](const RegistryResult<Json>& answer) {
        return answer ? canonical_json_text(*answer).value() : answer.error().code;
    };
    switch (step.moment.kind) {
    case Moment::Kind::At:
        std::this_thread::sleep_for(step.moment.pause);
        break;
    case Moment::Kind::AfterLateLineWaits: {
        const int output = world.registry().running_services.at(kService).stdout_read.get();
        EXPECT_EQ(::kill(service, SIGUSR1), 0);
        EXPECT_TRUE(selka::test::poll_until([output] { return bytes_wait_in(output); }));
        break;
    }
    case Moment::Kind::WhileRequestIsUnread: {
        // The exchange holds the registry until it ends; the service's input is watched
        // from here meanwhile, and stays open until then.
        const int input = world.registry().running_services.at(kService).stdin_watch.get();
        RegistryResult<Json> answer = tl::make_unexpected(RegistryError{});
        std::thread request([&] {
            answer = dispatch_module_request(world.registry(), kService, local(step.payload), kPatientLimits);
        });
        EXPECT_TRUE(selka::test::poll_until([input] { return bytes_wait_in(input); }));
        EXPECT_EQ(::kill(service, SIGUSR1), 0);
        request.join();
        return outcome_text(answer);
    }
    }
    return outcome_text(
        dispatch_module_request(world.registry(), kService, local(step.payload), kPatientLimits));
}

// Services that write a line nobody asked for, at every moment against the next request,
// through the registry against the real contained service. No request ever takes another
// request's answer: the exchange the stray line disturbs fails with MODULE_REPLY_INVALID,
// the service is stopped and the module held. A line in pieces is still one reply.
TEST(ModuleRequest, AStrayLineNeverAnswersARequest) {
    using Kind = Moment::Kind;
    const Json late_first{{"fake", "late"}, {"n", 1}};
    const std::string late_first_text = R"({"fake":"late","n":1})";
    struct Case {
        std::string name;
        std::vector<StrayStep> steps;
    };
    std::vector<Case> cases = {
        {"a late line before the next request",
         {{late_first, late_first_text},
          {Json{{"n", 2}}, "MODULE_REPLY_INVALID", {Kind::AfterLateLineWaits}}}},
        {"a late line while the next request waits to be read",
         {{late_first, late_first_text},
          {Json{{"n", 2}}, "MODULE_REPLY_INVALID", {Kind::WhileRequestIsUnread}}}},
        {"a late line in two writes while the next request waits to be read",
         {{Json{{"fake", "late-split"}}, R"({"fake":"late-split"})"},
          {Json{{"n", 2}}, "MODULE_REPLY_INVALID", {Kind::WhileRequestIsUnread}}}},
        {"a late line after the next request was answered",
         {{Json{{"fake", "late-next"}}, R"({"fake":"late-next"})"},
          {Json{{"n", 2}}, R"({"n":2})"},
          {Json{{"n", 3}}, "MODULE_REPLY_INVALID", {Kind::AfterLateLineWaits}}}},
        {"two lines at once", {{Json{{"fake", "twice"}}, "MODULE_REPLY_INVALID"}}},
        {"a reply in two writes, then the next",
         {{Json{{"fake", "split"}, {"n", 1}}, R"({"fake":"split","n":1})"}, {Json{{"n", 2}}, R"({"n":2})"}}},
    };
    // A line written 100 ms after its reply, the next request sent from at once to after
    // the line is there: never answered with the late line.
    for (int pause : {0, 20, 40, 60, 80, 120}) {
        cases.push_back(
            {"a line 100 ms after its reply, the next request after " + std::to_string(pause) + " ms",
             {{Json{{"fake", "late-after"}, {"n", 1}}, R"({"fake":"late-after","n":1})"},
              {Json{{"n", 2}}, "MODULE_REPLY_INVALID", {Kind::At, std::chrono::milliseconds(pause)}}}});
    }
    // A sound service answers each request with its own answer.
    Case sound{"many requests in a row", {}};
    for (int n = 0; n < 40; ++n)
        sound.steps.push_back({Json{{"n", n}}, R"({"n":)" + std::to_string(n) + "}"});
    cases.push_back(std::move(sound));

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LifecycleWorld world;
        world.bring_to(kService, "ACTIVE");
        const pid_t service = world.service_pid(kService);
        const std::size_t receipts = world.receipts().size();
        for (const StrayStep& step : c.steps)
            ASSERT_EQ(dispatch_at(world, step), step.outcome);
        if (c.steps.back().outcome != "MODULE_REPLY_INVALID") {
            EXPECT_EQ(world.events_since(receipts), std::vector<std::string>{});
            EXPECT_TRUE(world.service_running(kService));
            continue;
        }
        EXPECT_TRUE(selka::test::poll_until([&] { return process_dead(service); }));
        EXPECT_EQ(world.events_since(receipts), std::vector<std::string>{"HEALTH_HOLD/HOLD"});
        EXPECT_EQ(outcome_of(dispatch_module_request(world.registry(), kService, local(Json{{"n", 9}}),
                                                     kPatientLimits)),
                  "MODULE_RECOVERY_REQUIRED");
    }
}

// The rest of a line already on its way from the service, read from the test's side.
std::optional<Json> next_line_of(int fd) {
    std::string line;
    char byte = 0;
    while (line.empty() || line.back() != '\n') {
        if (!selka::test::poll_until([fd] { return bytes_wait_in(fd); })) return std::nullopt;
        if (::read(fd, &byte, 1) != 1) return std::nullopt;
        line.push_back(byte);
    }
    Json value = Json::parse(line, nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

// A single-threaded service that works after each read of its input and writes a stray
// line at a moment swept across the next request. The exchange can take the stray line
// for the answer only when the service wrote it after the request's line feed went out
// and read that line feed within the exchange's wake-up: a stray line the service writes
// while it still leaves the line feed unread for longer is out of step. The window here
// is far wider than any wake-up, so a stray line followed by 200 ms of work is never
// taken.
TEST(ModuleRequest, AStrayLineOfAServiceThatWorksBetweenReadsIsTakenOnlyWithinTheWakeUp) {
    using std::chrono::microseconds;
    constexpr microseconds kWindow{200'000};
    struct Tally {
        int answered = 0, caught = 0, taken = 0;
    };
    for (const microseconds work : {microseconds{500}, microseconds{20'000}}) {
        for (const microseconds gap : {microseconds{0}, kWindow}) {
            Tally tally;
            for (int step = 0; step <= 12; ++step) {
                const microseconds late = work * step / 8;
                SCOPED_TRACE(testing::Message() << "work " << work.count() << " us, stray after "
                                                << late.count() << " us, then " << gap.count() << " us");
                LifecycleWorld world;
                world.bring_to(kService, "ACTIVE");
                const Json start{{"fake", "worker"},
                                 {"work_us", work.count()},
                                 {"gap_us", gap.count()},
                                 {"late_us", late.count()}};
                ASSERT_EQ(LifecycleWorld::must(dispatch_module_request(world.registry(), kService,
                                                                       local(start), kPatientLimits),
                                               "worker"),
                          start);
                const auto answer = dispatch_module_request(world.registry(), kService, local(Json{{"n", 2}}),
                                                            kPatientLimits);
                if (!answer) {
                    EXPECT_EQ(answer.error().code, "MODULE_REPLY_INVALID");
                    ++tally.caught;
                    continue;
                }
                if ((*answer)["n"] == 2) {
                    ++tally.answered;
                    continue;
                }
                ASSERT_EQ(*answer, (Json{{"n", "late"}}));
                ++tally.taken;
                // The request's own answer follows, saying when the stray line came.
                const auto own =
                    next_line_of(world.registry().running_services.at(kService).stdout_read.get());
                ASSERT_TRUE(own && (*own)["n"] == 2);
                const Json& before = (*own)["stray_to_read_us"];
                ASSERT_TRUE(before.is_number_integer()) << *own;
                EXPECT_LT(before.get<std::int64_t>(), kWindow.count())
                    << "a stray line written this long before the line feed was read answered the request";
            }
            std::printf("work %lld us, stray then %lld us: %d answered, %d out of step, %d taken\n",
                        static_cast<long long>(work.count()), static_cast<long long>(gap.count()),
                        tally.answered, tally.caught, tally.taken);
        }
    }
}

} // namespace
} // namespace selka::skyweave

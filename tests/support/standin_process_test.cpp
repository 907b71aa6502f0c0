#include "support/http.hpp"
#include "support/processes.hpp"
#include "support/standin_process.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/json_full.hpp"

namespace selka::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::HasSubstr;

// Upper limit for a child that should exit by itself. When it runs out, wait_for_exit returns
// nullopt and the test fails instead of hanging.
constexpr auto kExitWait = 10s;
// 16,777,216 bytes: a body of exactly this size is accepted and one byte more is answered with
// 413.
constexpr std::size_t kBodyBound = 16u * 1024u * 1024u;
// Compared with the reply as text, so spacing counts as well as content.
constexpr std::string_view kHello = R"({"hello":"world"})";

// The port stays 0, so each child picks a free one and tests running side by side do not compete
// for a fixed number.
tl::expected<StandinProcess, std::string> start_echo() {
    return StandinProcess::start({.module = "echo"});
}

::testing::AssertionResult script_fault(const StandinProcess& standin, const json& fault) {
    // The result carries the transport error, or the status and body of a refusal, so ASSERT_TRUE
    // at the caller prints why the script was not accepted.
    auto reply = http_post_json(standin.url("/__control/fault"), fault.dump());
    if (!reply) return ::testing::AssertionFailure() << reply.error();
    if (reply->status != 200) return ::testing::AssertionFailure() << reply->status << " " << reply->body;
    return ::testing::AssertionSuccess();
}

// A failed request or a status other than 200 gives a null value. Looking up a key in that null
// gives null again, which differs from an empty array, so a check for "nothing logged" or "no
// faults" cannot pass because the control request failed.
json control_get(const StandinProcess& standin, const std::string& action) {
    auto reply = http_get(standin.url("/__control/" + action));
    if (!reply || reply->status != 200) return json();
    return json::parse(reply->body);
}

// After a failed control request this is null with size 0, so callers assert the size before they
// index an entry.
json request_log(const StandinProcess& standin) {
    return control_get(standin, "requests")["requests"];
}

// Each test gets its own child, started on the test's thread and stopped when the fixture is
// destroyed. The optional is needed because a StandinProcess cannot be default-constructed before
// SetUp runs.
class EchoStandin : public ::testing::Test {
protected:
    // A fatal failure here makes GoogleTest skip the test body, so echo() is not called on an
    // empty optional.
    void SetUp() override {
        auto started = start_echo();
        ASSERT_TRUE(started.has_value()) << started.error();
        echo_.emplace(std::move(*started));
    }

    StandinProcess& echo() { return *echo_; }

    std::optional<StandinProcess> echo_;
};

TEST_F(EchoStandin, StartsOnEphemeralPortAndAnswersHello) {
    // The options asked for port 0, so any other value must have come from the child's own report.
    EXPECT_NE(echo().port(), 0);
    EXPECT_EQ(echo().base_url(), "http://127.0.0.1:" + std::to_string(echo().port()));

    auto hello = http_get(echo().url("/hello"));
    ASSERT_TRUE(hello.has_value()) << hello.error();
    EXPECT_EQ(hello->status, 200);
    EXPECT_EQ(hello->content_type, "application/json");
    EXPECT_EQ(hello->body, kHello);
}

TEST_F(EchoStandin, HonoursScriptedFaultsThenAnswersNormally) {
    struct Reply {
        std::optional<int> status; // nullopt: the connection closed without a reply
        std::string body;
    };
    struct Case {
        const char* name;
        json fault;
        // The length of this list is also the number of requests sent. A normal reply at the end
        // shows that the fault has been used up.
        std::vector<Reply> replies; // to consecutive GET /hello
        bool first_faulted;
        // Only a lower bound: an upper one would fail on a loaded machine. The default of 0 makes
        // the check hold for cases without a delay.
        std::chrono::milliseconds first_reply_not_before{0};
    };
    const Reply normal{200, std::string(kHello)};
    // A fault without a count applies once. With a count of 2, three requests get 503, 503 and
    // then the normal 200. A body given as JSON comes back in compact form, and a fault for
    // another method or path leaves GET /hello alone, so its first log entry is not marked as
    // faulted.
    const Case cases[] = {
        {"status once",
         {{"path", "/hello"}, {"status", 503}, {"body", "busy"}},
         {{503, "busy"}, normal},
         true},
        {"status for a count",
         {{"path", "/hello"}, {"status", 503}, {"body", "busy"}, {"count", 2}},
         {{503, "busy"}, {503, "busy"}, normal},
         true},
        {"JSON body",
         {{"path", "/hello"}, {"status", 429}, {"body", {{"retry", 1}}}},
         {{429, R"({"retry":1})"}, normal},
         true},
        {"drop", {{"path", "/hello"}, {"drop", true}}, {{std::nullopt, ""}, normal}, true},
        {"delay then the real reply", {{"path", "/hello"}, {"delay_ms", 50}}, {normal, normal}, true, 50ms},
        {"another method is untouched",
         {{"path", "/hello"}, {"method", "POST"}, {"status", 500}},
         {normal},
         false},
        {"another path is untouched", {{"path", "/echo"}, {"status", 500}}, {normal}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A case may leave its fault unused, as the POST one does, and every case leaves log
        // entries. Without the reset both would leak into the next case and break its log size
        // check.
        ASSERT_EQ(http_post_json(echo().url("/__control/reset"), "{}").value().status, 200);
        ASSERT_TRUE(script_fault(echo(), c.fault));

        for (std::size_t i = 0; i < c.replies.size(); ++i) {
            SCOPED_TRACE("request " + std::to_string(i));
            // Taken before the request is sent, so the whole 50 ms delay falls inside the measured
            // span. The steady clock is not moved by changes to the system time.
            const auto began = std::chrono::steady_clock::now();
            auto reply = http_get(echo().url("/hello"));
            if (i == 0) {
                EXPECT_GE(std::chrono::steady_clock::now() - began, c.first_reply_not_before);
            }
            if (!c.replies[i].status) {
                // The message reads the reply only when the assertion fails, which is exactly when
                // there is a reply to read.
                EXPECT_FALSE(reply.has_value()) << "status " << reply->status;
                continue;
            }
            ASSERT_TRUE(reply.has_value()) << reply.error();
            EXPECT_EQ(reply->status, *c.replies[i].status);
            EXPECT_EQ(reply->body, c.replies[i].body);
        }

        json log = request_log(echo());
        // Dropped requests are logged too, so the drop case expects two entries. This must be
        // fatal because the next lines index the first entry.
        ASSERT_EQ(log.size(), c.replies.size());
        EXPECT_EQ(log[0]["faulted"].get<bool>(), c.first_faulted);
        if (c.replies[0].status) {
            EXPECT_EQ(log[0]["status"].get<int>(), *c.replies[0].status);
        } else {
            // No status was ever sent on a dropped connection, and the log shows that as null.
            EXPECT_TRUE(log[0]["status"].is_null());
        }
    }
}

TEST_F(EchoStandin, EndingTheDelaysLetsDelayedRequestsGoOnAtOnce) {
    // Delays far longer than a request's own time limit: only the control can end them.
    constexpr int kDelayMs = 600'000;
    struct Case {
        const char* name;
        bool drop;
    };
    for (const Case& c : {Case{"answered", false}, Case{"dropped", true}}) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(http_post_json(echo().url("/__control/reset"), "{}").value().status, 200);
        json fault{{"path", "/hello"}, {"delay_ms", kDelayMs}};
        // With both effects set, the delay comes first: once released, the request is dropped
        // instead of answered.
        if (c.drop) fault["drop"] = true;
        ASSERT_TRUE(script_fault(echo(), fault));
        // The GET blocks for as long as the delay holds it, so it needs its own thread while this
        // one ends the delay. If an assertion leaves the test early, the future's destructor still
        // waits for the request, which its own time limit ends.
        auto reply = std::async(std::launch::async, [this] { return http_get(echo().url("/hello")); });
        // The request is logged a moment before its delay starts.
        ASSERT_TRUE(poll_until([&] {
            // The answer counts the delays this call ended. A call that arrives before the delay
            // has begun gets 0 and is repeated; the one that catches it gets 1 and stops the
            // polling.
            auto ended = http_post_json(echo().url("/__control/faults/end-delays"), "{}");
            return ended && json::parse(ended->body).at("ended") == 1;
        }));
        const auto got = reply.get();
        if (c.drop) {
            EXPECT_FALSE(got.has_value()) << "status " << got->status;
        } else {
            ASSERT_TRUE(got.has_value()) << got.error();
            EXPECT_EQ(got->body, kHello);
        }
        // The delay was used up by the call that ended it, so a further call finds nothing to end.
        auto none_left = http_post_json(echo().url("/__control/faults/end-delays"), "{}");
        ASSERT_TRUE(none_left.has_value()) << none_left.error();
        EXPECT_EQ(json::parse(none_left->body).at("ended"), 0);
    }
}

TEST_F(EchoStandin, RefusesMalformedFaultScripts) {
    const std::pair<const char*, json> cases[] = {
        {"no path", {{"status", 503}}},
        {"control path", {{"path", "/__control/requests"}, {"status", 503}}},
        {"status out of range", {{"path", "/hello"}, {"status", 700}}},
        {"status as text", {{"path", "/hello"}, {"status", "503"}}},
        {"no effect", {{"path", "/hello"}}},
        {"status and drop", {{"path", "/hello"}, {"status", 503}, {"drop", true}}},
        {"zero count", {{"path", "/hello"}, {"status", 503}, {"count", 0}}},
        {"misspelt field", {{"path", "/hello"}, {"stauts", 503}}},
        {"not an object", json::array({"/hello", 503})},
    };
    for (const auto& [name, fault] : cases) {
        SCOPED_TRACE(name);
        auto reply = http_post_json(echo().url("/__control/fault"), fault.dump());
        ASSERT_TRUE(reply.has_value()) << reply.error();
        EXPECT_EQ(reply->status, 400) << reply->body;
    }
    // A refused script must leave nothing behind, not even the valid fields of a partly wrong one.
    EXPECT_EQ(control_get(echo(), "faults")["faults"], json::array());
}

TEST_F(EchoStandin, RecordsPostBodyInRequestLog) {
    // The accented letter takes two bytes in UTF-8, so the echo, the logged text and the base64
    // copy all have to carry non-ASCII content unchanged.
    const std::string body = R"({"note":"héllo"})";
    auto echoed = http_post_json(echo().url("/echo?trace=1"), body);
    ASSERT_TRUE(echoed.has_value()) << echoed.error();
    EXPECT_EQ(echoed->status, 200);
    EXPECT_EQ(echoed->body, body);

    // Reading the log twice also shows that control requests are not logged.
    request_log(echo());
    json log = request_log(echo());
    ASSERT_EQ(log.size(), 1u) << log.dump();
    const json& entry = log[0];
    EXPECT_EQ(entry["method"], "POST");
    EXPECT_EQ(entry["path"], "/echo");
    // The query is logged apart from the path, without its question mark.
    EXPECT_EQ(entry["query"], "trace=1");
    EXPECT_EQ(entry["headers"]["content-type"], "application/json");
    EXPECT_EQ(entry["body"], body);
    EXPECT_EQ(entry["body_base64"], "eyJub3RlIjoiaMOpbGxvIn0=");
    EXPECT_EQ(entry["status"].get<int>(), 200);
    EXPECT_FALSE(entry["faulted"].get<bool>());
}

TEST_F(EchoStandin, ResetClearsRequestLogAndFaults) {
    // One request uses up one of the five, leaving four pending. Without a working reset the last
    // GET of this test would still be answered with 503.
    ASSERT_TRUE(script_fault(echo(), {{"path", "/hello"}, {"status", 503}, {"count", 5}}));
    auto faulted = http_get(echo().url("/hello"));
    ASSERT_TRUE(faulted.has_value()) << faulted.error();
    ASSERT_EQ(faulted->status, 503);

    auto reset = http_post_json(echo().url("/__control/reset"), "{}");
    ASSERT_TRUE(reset.has_value()) << reset.error();
    EXPECT_EQ(reset->status, 200);

    EXPECT_EQ(request_log(echo()), json::array());
    EXPECT_EQ(control_get(echo(), "faults")["faults"], json::array());
    EXPECT_EQ(http_get(echo().url("/hello")).value().status, 200);
}

TEST_F(EchoStandin, BoundsRequestBodiesAt16MiB) {
    // curl asks for "100 Continue" before a large body unless told not to; the
    // stand-in must refuse on every way a body can arrive.
    const std::string expect_continue = "Expect: 100-continue";
    // A header name with nothing after the colon tells curl to leave that header out, so the body
    // is sent without waiting.
    const std::string no_expect = "Expect:";
    const std::string chunked = "Transfer-Encoding: chunked";
    struct Case {
        const char* name;
        std::size_t size;
        std::string framing;
        int status;
    };
    const Case cases[] = {
        {"exactly the bound", kBodyBound, expect_continue, 200},
        {"one byte over, waiting for 100 Continue", kBodyBound + 1, expect_continue, 413},
        {"one byte over, sent at once", kBodyBound + 1, no_expect, 413},
        {"exactly the bound, chunked", kBodyBound, chunked, 200},
        {"one byte over, chunked", kBodyBound + 1, chunked, 413},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The two quotes count towards the size: 16,777,214 letters make a JSON string of exactly
        // 16,777,216 bytes. It has to be valid JSON because /echo answers anything else with 400.
        const std::string body = '"' + std::string(c.size - 2, 'a') + '"';
        auto reply = http_request({.method = "POST",
                                   .url = echo().url("/echo"),
                                   .body = body,
                                   .headers = {"Content-Type: application/json", c.framing}});
        ASSERT_TRUE(reply.has_value()) << reply.error();
        EXPECT_EQ(reply->status, c.status);
        if (c.status == 200) {
            // Comparing sizes keeps a failure from printing 16 MiB of text.
            EXPECT_EQ(reply->body.size(), c.size);
        }
    }
}

TEST_F(EchoStandin, AnswersUnknownRoutesAndBadRequestsWithErrors) {
    struct Case {
        const char* name;
        HttpRequest request;
        int status;
    };
    // A known path with the wrong method gives 405, while an unknown path gives 404, under
    // /__control as well.
    const Case cases[] = {
        {"unknown path", {.method = "GET", .url = echo().url("/missing")}, 404},
        {"wrong method", {.method = "DELETE", .url = echo().url("/echo")}, 405},
        {"body that is not JSON", {.method = "POST", .url = echo().url("/echo"), .body = "not json"}, 400},
        {"unknown control action", {.method = "GET", .url = echo().url("/__control/nothing")}, 404},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto reply = http_request(c.request);
        ASSERT_TRUE(reply.has_value()) << reply.error();
        EXPECT_EQ(reply->status, c.status) << reply->body;
    }
}

TEST(StandinProcess, DestructorLeavesNoProcessBehind) {
    pid_t pid = -1;
    {
        auto echo = start_echo();
        ASSERT_TRUE(echo.has_value()) << echo.error();
        // Copied out because the checks below run after the object is gone.
        pid = echo->pid();
        ASSERT_GT(pid, 0);
        // Signal 0 delivers nothing and only tests whether the process exists.
        ASSERT_EQ(::kill(pid, 0), 0);
    }
    // Cleared so that the check below cannot pass on a value left by an earlier call.
    errno = 0;
    // A child that has exited but was not reaped still accepts signal 0, so ESRCH shows more than
    // that it stopped running.
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
    errno = 0;
    // ECHILD means this process has no such child left to wait for: the destructor has already
    // collected it.
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

TEST(StandinProcess, StopEndsItGracefullyOnSigterm) {
    auto echo = start_echo();
    ASSERT_TRUE(echo.has_value()) << echo.error();
    int status = echo->stop();
    // A normal exit with status 0 means the child handled SIGTERM itself. Had it been ended by
    // SIGTERM's default action or by SIGKILL, WIFEXITED would be false.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << describe_wait_status(status);
    EXPECT_FALSE(echo->running());
}

TEST(StandinProcess, ShutdownEndpointStopsItCleanly) {
    auto echo = start_echo();
    ASSERT_TRUE(echo.has_value()) << echo.error();
    auto reply = http_post_json(echo->url("/__control/shutdown"), "{}");
    ASSERT_TRUE(reply.has_value()) << reply.error();
    EXPECT_EQ(reply->status, 200);

    // This only waits, so a clean exit here is the effect of the shutdown request and not of a
    // signal from stop().
    auto status = echo->wait_for_exit(kExitWait);
    ASSERT_TRUE(status.has_value()) << "still running";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << describe_wait_status(*status);
    EXPECT_FALSE(http_get(echo->url("/hello")).has_value());
}

TEST(StandinProcess, ExitsWhenItsStdinCloses) {
    auto echo = start_echo();
    ASSERT_TRUE(echo.has_value()) << echo.error();
    // The child sees end of file on its stdin, the same thing it sees when the test process dies.
    echo->close_stdin();
    auto status = echo->wait_for_exit(kExitWait);
    ASSERT_TRUE(status.has_value()) << "still running";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << describe_wait_status(*status);
}

TEST(StandinProcess, ReportsWhyItCouldNotStart) {
    struct Case {
        const char* name;
        std::string module;
        const char* reason;
    };
    // The first name is well formed, so Python runs and exits with 1 because it finds no such
    // module. The other two are reported as bad names, without any exit status.
    const Case cases[] = {
        {"unknown module", "no_such_standin", "exited with status 1"},
        {"path-like module name", "echo/../x", "not a stand-in module name"},
        {"empty module name", "", "not a stand-in module name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto standin = StandinProcess::start({.module = c.module});
        ASSERT_FALSE(standin.has_value());
        EXPECT_THAT(standin.error(), HasSubstr(c.reason));
    }
}

TEST(StandinProcess, ReportsBusyPortAsStartFailure) {
    auto first = start_echo();
    ASSERT_TRUE(first.has_value()) << first.error();
    auto second = StandinProcess::start({.module = "echo", .port = first->port()});
    ASSERT_FALSE(second.has_value());
    EXPECT_THAT(second.error(), HasSubstr("exited with status 2"));
}

TEST(StandinProcess, BindsTheRequestedPort) {
    std::uint16_t port = 0;
    {
        // The probe only finds a port number. Its destructor stops the child at the end of the
        // block and so releases the port before the second start asks for it.
        auto probe = start_echo();
        ASSERT_TRUE(probe.has_value()) << probe.error();
        port = probe->port();
    }
    auto echo = StandinProcess::start({.module = "echo", .port = port});
    ASSERT_TRUE(echo.has_value()) << echo.error();
    EXPECT_EQ(echo->port(), port);
    EXPECT_EQ(http_get(echo->url("/hello")).value().status, 200);
}

TEST(StandinProcess, MoveHandsTheChildToTheNewOwner) {
    // Declared outside the block so that the new owner outlives the moved-from object.
    std::optional<StandinProcess> owner;
    {
        auto first = start_echo();
        ASSERT_TRUE(first.has_value()) << first.error();
        owner.emplace(std::move(*first));
    } // the moved-from object dies here and must leave the child alone
    ASSERT_TRUE(owner->running());
    EXPECT_EQ(::kill(owner->pid(), 0), 0);
    // An answer at this URL shows that the port moved along with the pid.
    auto hello = http_get(owner->url("/hello"));
    ASSERT_TRUE(hello.has_value()) << hello.error();
    EXPECT_EQ(hello->status, 200);
}

TEST(HttpHelpers, RefuseUrlsThatAreNotLoopback) {
    // Each of these would get past a looser check: a host name instead of the literal address,
    // another scheme, a longer host that begins with the address, and the address placed before an
    // @, where it is user information and the real host follows.
    const char* urls[] = {
        "http://localhost:1/",
        "https://127.0.0.1:1/",
        "http://127.0.0.1.example:1/",
        "http://127.0.0.1:1@example.org/",
    };
    for (const char* url : urls) {
        SCOPED_TRACE(url);
        auto reply = http_get(url);
        ASSERT_FALSE(reply.has_value());
        // The wording tells a refusal apart from a connection that was tried and failed.
        EXPECT_THAT(reply.error(), HasSubstr("non-loopback"));
    }
}

} // namespace
} // namespace selka::test

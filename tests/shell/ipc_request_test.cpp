// The command bridge's rules without GTK: who may call, how the command is named, what
// the argument object must be.
#include "platform/shell/ipc_request.hpp"

#include <gtest/gtest.h>

#include "platform/json_full.hpp"

namespace selka::shell {
namespace {

// Checks the gate a command request passes through, in the order a request meets it. The first
// test hands a method, URL, origin and page address to judge_ipc_request and expects a variant
// holding a call, a preflight or a refusal. The second pins the page-address rule on its own
// through is_app_page_uri, and the third feeds raw bodies to read_ipc_arguments. The tests are
// table driven and share only this constant pair of origins, so they can run in any order.
const IpcOrigins kOrigins{"selka://localhost", "ipc://localhost"};

// One request and the verdict it must get. The status picks the variant alternative the loop looks
// for: 0 means a call, 204 a preflight, and any other value a refusal carrying that status.
struct Case {
    const char* name;
    const char* method;
    const char* uri;
    // Empty means the request named no origin at all, which is a different row from the literal
    // text "null"; both must end in 403.
    std::optional<std::string_view> origin;
    const char* page;
    int status;          // 0: a call
    const char* outcome; // the command, or the refusal's text
};

// Each row after the first changes a single input of that accepted call, so a failure points at
// one rule. The name is decoded after the path is split: "a%20b%2Fc" becomes the command "a b/c",
// while a plain slash in "a/b" is refused with 404.
TEST(IpcRequest, OnlyTheAppPageMayCallAndOnlyByPost) {
    const Case cases[] = {
        {"a call", "POST", "ipc://localhost/app_state", "selka://localhost", "selka://localhost/index.html",
         0, "app_state"},
        {"a percent-encoded name", "POST", "ipc://localhost/a%20b%2Fc", "selka://localhost",
         "selka://localhost/index.html", 0, "a b/c"},
        {"a preflight", "OPTIONS", "ipc://localhost/app_state", "selka://localhost",
         "selka://localhost/index.html", 204, ""},
        {"no origin", "POST", "ipc://localhost/app_state", std::nullopt, "selka://localhost/index.html", 403,
         "commands are answered only for the application's own page"},
        {"an opaque origin", "POST", "ipc://localhost/app_state", "null", "selka://localhost/index.html", 403,
         "commands are answered only for the application's own page"},
        {"another origin", "POST", "ipc://localhost/app_state", "https://example.org",
         "selka://localhost/index.html", 403, "commands are answered only for the application's own page"},
        {"a page that left the origin", "POST", "ipc://localhost/app_state", "selka://localhost",
         "https://example.org/", 403, "commands are answered only for the application's own page"},
        {"a GET", "GET", "ipc://localhost/app_state", "selka://localhost", "selka://localhost/index.html",
         405, "commands are called with POST"},
        {"no command", "POST", "ipc://localhost/", "selka://localhost", "selka://localhost/index.html", 404,
         "no command is addressed by this URL"},
        {"a deeper path", "POST", "ipc://localhost/a/b", "selka://localhost", "selka://localhost/index.html",
         404, "no command is addressed by this URL"},
        {"a query", "POST", "ipc://localhost/app_state?x=1", "selka://localhost",
         "selka://localhost/index.html", 404, "no command is addressed by this URL"},
        {"another host", "POST", "ipc://elsewhere/app_state", "selka://localhost",
         "selka://localhost/index.html", 404, "no command is addressed by this URL"},
        {"a broken escape", "POST", "ipc://localhost/app%2", "selka://localhost",
         "selka://localhost/index.html", 404, "no command is addressed by this URL"},
    };
    for (const auto& c : cases) {
        IpcVerdict verdict = judge_ipc_request({c.method, c.uri, c.origin, c.page}, kOrigins);
        // The alternative is asserted before std::get, which would throw on the wrong one and lose
        // the row's name.
        if (c.status == 0) {
            ASSERT_TRUE(std::holds_alternative<IpcCall>(verdict)) << c.name;
            EXPECT_EQ(std::get<IpcCall>(verdict).command, c.outcome) << c.name;
        } else if (c.status == 204) {
            // Only the kind of verdict is checked here; the empty outcome of a preflight row is
            // not compared.
            EXPECT_TRUE(std::holds_alternative<IpcPreflight>(verdict)) << c.name;
        } else {
            ASSERT_TRUE(std::holds_alternative<IpcRefusal>(verdict)) << c.name;
            const auto& refusal = std::get<IpcRefusal>(verdict);
            EXPECT_EQ(refusal.status, c.status) << c.name;
            EXPECT_EQ(refusal.text, c.outcome) << c.name;
            // A foreign caller may not even read why.
            EXPECT_EQ(refusal.allow_origin, c.status != 403) << c.name;
        }
    }
}

TEST(IpcRequest, AppPagesAreThoseBelowTheExactOrigin) {
    const std::pair<const char*, bool> cases[] = {
        {"selka://localhost/index.html", true},
        {"selka://localhost/", true},
        {"selka://localhost", false},
        {"selka://localhost.example/", false},
        {"selka://localhost:8080/", false},
        {"selka://user@localhost/", false},
        {"ipc://localhost/index.html", false},
        {"https://localhost/", false},
        {"selka://localhostx/index.html", false},
        {"", false},
    };
    for (const auto& [uri, expected] : cases)
        EXPECT_EQ(is_app_page_uri(uri, "selka://localhost"), expected) << uri;
}

TEST(IpcRequest, TheArgumentObjectIsOneStrictJsonObject) {
    // The second member is the start of the expected refusal, and an empty one means the body is
    // accepted. Repeated keys and text after the object count as invalid JSON. The last body is
    // one byte over kIpcBodyLimit and all spaces, so its expected text shows that size is reported
    // ahead of the syntax error.
    const std::pair<std::string, const char*> cases[] = {
        {R"({"a":1})", ""},
        {R"({})", ""},
        {"[1]", "the argument object must be a JSON object"},
        {"null", "the argument object must be a JSON object"},
        {R"("text")", "the argument object must be a JSON object"},
        {"", "the argument object is not valid JSON: "},
        {R"({"a":1,"a":2})", "the argument object is not valid JSON: "},
        {R"({"a":1} x)", "the argument object is not valid JSON: "},
        {std::string(kIpcBodyLimit + 1, ' '), "the argument object is larger than 16 MiB"},
    };
    for (const auto& [body, refusal] : cases) {
        auto args = read_ipc_arguments(body);
        // The empty case needs its own branch, because starts_with is true of every string when
        // the prefix is empty.
        if (std::string_view(refusal).empty()) {
            EXPECT_TRUE(args) << body;
        } else {
            // Cut to 40 characters so that the oversized body cannot flood the failure message.
            ASSERT_FALSE(args) << body.substr(0, 40);
            // Only the start is compared: the invalid JSON texts end in a colon, and what follows
            // it is left open.
            EXPECT_TRUE(args.error().starts_with(refusal)) << args.error();
        }
    }
}

} // namespace
} // namespace selka::shell

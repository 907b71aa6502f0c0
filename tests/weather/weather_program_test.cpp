// The built weather service programs over pipes: the line bounds, one flushed answer per
// line, and the two builds' ways of reaching the forecast host.
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/child_process.hpp"
#include "selka_tree_paths.hpp"
#include "weather_world.hpp"

namespace selka::test {
namespace {

// A ceiling and not a delay: poll returns as soon as a byte is there, and read_line applies the
// limit afresh to each byte.
constexpr int kAnswerWaitMs = 30'000;
const std::string kShipped = SELKA_WEATHER_SERVICE;
const std::string kTestBuild = SELKA_WEATHER_SERVICE_TEST_BUILD;
// The LF is part of the text because tests compare it with raw program output.
const std::string kTooLarge = R"({"error":"Weather request is too large."})"
                              "\n";

struct ProgramRun {
    std::string output;
    ChildExit exit;
};

// Both ends are pipes that the caller takes over from the returned child. The argument list
// includes the program itself as its first entry, so it must not be empty. A failed start throws,
// because gtest's ASSERT macros work only in functions returning void.
ChildProcess start(const std::vector<std::string>& argv, const std::filesystem::path& data_home) {
    SpawnOptions options;
    options.program = argv.front();
    options.argv = argv;
    options.environment = std::vector<std::string>{"XDG_DATA_HOME=" + data_home.string()};
    options.standard_input = ChildStdio::pipe();
    options.standard_output = ChildStdio::pipe();
    auto child = ChildProcess::spawn(options);
    if (!child) throw std::runtime_error("cannot start " + argv.front() + ": " + child.error().message());
    return std::move(*child);
}

// Feeds the whole input on a thread of its own (the program may stop reading early),
// reads every answer until the program closes its output, and reaps it.
ProgramRun run_program(const std::vector<std::string>& argv, const std::filesystem::path& data_home,
                       const std::string& input) {
    ChildProcess child = start(argv, data_home);
    UniqueFd in = child.take_stdin();
    UniqueFd out = child.take_stdout();
    // Writing and reading run side by side, since an input larger than the pipe's buffer could
    // otherwise block this side while the program waits for its answers to be read. The write
    // result is dropped because a program that stops early makes it fail. Closing `in` is what
    // tells the program that no more lines will come.
    std::thread feeder([&in, &input] {
        (void)write_to_child(in.get(), input);
        in.reset();
    });
    ProgramRun run;
    char chunk[4096];
    while (true) {
        const ssize_t got = ::read(out.get(), chunk, sizeof chunk);
        // Zero means the program closed its output and a negative value is a read error; both end
        // the loop.
        if (got <= 0) break;
        run.output.append(chunk, static_cast<std::size_t>(got));
    }
    // The feeder holds references to `in` and `input`, so it has to finish before this function
    // returns.
    feeder.join();
    run.exit = child.wait().value();
    return run;
}

// One answer line, waiting for it without a fixed pause.
std::string read_line(int fd) {
    // Reads one byte at a time so that nothing after the LF is taken; the next call then starts at
    // the next answer. On a timeout, an error or the end of output it returns what it has, so an
    // empty result after the input is closed means the program has ended its output.
    std::string line;
    char byte = 0;
    while (line.empty() || line.back() != '\n') {
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, kAnswerWaitMs) != 1 || ::read(fd, &byte, 1) != 1) return line;
        line += byte;
    }
    return line;
}

// The size counts the LF: for 65,536 the 18 bytes of the request are followed by 65,517 spaces and
// one LF. A size below 19 would wrap the unsigned subtraction.
std::string padded_request(std::size_t bytes_with_lf) {
    std::string line = R"({"action":"state"})";
    return line + std::string(bytes_with_lf - 1 - line.size(), ' ') + "\n";
}

std::string binary_text(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

TEST(WeatherProgram, ReadsLinesWithinTheBound) {
    struct Case {
        const char* name;
        std::string input;
        std::vector<std::string> answer_starts; // each answer line's beginning
        bool too_large_last;
    };
    // The bound includes the LF, so 65,536 bytes pass and 65,537 do not. A last line without its
    // LF gets the too-large answer however short it is. After that answer the program stops, so a
    // valid line following it goes unanswered, while a line that is merely not understood does not
    // end the run.
    const Case cases[] = {
        {"a line of 65,536 bytes with its LF", padded_request(65'536), {R"({"enabled":false,)"}, false},
        {"a line of 65,537 bytes", padded_request(65'537), {}, true},
        {"a last line without LF", R"({"action":"state"})", {}, true},
        {"an answered line, then one without LF",
         "{\"action\":\"state\"}\n{\"action\"",
         {R"({"enabled":false,)"},
         true},
        {"a line of 65,537 bytes ends the program",
         padded_request(65'537) + "{\"action\":\"state\"}\n",
         {},
         true},
        {"not JSON", "hello\n", {R"({"error":"Weather request not understood."})"}, false},
        {"an empty line", "\n", {R"({"error":"Weather request not understood."})"}, false},
        {"two lines",
         "{\"action\":\"state\"}\n{\"action\":\"off\"}\n",
         {R"({"enabled":false,)", R"({"enabled":false,)"},
         false},
        {"no input", "", {}, false},
    };
    for (const auto& c : cases) {
        TempDir data("selka-weather-pipe");
        ProgramRun run = run_program({kShipped}, data.path(), c.input);
        std::string rest = run.output;
        for (const auto& start : c.answer_starts) {
            const auto end = rest.find('\n');
            // Must stop the test here: npos + 1 wraps to 0, and the erase below would then remove
            // nothing.
            ASSERT_NE(end, std::string::npos) << c.name << ": " << run.output;
            EXPECT_TRUE(rest.starts_with(start)) << c.name << ": " << rest.substr(0, end);
            rest.erase(0, end + 1);
        }
        // What is left after the expected answers must be exactly the too-large line or nothing,
        // so a surplus answer fails too.
        EXPECT_EQ(rest, c.too_large_last ? kTooLarge : "") << c.name;
        // A too-large line ends the program normally, with exit status 0.
        EXPECT_EQ(run.exit, ChildExit::exited(0)) << c.name;
    }
}

TEST(WeatherProgram, AnswersEachLineBeforeReadingTheNext) {
    TempDir data("selka-weather-pipe");
    ChildProcess child = start({kShipped}, data.path());
    UniqueFd in = child.take_stdin();
    UniqueFd out = child.take_stdout();
    // The input stays open while the answer is read. A program that kept its answer buffered until
    // exit would let read_line run into its time limit and return an empty string.
    ASSERT_TRUE(write_to_child(in.get(), "{\"action\":\"forget\"}\n"));
    EXPECT_TRUE(read_line(out.get()).starts_with(R"({"enabled":false,"last_attempt":null,)"));
    ASSERT_TRUE(write_to_child(in.get(), "[1]\n"));
    EXPECT_EQ(read_line(out.get()), "{\"error\":\"Weather request not understood.\"}\n");
    in.reset();
    EXPECT_EQ(read_line(out.get()), "");
    EXPECT_EQ(child.wait().value(), ChildExit::exited(0));
    // Shows where the files go: a `selka` folder inside the data home, with the owner-only mode.
    EXPECT_EQ(file_mode(data.path() / "selka" / "weather-profile.json"), 0600u);
}

TEST(WeatherProgram, RefusesWithoutAnAbsoluteDataHome) {
    // A relative data home counts as none at all; it is not resolved against the working
    // directory.
    ProgramRun run = run_program({kShipped}, "relative/data", "{\"action\":\"state\"}\n");
    EXPECT_EQ(run.output, "{\"error\":\"No local data directory.\"}\n");
}

TEST(WeatherProgram, OnlyTheTestBuildKnowsTheTestRoutingFile) {
    // Searches the whole executable for the file's name, so the check needs no run and covers code
    // paths a run might not take.
    EXPECT_EQ(binary_text(kShipped).find("forecast-test.json"), std::string::npos);
    EXPECT_NE(binary_text(kTestBuild).find("forecast-test.json"), std::string::npos);
}

// The test build, pointed at the stand-in through its data folder, fetches; the shipped
// build, given the same folder, never reaches the stand-in.
TEST(WeatherProgram, OnlyTheTestBuildReachesTheStandin) {
    ForecastPeer peer;
    struct Case {
        const char* name;
        std::vector<std::string> argv;
        const char* status;
        Json last_error;
        std::size_t fetches;
    };
    // Without a network of its own, the shipped build cannot reach anything.
    const Case cases[] = {
        {"test build", {kTestBuild}, "ok", nullptr, 1},
        {"shipped build without a network",
         {"/usr/bin/unshare", "-rn", kShipped},
         "unavailable",
         "request",
         0},
    };
    for (const auto& c : cases) {
        peer.reset();
        TempDir data("selka-weather-pipe");
        const auto folder = data.path() / "selka";
        ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
        {
            // The unnamed stream closes at the end of the statement, so the routing file is
            // complete before the program starts.
            std::ofstream(folder / "forecast-test.json")
                << Json{{"ca_file", peer.ca_file()}, {"port", peer.port()}}.dump();
        }
        std::filesystem::permissions(folder / "forecast-test.json", std::filesystem::perms::owner_read |
                                                                        std::filesystem::perms::owner_write);
        ProgramRun run = run_program(c.argv, data.path(),
                                     set_request(52.52, 13.41).dump() + "\n{\"action\":\"refresh\"}\n");
        // An empty output means the service never answered, as when the system forbids new
        // namespaces, so the row is skipped and not failed.
        if (c.argv.front() == "/usr/bin/unshare" && run.output.empty())
            GTEST_SKIP() << "no network namespace here";
        const auto end = run.output.find('\n');
        ASSERT_NE(end, std::string::npos) << c.name << ": " << run.output;
        // The first line answers `set` and only has to exist; the part after its LF is the answer
        // to `refresh`.
        Json answer = Json::parse(run.output.substr(end + 1));
        EXPECT_EQ(answer["status"], c.status) << c.name << ": " << run.output;
        EXPECT_EQ(answer["last_error"], c.last_error) << c.name;
        // A snapshot and a fetch belong together: neither may appear without the other.
        EXPECT_EQ(answer["snapshot"].is_null(), c.fetches == 0) << c.name;
        EXPECT_EQ(peer.requests().size(), c.fetches) << c.name;
    }
}

} // namespace
} // namespace selka::test

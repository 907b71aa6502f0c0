// A store writer can die at any instant (power loss, a kill from the session
// manager). Whatever instant that is, the store file must hold one whole document:
// the one before the interrupted replace or the one it was writing.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "custody_fixtures.hpp"
#include "manor_client/custody.hpp"
#include "platform/json_full.hpp"
#include "support/temp_dir.hpp"

namespace selka {
namespace {

using test::bytes_of;
using test::gone_pid;
namespace fs = std::filesystem;

// Documents of very different sizes, so a torn write would show as a wrong length or
// broken JSON rather than pass by chance.
std::vector<std::string> documents() {
    std::vector<std::string> docs;
    const std::size_t fills[] = {0, 3'000, 70'000, 400'000};
    int generation = 0;
    for (std::size_t fill : fills) {
        Json doc = {{"generation", generation++},
                    {"fill", std::string(fill, static_cast<char>('a' + generation))}};
        docs.push_back(write_sorted_compact(doc));
    }
    return docs;
}

[[noreturn]] void replace_forever(const fs::path& dir, const std::vector<std::string>& docs, int ready_fd) {
    auto custody = open_custody_dir(dir.string(), false, CustodyMode::Private);
    if (!custody) ::_exit(2);
    for (std::size_t i = 1;; ++i) {
        if (!replace_custody_file(*custody, "state.json", bytes_of(docs[i % docs.size()]))) ::_exit(3);
        if (i == 1) {
            char ready = 'R';
            if (::write(ready_fd, &ready, 1) != 1) ::_exit(4);
        }
    }
}

std::size_t temporaries_of(const fs::path& dir, std::string_view store) {
    const std::string prefix = "." + std::string(store) + ".selka-tmp-";
    std::size_t count = 0;
    for (const auto& name : test::entries_of(dir))
        if (name.starts_with(prefix)) ++count;
    return count;
}

TEST(CustodyCrash, KilledReplaceLoopNeverLeavesATornTargetNorPilesUpTemporaryFiles) {
    constexpr int kRounds = 40;
    const auto docs = documents();
    test::TempDir temp;
    const fs::path dir = temp.path() / "store";
    auto custody = test::must_open(dir, true, CustodyMode::Private);
    ASSERT_TRUE(replace_custody_file(custody, "state.json", bytes_of(docs[0])));

    // Entries a writer must never remove, whatever their names look like: a temporary
    // name of a process that still runs (this one), another store's leftover, and
    // things at a dead writer's name that are no plain file of ours.
    const pid_t dead = gone_pid();
    const std::string of_dead = fmt::format(".state.json.selka-tmp-{}-", dead);
    const std::vector<std::string> foreign = {
        fmt::format(".state.json.selka-tmp-{}-0", ::getpid()),
        fmt::format(".other.json.selka-tmp-{}-0", dead),
        of_dead + "1", // a directory
        of_dead + "2", // a symbolic link
        of_dead + "3", // a second name of another file
        fmt::format(".state.json.selka-tmp-{}-4x", dead),
    };
    test::write_file(dir / foreign[0], "live");
    test::write_file(dir / foreign[1], "other store");
    test::make_dir(dir / foreign[2]);
    test::make_symlink("state.json", dir / foreign[3]);
    test::make_hard_link(dir / foreign[1], dir / foreign[4]);
    test::write_file(dir / foreign[5], "not a temporary name");
    if (::geteuid() == 0) {
        test::write_file(dir / (of_dead + "5"), "someone else's");
        test::set_owner(dir / (of_dead + "5"), test::kNobody);
    }
    const auto planted = test::entries_of(dir);
    const std::size_t planted_temporaries = temporaries_of(dir, "state.json");

    const unsigned seed = std::random_device{}();
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> kill_after_us(0, 30'000);

    for (int round = 0; round < kRounds; ++round) {
        int ready[2];
        ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(ready[0]);
            replace_forever(dir, docs, ready[1]);
        }
        ::close(ready[1]);
        char byte = 0;
        const bool started = ::read(ready[0], &byte, 1) == 1;
        ::close(ready[0]);
        if (started) std::this_thread::sleep_for(std::chrono::microseconds(kill_after_us(random)));
        ::kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(started) << "the writer failed before its first replace, exit status "
                             << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);

        auto read = read_custody_file(custody, "state.json", 1 << 20);
        ASSERT_TRUE(read) << "round " << round << " (seed " << seed << "): " << read.error().text();
        ASSERT_TRUE(read->has_value()) << "round " << round << " (seed " << seed << "): the target vanished";
        const std::string content = test::text_of(**read);
        EXPECT_NE(std::find(docs.begin(), docs.end(), content), docs.end())
            << "round " << round << " (seed " << seed << "): torn target of " << content.size() << " bytes";
        EXPECT_TRUE(read_json(content)) << "round " << round << " (seed " << seed << ")";

        // Each writer's first replace removed the leftovers of the writers killed before
        // it, so only the last one's can remain.
        EXPECT_LE(temporaries_of(dir, "state.json"), planted_temporaries + 1) << "round " << round;
    }
    ASSERT_TRUE(replace_custody_file(custody, "state.json", bytes_of(docs[0])));
    EXPECT_EQ(test::entries_of(dir), planted);
}

} // namespace
} // namespace selka

/*
 * Tests how a module's files are found and opened, and which ones are refused, on real directory
 * trees. In the table tests a case plants its files, calls the code and compares the error code or
 * the list of paths with what it expects. Links, special files, foreign owners and permissions
 * that are too wide have codes that depend on the function and on the place: a link as the file
 * itself gives another code than one further up the path. Some cases hand files to another user,
 * which takes root's rights, and the last test looks at the trees as an ordinary user.
 */
#include "skyweave/module_files.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "manor_client/custody_fixtures.hpp"
#include "registry_outcome.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace selka::skyweave {
namespace {

namespace fs = std::filesystem;
using test::kNobody;
using test::make_dir;
using test::make_fifo;
using test::make_hard_link;
using test::make_symlink;
using test::outcome_of;
using test::set_mode;
using test::set_owner;
using test::TempDir;
using test::write_file;

using Plant = void (*)(const fs::path& root);

// A bound UNIX socket at `path` (the socket itself may close: its name stays).
void make_socket(const fs::path& path) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) test::fail_errno("socket");
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // An equal size is refused as well, since the last byte has to stay zero: with the 108 bytes
    // Linux gives sun_path, a path may have up to 107. The copy below leaves out the terminator,
    // which the zeroed address already holds.
    if (path.native().size() >= sizeof address.sun_path) throw std::runtime_error("socket path too long");
    std::memcpy(address.sun_path, path.c_str(), path.native().size());
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        test::fail_errno("bind " + path.string());
}

// `levels` directories "d" nested below `top`, the deepest holding "f.js".
void nest(const fs::path& top, int levels) {
    fs::path dir = top;
    for (int i = 0; i < levels; ++i) {
        dir /= "d";
        make_dir(dir);
    }
    write_file(dir / "f.js", "deep");
}

std::string deep_path(int levels) {
    std::string path;
    for (int i = 0; i < levels; ++i)
        path += "d/";
    return path + "f.js";
}

// "ok:" and the collected paths joined by ",", or the failure's code.
std::string collected(const fs::path& module, std::set<std::string> files = {}) {
    // An empty prefix and depth 0 are the start of a walk. The set comes in by value, so each call
    // fills one of its own, and it gives the paths back in byte order whatever order the directory
    // lists them in.
    auto result = collect_module_files(module.string(), "", files, 0);
    if (!result) return result.error().code;
    std::string out = "ok:";
    for (const auto& path : files)
        out += (out.size() > 3 ? "," : "") + path;
    return out;
}

TEST(ModuleFiles, CollectsTheFilesOfAModuleTree) {
    struct Case {
        const char* name;
        Plant plant;
        std::string expected;
    };
    // The module directory is depth 0, so with 16 levels the deepest directory is at depth 16 and
    // still allowed, and a 17th is refused as a file set mismatch. An empty directory adds nothing
    // to the set and is no error.
    const Case cases[] = {
        {"files at the top and below",
         [](const fs::path& m) {
             write_file(m / "module.json", "{}");
             make_dir(m / "payload");
             write_file(m / "payload" / "lf-weather.js", "x");
             make_dir(m / "payload" / "deep");
             write_file(m / "payload" / "deep" / "Icon-AU.svg", "x");
         },
         "ok:module.json,payload/deep/Icon-AU.svg,payload/lf-weather.js"},
        {"empty directories list nothing", [](const fs::path& m) { make_dir(m / "empty"); }, "ok:"},
        {"files and directories readable by others",
         [](const fs::path& m) {
             // Reading by others is allowed on the module, the subdirectory and the file; the
             // cases with 0770 and 0602 further down show that writing is not.
             set_mode(m, 0755);
             make_dir(m / "payload", 0755);
             write_file(m / "payload" / "a.js", "x", 0644);
         },
         "ok:payload/a.js"},
        {"A.js beside a.js",
         [](const fs::path& m) {
             // These are two files here, but one and the same name where case is ignored; such a
             // pair is refused whichever of them is met first.
             write_file(m / "A.js", "x");
             write_file(m / "a.js", "x");
         },
         "MODULE_PATH_INVALID"},
        {"directories differing in case",
         [](const fs::path& m) {
             // The files have the same name and their paths clash only through the directories, so
             // comparing the last names within one directory would not be enough.
             make_dir(m / "Payload");
             make_dir(m / "payload");
             write_file(m / "Payload" / "a.js", "x");
             write_file(m / "payload" / "a.js", "x");
         },
         "MODULE_PATH_INVALID"},
        {"symbolic link at the top",
         [](const fs::path& m) {
             write_file(m / "a.js", "x");
             make_symlink("a.js", m / "b.js");
         },
         "MODULE_FILE_NOT_REGULAR"},
        {"symbolic link deep down",
         [](const fs::path& m) {
             nest(m, 5);
             make_symlink("f.js", m / "d" / "d" / "d" / "d" / "d" / "g.js");
         },
         "MODULE_FILE_NOT_REGULAR"},
        {"symbolic link to a directory",
         [](const fs::path& m) {
             make_dir(m / "real");
             make_symlink("real", m / "payload");
         },
         "MODULE_FILE_NOT_REGULAR"},
        {"dangling symbolic link", [](const fs::path& m) { make_symlink("nowhere", m / "a.js"); },
         "MODULE_FILE_NOT_REGULAR"},
        {"hard link inside the tree",
         [](const fs::path& m) {
             // Both names are regular files by type. What gives them away is the link count of 2,
             // which a.js and b.js share, so it does not matter which is met first.
             write_file(m / "a.js", "x");
             make_hard_link(m / "a.js", m / "b.js");
         },
         "MODULE_FILE_NOT_REGULAR"},
        {"hard link to a file outside",
         [](const fs::path& m) {
             write_file(m.parent_path() / "outside.js", "x");
             make_hard_link(m.parent_path() / "outside.js", m / "a.js");
         },
         "MODULE_FILE_NOT_REGULAR"},
        {"16 levels", [](const fs::path& m) { nest(m, 16); }, "ok:" + deep_path(16)},
        {"17 levels", [](const fs::path& m) { nest(m, 17); }, "MODULE_FILE_SET_MISMATCH"},
        {"FIFO planted as a file", [](const fs::path& m) { make_fifo(m / "a.js"); },
         "MODULE_FILE_NOT_REGULAR"},
        {"socket planted as a file", [](const fs::path& m) { make_socket(m / "a.js"); },
         "MODULE_FILE_NOT_REGULAR"},
        {"space in a name", [](const fs::path& m) { write_file(m / "a b.js", "x"); }, "MODULE_PATH_INVALID"},
        {"non-ASCII name", [](const fs::path& m) { write_file(m / "caf\xC3\xA9.js", "x"); },
         "MODULE_PATH_INVALID"},
        {"name that is not UTF-8", [](const fs::path& m) { write_file(m / "caf\xE9.js", "x"); },
         "MODULE_PATH_INVALID"},
        {"backslash in a name", [](const fs::path& m) { write_file(m / "a\\b.js", "x"); },
         "MODULE_PATH_INVALID"},
        {"name ending in a dot", [](const fs::path& m) { write_file(m / "a.", "x"); }, "MODULE_PATH_INVALID"},
        {"group-writable module directory", [](const fs::path& m) { set_mode(m, 0770); },
         "MODULE_DIRECTORY_INVALID"},
        {"group-writable subdirectory",
         [](const fs::path& m) {
             make_dir(m / "payload", 0770);
             write_file(m / "payload" / "a.js", "x");
         },
         "MODULE_DIRECTORY_INVALID"},
        {"subdirectory of another user",
         [](const fs::path& m) {
             make_dir(m / "payload");
             set_owner(m / "payload", kNobody);
         },
         "MODULE_DIRECTORY_INVALID"},
        {"file writable by others", [](const fs::path& m) { write_file(m / "a.js", "x", 0602); },
         "MODULE_FILE_NOT_REGULAR"},
        {"file of another user",
         [](const fs::path& m) {
             write_file(m / "a.js", "x");
             set_owner(m / "a.js", kNobody);
         },
         "MODULE_FILE_NOT_REGULAR"},
    };
    for (const auto& c : cases) {
        TempDir root;
        // The module sits one level below the temporary directory, so that a case can plant things
        // beside it through parent_path.
        const fs::path module = root.path() / "mod";
        make_dir(module);
        c.plant(module);
        EXPECT_EQ(collected(module), c.expected) << c.name;
    }
}

TEST(ModuleFiles, StopsWhenTooManyFilesWereCollected) {
    struct Case {
        const char* name;
        std::size_t already_collected;
        const char* expected;
    };
    // The count is taken before the new file is added: with 10,000 paths in the set a.js still
    // goes in, as number 10,001; with 10,001 the walk stops and a.js stays out.
    const Case cases[] = {
        {"10,000 files already", 10'000, "ok"},
        {"10,001 files already", 10'001, "MODULE_FILE_SET_MISMATCH"},
    };
    for (const auto& c : cases) {
        TempDir root;
        make_dir(root.path() / "mod");
        write_file(root.path() / "mod" / "a.js", "x");
        std::set<std::string> files;
        for (std::size_t i = 0; i < c.already_collected; ++i)
            files.insert("earlier/f" + std::to_string(i));
        auto result = collect_module_files((root.path() / "mod").string(), "", files, 0);
        EXPECT_EQ(outcome_of(result), c.expected) << c.name;
        EXPECT_EQ(files.count("a.js"), std::string(c.expected) == "ok" ? 1u : 0u) << c.name;
    }
}

TEST(ModuleFiles, CollectsBelowAPrefixAtADepth) {
    struct Case {
        const char* name;
        std::string prefix;
        std::size_t depth;
        std::string expected;
    };
    // The prefix is only text put before the names, so "Payload" can be given although the
    // directory on disk is called payload. The depth comes from the caller too, which tests the
    // limit without nesting 17 directories.
    const Case cases[] = {
        {"prefix joins the names", "payload", 1, "ok:payload/a.js"},
        {"a case twin of a path collected before", "Payload", 1, "MODULE_PATH_INVALID"},
        {"deepest level allowed", "payload", 16, "ok:payload/a.js"},
        {"past the deepest level", "payload", 17, "MODULE_FILE_SET_MISMATCH"},
    };
    for (const auto& c : cases) {
        TempDir root;
        make_dir(root.path() / "payload");
        write_file(root.path() / "payload" / "a.js", "x");
        std::set<std::string> files;
        // As if left by an earlier walk; the new path Payload/a.js then differs from it only in
        // case.
        if (c.prefix == "Payload") files.insert("payload/a.js");
        auto result = collect_module_files((root.path() / "payload").string(), c.prefix, files, c.depth);
        std::string outcome = result ? "ok:" + (files.empty() ? "" : *files.begin()) : result.error().code;
        EXPECT_EQ(outcome, c.expected) << c.name;
    }
}

TEST(ModuleFiles, OpensOnlyPlainFilesInTrustedCustody) {
    struct Case {
        const char* name;
        Plant plant;
        const char* expected;
    };
    // A fault in the file itself gives MODULE_FILE_NOT_REGULAR; a fault in its directory gives
    // MODULE_PATH_UNAVAILABLE, the same code as when nothing is there.
    const Case cases[] = {
        {"plain file", [](const fs::path& r) { write_file(r / "dir" / "module.json", "{}"); }, "ok"},
        {"file readable by others",
         [](const fs::path& r) { write_file(r / "dir" / "module.json", "{}", 0644); }, "ok"},
        {"nothing there", [](const fs::path&) {}, "MODULE_PATH_UNAVAILABLE"},
        {"directory missing", [](const fs::path& r) { fs::remove(r / "dir"); }, "MODULE_PATH_UNAVAILABLE"},
        {"directory", [](const fs::path& r) { make_dir(r / "dir" / "module.json"); },
         "MODULE_FILE_NOT_REGULAR"},
        {"symbolic link to a file",
         [](const fs::path& r) {
             write_file(r / "dir" / "real.json", "{}");
             make_symlink("real.json", r / "dir" / "module.json");
         },
         "MODULE_FILE_NOT_REGULAR"},
        {"directory reached through a symbolic link",
         [](const fs::path& r) {
             // The real directory is moved aside and a link takes its name, so the path still
             // leads to a good file. It is refused all the same: a link is not followed in the
             // directory part either.
             fs::rename(r / "dir", r / "real");
             write_file(r / "real" / "module.json", "{}");
             make_symlink("real", r / "dir");
         },
         "MODULE_PATH_UNAVAILABLE"},
        {"second hard link",
         [](const fs::path& r) {
             write_file(r / "dir" / "module.json", "{}");
             make_hard_link(r / "dir" / "module.json", r / "dir" / "other.json");
         },
         "MODULE_FILE_NOT_REGULAR"},
        {"FIFO", [](const fs::path& r) { make_fifo(r / "dir" / "module.json"); }, "MODULE_FILE_NOT_REGULAR"},
        {"socket", [](const fs::path& r) { make_socket(r / "dir" / "module.json"); },
         "MODULE_FILE_NOT_REGULAR"},
        {"group-writable file", [](const fs::path& r) { write_file(r / "dir" / "module.json", "{}", 0660); },
         "MODULE_FILE_NOT_REGULAR"},
        {"file of uid 65534",
         [](const fs::path& r) {
             write_file(r / "dir" / "module.json", "{}");
             set_owner(r / "dir" / "module.json", kNobody);
         },
         "MODULE_FILE_NOT_REGULAR"},
        {"group-writable directory",
         [](const fs::path& r) {
             // The file is in order; only its directory changed. Whoever may write to a directory
             // can replace the files in it, so the directory's mode counts as much as the file's.
             write_file(r / "dir" / "module.json", "{}");
             set_mode(r / "dir", 0770);
         },
         "MODULE_PATH_UNAVAILABLE"},
        {"directory of uid 65534",
         [](const fs::path& r) {
             write_file(r / "dir" / "module.json", "{}");
             set_owner(r / "dir", kNobody);
         },
         "MODULE_PATH_UNAVAILABLE"},
    };
    for (const auto& c : cases) {
        TempDir root;
        make_dir(root.path() / "dir");
        c.plant(root.path());
        const fs::path path = root.path() / "dir" / "module.json";
        auto held = open_module_file(path.string());
        EXPECT_EQ(outcome_of(held), c.expected) << c.name;
        if (!held) continue;
        EXPECT_EQ(held->path, path.string()) << c.name;
        EXPECT_EQ(held->directory.path, (root.path() / "dir").string()) << c.name;
        // The descriptor has to be read-only, and close-on-exec so that a program started later
        // does not inherit it.
        EXPECT_EQ(::fcntl(held->fd(), F_GETFL) & O_ACCMODE, O_RDONLY) << c.name;
        EXPECT_NE(::fcntl(held->fd(), F_GETFD) & FD_CLOEXEC, 0) << c.name;
        char content[8] = {};
        // Reading both bytes also shows that opening has left the position at the start. The
        // buffer is zeroed, so the text ends behind them.
        EXPECT_EQ(::read(held->fd(), content, sizeof content), 2) << c.name;
        EXPECT_STREQ(content, "{}") << c.name;
    }
}

TEST(ModuleFiles, JudgesTheShapeOfAPath) {
    TempDir root;
    const std::string dir = (root.path() / "dir").string();
    make_dir(dir);
    // This file exists, so the refusal of "a." below is about its name and not about a missing
    // file.
    write_file(root.path() / "dir" / "a.", "x");
    struct Case {
        const char* name;
        std::string path;
        const char* file_name;   // or the code of path_file_name
        const char* parent;      // "ok" or the caller's code
        const char* open_module; // "ok" or the code of open_module_file
    };
    // Where both parts are bad, open_module_file answers for the parent: the empty path has no
    // file name, yet it gives MODULE_PATH_UNAVAILABLE and not MODULE_PATH_INVALID. The name's own
    // code appears once the parent can be opened, as with a trailing slash. path_file_name accepts
    // "a.", which is refused only at the opening.
    const Case cases[] = {
        {"file in a directory", dir + "/module.json", "module.json", "ok", "MODULE_PATH_UNAVAILABLE"},
        {"trailing slash", dir + "/", "MODULE_PATH_INVALID", "ok", "MODULE_PATH_INVALID"},
        {"dot", dir + "/.", "MODULE_PATH_INVALID", "ok", "MODULE_PATH_INVALID"},
        {"dot-dot", dir + "/..", "MODULE_PATH_INVALID", "ok", "MODULE_PATH_INVALID"},
        {"name that is not UTF-8", dir + "/\xFF", "MODULE_PATH_INVALID", "ok", "MODULE_PATH_INVALID"},
        {"name the custody layer refuses", dir + "/a.", "a.", "ok", "MODULE_PATH_INVALID"},
        {"relative path", "module.json", "module.json", "CALLER_CODE", "MODULE_PATH_UNAVAILABLE"},
        {"file in the root directory", "/module.json", "module.json", "CALLER_CODE",
         "MODULE_PATH_UNAVAILABLE"},
        {"parent with a dot-dot component", dir + "/../dir/module.json", "module.json", "CALLER_CODE",
         "MODULE_PATH_UNAVAILABLE"},
        {"empty path", "", "MODULE_PATH_INVALID", "CALLER_CODE", "MODULE_PATH_UNAVAILABLE"},
    };
    for (const auto& c : cases) {
        auto name = path_file_name(c.path);
        EXPECT_EQ(name ? *name : name.error().code, c.file_name) << c.name;
        // The last argument is the code to give back on failure, so a caller can choose its own.
        // Nothing is to be created here, since the second argument is false.
        auto parent = open_parent_directory(c.path, false, CustodyMode::TrustedRead, "CALLER_CODE");
        EXPECT_EQ(outcome_of(parent), c.parent) << c.name;
        auto held = open_module_file(c.path);
        EXPECT_EQ(outcome_of(held), c.open_module) << c.name;
    }
}

TEST(ModuleFiles, OpensAParentInPrivateCustodyCreatingIt) {
    TempDir root;
    const fs::path made = root.path() / "made";
    // The flag asks for the missing directory to be made. It is made with mode 0700, and the file
    // named in the path need not exist.
    auto parent = open_parent_directory((made / "state.json").string(), true, CustodyMode::Private, "X");
    ASSERT_TRUE(parent) << parent.error().code;
    EXPECT_EQ(parent->path, made.string());
    EXPECT_EQ(test::permissions_of(made), 0700u);
    // The same flag creates nothing in TrustedRead custody: the missing directory is refused with
    // the caller's code, and nothing is left on disk.
    auto refused = open_parent_directory((root.path() / "other" / "f").string(), true,
                                         CustodyMode::TrustedRead, "NOT_CREATED");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "NOT_CREATED");
    EXPECT_FALSE(fs::exists(root.path() / "other"));
}

TEST(ModuleFiles, HoldKeepsReadingTheCheckedFileWhenItsNameIsReplaced) {
    TempDir root;
    make_dir(root.path() / "dir");
    write_file(root.path() / "dir" / "service", "checked");
    auto held = open_module_file((root.path() / "dir" / "service").string());
    ASSERT_TRUE(held) << held.error().code;
    write_file(root.path() / "dir" / "planted", "planted");
    // The rename gives the name to another file, while the open descriptor still holds the first
    // one. A hold that opened the path again would read the planted file.
    test::rename_path(root.path() / "dir" / "planted", root.path() / "dir" / "service");
    char content[16] = {};
    // Both contents are 7 bytes long, so the length proves nothing by itself; the text compared
    // below tells the two files apart.
    EXPECT_EQ(::pread(held->fd(), content, sizeof content, 0), 7);
    EXPECT_STREQ(content, "checked");
}

TEST(ModuleFiles, ChecksModuleSourcePaths) {
    struct Case {
        const char* name;
        Plant plant;
        const char* expected;
    };
    // A source may be a directory or a plain file. A directory with the wrong owner or mode gives
    // MODULE_SYMLINK_REFUSED although no link is involved, so that code alone does not tell which
    // of these faults was met.
    const Case cases[] = {
        {"directory", [](const fs::path& r) { make_dir(r / "source"); }, "ok"},
        {"directory readable by others", [](const fs::path& r) { make_dir(r / "source", 0755); }, "ok"},
        {"plain file", [](const fs::path& r) { write_file(r / "source", "x"); }, "ok"},
        {"nothing there", [](const fs::path&) {}, "MODULE_PATH_UNAVAILABLE"},
        {"symbolic link to a directory",
         [](const fs::path& r) {
             make_dir(r / "real");
             make_symlink("real", r / "source");
         },
         "MODULE_FILE_NOT_REGULAR"},
        {"FIFO", [](const fs::path& r) { make_fifo(r / "source"); }, "MODULE_FILE_NOT_REGULAR"},
        {"group-writable directory", [](const fs::path& r) { make_dir(r / "source", 0770); },
         "MODULE_SYMLINK_REFUSED"},
        {"directory of uid 65534",
         [](const fs::path& r) {
             make_dir(r / "source");
             set_owner(r / "source", kNobody);
         },
         "MODULE_SYMLINK_REFUSED"},
    };
    for (const auto& c : cases) {
        TempDir root;
        c.plant(root.path());
        auto checked = check_module_source_path((root.path() / "source").string());
        EXPECT_EQ(outcome_of(checked), c.expected) << c.name;
    }
}

TEST(ModuleFiles, RefusesASourceDirectoryReachedThroughALink) {
    TempDir root;
    make_dir(root.path() / "real");
    make_dir(root.path() / "real" / "source");
    // The link is in the middle of the path and the source itself is a real directory. A link as
    // the last part gives MODULE_FILE_NOT_REGULAR instead, as the table above shows.
    make_symlink("real", root.path() / "via");
    auto checked = check_module_source_path((root.path() / "via" / "source").string());
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().code, "MODULE_SYMLINK_REFUSED");
}

// Installation resources may belong to root while the registry runs as an ordinary
// user; files of any other user are refused.
TEST(ModuleFiles, TrustsRootAndTheUserButNoOtherOwner) {
    TempDir root;
    // Everything on the way has to be open to others, or the ordinary user would fail on access
    // before ownership is judged.
    set_mode(root.path(), 0755);
    const fs::path module = root.path() / "mod";
    make_dir(module, 0755);
    write_file(module / "by-root.js", "x", 0644);
    const fs::path foreign = root.path() / "foreign";
    make_dir(foreign, 0755);
    write_file(foreign / "a.js", "x", 0644);
    // An owner that is neither root nor the user who looks. The file is readable by everyone, so
    // its owner is the reason for the refusal.
    set_owner(foreign / "a.js", kNobody - 1);
    // The findings come back as text and are judged outside. Both trees are tried even if the
    // first one fails, so the message names whatever went wrong, and an empty string means that
    // both behaved as expected.
    std::string failure = test::run_as_nobody([&]() -> std::string {
        std::string found;
        if (auto ok = collected(module); ok != "ok:by-root.js") found += "root's tree: " + ok + "; ";
        if (auto other = collected(foreign); other != "MODULE_FILE_NOT_REGULAR")
            found += "foreign file: " + other + "; ";
        return found;
    });
    EXPECT_EQ(failure, "");
}

} // namespace
} // namespace selka::skyweave

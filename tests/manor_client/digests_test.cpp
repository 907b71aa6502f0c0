#include "manor_client/digests.hpp"

#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <set>

#include <gtest/gtest.h>

#include "platform/hex.hpp"
#include "platform/json_full.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace selka {
namespace {

namespace fs = std::filesystem;

using test::read_file;

std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
        names.insert(entry.path().filename().string());
    return names;
}

TEST(Digests, WireDigestOfKnownBytes) {
    EXPECT_EQ(wire_sha256_hex(std::string_view("")),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(wire_sha256_hex(std::string_view("abc")),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Digests, JsonDigestIgnoresInsertionOrderButNotNumberKind) {
    Json first = Json::object();
    first["b"] = 1;
    first["a"] = Json::array({true, nullptr});
    Json second = Json::object();
    second["a"] = Json::array({true, nullptr});
    second["b"] = 1;
    EXPECT_EQ(json_sha256_hex(first), "51705a2c9eb3e7e410a58f696a770c3ac3885a0cf43eb7fc88f5e47c11d4d30d");
    EXPECT_EQ(json_sha256_hex(second), json_sha256_hex(first));
    EXPECT_NE(json_sha256_hex(Json(7)), json_sha256_hex(Json(7.0)));
    EXPECT_EQ(json_sha256_hex(Json(7)), wire_sha256_hex(std::string_view("7")));
}

TEST(Digests, RandomPrefixedIdHasPrefixAnd48HexDigits) {
    std::string first = random_prefixed_id("req");
    std::string second = random_prefixed_id("req");
    EXPECT_EQ(first.size(), 52u);
    EXPECT_TRUE(first.starts_with("req-"));
    EXPECT_TRUE(is_lower_hex(std::string_view(first).substr(4), 48));
    EXPECT_NE(first, second);
    EXPECT_EQ(random_prefixed_id("routing-write").size(), 62u);
}

TEST(WriteJsonFileAtomic, ReplacesTargetWithSortedCompactTextAndLeavesNoTemporary) {
    test::TempDir dir;
    fs::path target = dir.path() / "routing-turns.json";
    std::ofstream(target) << "old content";
    Json value = Json::parse(R"({"z":[1,2],"a":"é/"})");

    ASSERT_TRUE(write_json_file_atomic(target, value));

    EXPECT_EQ(read_file(target), "{\"a\":\"é/\",\"z\":[1,2]}");
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"routing-turns.json"});
}

TEST(WriteJsonFileAtomic, NewFileIsOwnerOnly) {
    test::TempDir dir;
    fs::path target = dir.path() / "fresh.json";
    ASSERT_TRUE(write_json_file_atomic(target, Json::object()));
    struct stat info {};
    ASSERT_EQ(::stat(target.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(read_file(target), "{}");
}

TEST(WriteJsonFileAtomic, RefusesPathsWithoutDirectoryPart) {
    for (const char* path : {"", "/", "bare-name.json"}) {
        auto result = write_json_file_atomic(path, Json::object());
        ASSERT_FALSE(result) << path;
        EXPECT_EQ(result.error().display(), "LOCAL: missing owner directory") << path;
    }
}

TEST(WriteJsonFileAtomic, MissingDirectoryFailsWithTheSystemsWordsAndCreatesNothing) {
    test::TempDir dir;
    fs::path target = dir.path() / "absent" / "store.json";
    auto result = write_json_file_atomic(target, Json::object());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), ManorError::Kind::Local);
    EXPECT_EQ(result.error().text(), "No such file or directory (os error 2)");
    EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST(WriteJsonFileAtomic, FailedRenameLeavesTargetAndNoTemporary) {
    test::TempDir dir;
    // A non-empty directory at the target's name cannot be replaced by a file.
    fs::path target = dir.path() / "store.json";
    fs::create_directory(target);
    std::ofstream(target / "keep") << "x";
    auto result = write_json_file_atomic(target, Json::object());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), ManorError::Kind::Local);
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"store.json"});
    EXPECT_EQ(read_file(target / "keep"), "x");
}

} // namespace
} // namespace selka

/*
 * Tests the reading side of module files against real files: hashing an open descriptor, reading a
 * file whole up to a bound, and telling an x86-64 Linux program from anything else. Cases plant
 * their content in a temporary directory and compare the result or the error code with their
 * table. The hash and the program check take a bare descriptor and may not depend on where its
 * position stands, so some tests move it to the end first. The ELF images come from one helper
 * that builds a valid 120-byte file, which a case then spoils in a single place.
 */
#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "manor_client/custody_fixtures.hpp"
#include "platform/unique_fd.hpp"
#include "registry_outcome.hpp"
#include "skyweave/module_files.hpp"
#include "skyweave/value_rules.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace selka::skyweave {
namespace {

namespace fs = std::filesystem;
using test::alphabet_pattern;
using test::make_dir;
using test::outcome_of;
using test::TempDir;
using test::write_file;

UniqueFd open_for_reading(const fs::path& path, int extra_flags = 0) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | extra_flags));
    if (!fd) test::fail_errno("open " + path.string());
    return fd;
}

TEST(ModuleFileReads, HashesTheWholeFileFromTheStart) {
    struct Case {
        const char* name;
        std::string content;
    };
    // The sizes sit around the length of one read: exactly one full read, after which the end
    // still has to be noticed, one byte more, and several full reads with 17 bytes left over.
    const Case cases[] = {
        {"empty", ""},
        {"short", "abc"},
        {"one full read", alphabet_pattern(kModuleFileReadBytes)},
        {"one byte past a full read", alphabet_pattern(kModuleFileReadBytes + 1)},
        {"several reads", alphabet_pattern(3 * kModuleFileReadBytes + 17)},
    };
    for (const auto& c : cases) {
        TempDir root;
        write_file(root.path() / "f", c.content);
        UniqueFd fd = open_for_reading(root.path() / "f");
        // Wherever the position stands, the digest covers the whole content.
        ::lseek(fd.get(), 0, SEEK_END);
        auto digest = hash_open_file(fd.get());
        ASSERT_TRUE(digest) << c.name;
        EXPECT_EQ(*digest, sha256_hex(c.content)) << c.name;
    }
}

TEST(ModuleFileReads, HashingFailsWhereNoFileCanBeRead) {
    TempDir root;
    int pipe_fds[2];
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    UniqueFd read_end(pipe_fds[0]);
    // Kept open although nothing is written: were the pipe read after all, the read would wait
    // instead of taking the pipe for an empty file.
    UniqueFd write_end(pipe_fds[1]);
    // A directory can be opened for reading on Linux; it is the read itself that fails.
    UniqueFd directory = open_for_reading(root.path(), O_DIRECTORY);
    struct Case {
        const char* name;
        int fd;
    };
    const Case cases[] = {
        {"pipe, which cannot seek", read_end.get()},
        {"directory, which cannot be read", directory.get()},
        {"no descriptor", -1},
    };
    for (const auto& c : cases) {
        auto digest = hash_open_file(c.fd);
        EXPECT_EQ(outcome_of(digest), "MODULE_PATH_UNAVAILABLE") << c.name;
    }
}

TEST(ModuleFileReads, ReadsBoundedFilesWhole) {
    using Plant = void (*)(const fs::path& file);
    struct Case {
        const char* name;
        Plant plant;
        std::string expected; // "bytes:<size>" or a code
    };
    // The bound itself is allowed: 1,048,576 bytes are read, and a file with one more is refused
    // and not cut short.
    const Case cases[] = {
        {"empty", [](const fs::path& f) { write_file(f, ""); }, "bytes:0"},
        {"exactly the bound",
         [](const fs::path& f) { write_file(f, alphabet_pattern(kMaxRegistryFileBytes)); }, "bytes:1048576"},
        {"one byte over the bound",
         [](const fs::path& f) { write_file(f, alphabet_pattern(kMaxRegistryFileBytes + 1)); },
         "MODULE_FILE_TOO_LARGE"},
        {"missing", [](const fs::path&) {}, "MODULE_PATH_UNAVAILABLE"},
        {"symbolic link",
         [](const fs::path& f) {
             // The target exists and is an ordinary file, so it is the link that is refused and
             // not what it leads to.
             write_file(f.parent_path() / "real", "{}");
             test::make_symlink("real", f);
         },
         "MODULE_FILE_NOT_REGULAR"},
        {"FIFO", [](const fs::path& f) { test::make_fifo(f); }, "MODULE_FILE_NOT_REGULAR"},
    };
    for (const auto& c : cases) {
        TempDir root;
        const fs::path file = root.path() / "registry.json";
        c.plant(file);
        auto bytes = read_bounded_file(file.string());
        EXPECT_EQ(bytes ? "bytes:" + std::to_string(bytes->size()) : bytes.error().code, c.expected)
            << c.name;
        if (bytes) {
            // The size could be right with the wrong bytes, so the content is compared as well.
            EXPECT_EQ(*bytes, test::read_file(file)) << c.name;
        }
    }
}

// The crafted images are written from the header structures as they lie in memory.
static_assert(std::endian::native == std::endian::little);

// An x86-64 executable header and one program header right behind it, as `edit`
// changes it, cut to `length` bytes when given.
std::string elf_image(void (*edit)(Elf64_Ehdr&), std::size_t length = std::string::npos) {
    // Starts from zeros and sets the fields of a program that is accepted, so that `edit` or the
    // cut is the only difference between that image and a refused one.
    Elf64_Ehdr header{};
    std::memcpy(header.e_ident, ELFMAG, SELFMAG);
    header.e_ident[EI_CLASS] = ELFCLASS64;
    header.e_ident[EI_DATA] = ELFDATA2LSB;
    header.e_ident[EI_VERSION] = EV_CURRENT;
    header.e_type = ET_EXEC;
    header.e_machine = EM_X86_64;
    header.e_version = EV_CURRENT;
    // The table of program headers starts right behind the 64-byte header and has one 56-byte
    // entry, so it ends at byte 120, the end of the file.
    header.e_phoff = sizeof(Elf64_Ehdr);
    header.e_ehsize = sizeof(Elf64_Ehdr);
    header.e_phentsize = sizeof(Elf64_Phdr);
    header.e_phnum = 1;
    edit(header);
    Elf64_Phdr program{};
    program.p_type = PT_LOAD;
    std::string image(reinterpret_cast<const char*>(&header), sizeof header);
    image.append(reinterpret_cast<const char*>(&program), sizeof program);
    return image.substr(0, length);
}

TEST(ModuleFileReads, AcceptsOnlyX86_64LinuxPrograms) {
    struct Case {
        const char* name;
        std::string image;
        const char* expected;
    };
    // The table has to end within the 120 bytes. An offset of 72 puts the end at 128, and two
    // entries put it at 64 + 112 = 176. The last offset is 2^64 - 9: adding 56 wraps round to 47,
    // which looks well inside the file, so a plain sum compared with the size would accept it.
    const Case cases[] = {
        {"executable", elf_image([](Elf64_Ehdr&) {}), "ok"},
        {"position-independent executable", elf_image([](Elf64_Ehdr& h) { h.e_type = ET_DYN; }), "ok"},
        {"63 bytes", elf_image([](Elf64_Ehdr&) {}, 63), "MODULE_EXECUTABLE_INVALID"},
        {"empty", "", "MODULE_EXECUTABLE_INVALID"},
        {"wrong magic", elf_image([](Elf64_Ehdr& h) { h.e_ident[EI_MAG1] = 'X'; }),
         "MODULE_EXECUTABLE_INVALID"},
        {"Windows program", "MZ" + std::string(200, '\0'), "MODULE_EXECUTABLE_INVALID"},
        {"32-bit", elf_image([](Elf64_Ehdr& h) { h.e_ident[EI_CLASS] = ELFCLASS32; }),
         "MODULE_EXECUTABLE_INVALID"},
        {"big-endian", elf_image([](Elf64_Ehdr& h) { h.e_ident[EI_DATA] = ELFDATA2MSB; }),
         "MODULE_EXECUTABLE_INVALID"},
        {"identification of another version", elf_image([](Elf64_Ehdr& h) { h.e_ident[EI_VERSION] = 2; }),
         "MODULE_EXECUTABLE_INVALID"},
        {"header of another version", elf_image([](Elf64_Ehdr& h) { h.e_version = EV_NONE; }),
         "MODULE_EXECUTABLE_INVALID"},
        {"other machine", elf_image([](Elf64_Ehdr& h) { h.e_machine = EM_AARCH64; }),
         "MODULE_EXECUTABLE_INVALID"},
        {"32-bit x86 machine", elf_image([](Elf64_Ehdr& h) { h.e_machine = EM_386; }),
         "MODULE_EXECUTABLE_INVALID"},
        {"relocatable object", elf_image([](Elf64_Ehdr& h) { h.e_type = ET_REL; }),
         "MODULE_EXECUTABLE_INVALID"},
        {"core dump", elf_image([](Elf64_Ehdr& h) { h.e_type = ET_CORE; }), "MODULE_EXECUTABLE_INVALID"},
        {"no program headers", elf_image([](Elf64_Ehdr& h) { h.e_phnum = 0; }), "MODULE_EXECUTABLE_INVALID"},
        {"program headers of another size", elf_image([](Elf64_Ehdr& h) { h.e_phentsize = 32; }),
         "MODULE_EXECUTABLE_INVALID"},
        {"header alone", elf_image([](Elf64_Ehdr&) {}, sizeof(Elf64_Ehdr)), "MODULE_EXECUTABLE_INVALID"},
        {"table past the end", elf_image([](Elf64_Ehdr& h) { h.e_phoff += 8; }), "MODULE_EXECUTABLE_INVALID"},
        {"more entries than the file holds", elf_image([](Elf64_Ehdr& h) { h.e_phnum = 2; }),
         "MODULE_EXECUTABLE_INVALID"},
        {"table offset beyond the file", elf_image([](Elf64_Ehdr& h) { h.e_phoff = 1 << 20; }),
         "MODULE_EXECUTABLE_INVALID"},
        {"table offset that wraps around",
         elf_image([](Elf64_Ehdr& h) { h.e_phoff = std::numeric_limits<std::uint64_t>::max() - 8; }),
         "MODULE_EXECUTABLE_INVALID"},
    };
    for (const auto& c : cases) {
        TempDir root;
        write_file(root.path() / "service", c.image, 0700);
        auto held = open_module_file((root.path() / "service").string());
        // Opening has to succeed for the bad images too. It judges custody and file type; the
        // content is left to check_module_executable.
        ASSERT_TRUE(held) << c.name << ": " << held.error().code;
        auto checked = check_module_executable(held->fd());
        EXPECT_EQ(outcome_of(checked), c.expected) << c.name;
    }
}

TEST(ModuleFileReads, AcceptsTheProjectsOwnBuiltProgram) {
    // The running test binary is a program from a real linker, with more in it than elf_image
    // makes. Its position is moved to the end, so the check has to read from offsets of its own.
    UniqueFd self = open_for_reading("/proc/self/exe");
    ::lseek(self.get(), 0, SEEK_END);
    auto checked = check_module_executable(self.get());
    EXPECT_TRUE(checked) << checked.error().code;
}

} // namespace
} // namespace selka::skyweave

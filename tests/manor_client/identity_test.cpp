/*
 * Checks how a device identity is created, loaded again, refused when its record is unusable, and
 * proved against the file while a client runs, and how the record is written and read as text. The
 * file tests work in folders of an IsolatedUser: they start a client through
 * ensure_device_identity, change device.json or its surroundings, call the library again and
 * compare error texts and file contents. The record is sealed with a key kept outside the data
 * folder, under the user's data home, so pointing XDG_DATA_HOME elsewhere makes a test act as
 * another user. The tests of the text form and the fingerprint touch no files.
 */
#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "custody_fixtures.hpp"
#include "manor_client/identity.hpp"
#include "manor_client/sealed_store.hpp"
#include "platform/base64.hpp"
#include "platform/hex.hpp"
#include "platform/json_full.hpp"
#include "probe_process.hpp"
#include "support/files.hpp"
#include "support/scoped_env.hpp"

namespace selka {
namespace {

namespace fs = std::filesystem;
using test::IsolatedUser;

// Errors from unsealing are compared by this start alone, so the detail that follows it is not
// pinned by these tests.
constexpr std::string_view kUnprotectPrefix = "CryptUnprotectData: ";

using test::span_of;

// The sealing key lies under the user's data home and not beside device.json, so a test can swap
// the record and keep the key, or the other way round.
fs::path key_file_under(const fs::path& local_data) {
    return local_data / "ormin-selka" / "data-protection" / "key";
}

// The ASSERT macros need a function that returns void, so a failed start is thrown instead;
// GoogleTest reports the exception as a failure of the running test.
ManorClient must_ensure(const fs::path& data_dir) {
    auto client = ensure_device_identity(data_dir.string());
    if (!client) throw std::runtime_error("ensure_device_identity: " + client.error().display());
    return std::move(*client);
}

// Opens the file with the key that the current XDG_DATA_HOME leads to. The payload is raw bytes
// with no terminator to rely on, so the string is built from pointer and size.
std::string unsealed_text(const fs::path& file) {
    auto payload = read_private_store(file.string());
    if (!payload)
        throw std::runtime_error("read_private_store " + file.string() + ": " + payload.error().text());
    return {reinterpret_cast<const char*>(payload->data()), payload->size()};
}

// Seals with the key of the current XDG_DATA_HOME, so an override around the call decides which
// user can open the file. The payload need not be a valid record, which lets tests seal text such
// as "[]" and reach the parser's errors.
void must_write_sealed(const fs::path& file, std::string_view payload) {
    auto written = write_private_store(file.string(), span_of(payload));
    if (!written) throw std::runtime_error("write_private_store: " + written.error().text());
}

using test::FileSnapshot;
using test::snapshot;

// Puts the two values in as given, without checking them, so that tests can build records with a
// secret of the wrong length or an empty device id.
std::string fresh_record(std::string_view device_id, std::string_view secret_b64) {
    Store store;
    store.device_id = device_id;
    store.device_secret_b64 = secret_b64;
    return serialize_store(store);
}

// Lengths 31, 32 and 33 all encode to 44 characters, since each needs eleven groups of three
// bytes. The length of the text therefore cannot tell a good secret from a bad one; it has to be
// decoded first.
std::string b64_of_length(std::size_t bytes) {
    return base64_encode(std::vector<std::uint8_t>(bytes, 0x24));
}

// ---- first and later starts ---------------------------------------------------------

TEST(EnsureDeviceIdentity, FirstStartCreatesASealedRecordWithANewIdentity) {
    IsolatedUser user;
    // The test does not make this folder itself: the first start has to create it, with the mode
    // checked further down.
    const fs::path data_dir = user.config_home() / "org.ormin.selka.sprig";
    ManorClient client = must_ensure(data_dir);

    const Store& store = client.store();
    EXPECT_EQ(client.data_dir(), data_dir.string());
    // The id is "dev-" and 16 lowercase hex digits, 4 + 16 = 20. The size is asserted first
    // because substr(4) throws on a text shorter than four characters.
    ASSERT_EQ(store.device_id.size(), 20u) << store.device_id;
    EXPECT_TRUE(store.device_id.starts_with("dev-")) << store.device_id;
    EXPECT_TRUE(is_lower_hex(store.device_id.substr(4), 16)) << store.device_id;
    ASSERT_EQ(store.device_secret_b64.size(), 44u);
    auto seed = base64_decode(store.device_secret_b64);
    ASSERT_TRUE(seed.has_value());
    ASSERT_EQ(seed->size(), 32u);
    // The stored secret is the Ed25519 seed. Deriving the pair again from the stored text and
    // comparing public keys shows that the record alone is enough to rebuild the key the client
    // signs with.
    auto expected_key = Ed25519KeyPair::from_seed(*seed);
    ASSERT_TRUE(expected_key.has_value());
    EXPECT_EQ(client.signing_key().public_key(), expected_key->public_key());

    EXPECT_EQ(test::permissions_of(data_dir), 0700u);
    EXPECT_EQ(test::permissions_of(data_dir / "device.json"), 0600u);
    EXPECT_TRUE(test::read_file(data_dir / "device.json").starts_with(kSealedHeader));
    // The doubled braces are how fmt writes a single brace. The lines start at the left margin
    // because their blanks are part of the compared text. Members without a value are written as
    // null, not left out.
    const std::string expected = fmt::format(R"({{
  "device_id": "{}",
  "device_secret_b64": "{}",
  "manor_url": null,
  "manor_id": null,
  "manor_pubkey_b64": null,
  "credential": null,
  "pairing_id": null,
  "approval_code": null,
  "revoked": false
}})",
                                             store.device_id, store.device_secret_b64);
    EXPECT_EQ(unsealed_text(data_dir / "device.json"), expected);
    EXPECT_TRUE(fs::exists(data_dir / ".device.lock"));
    EXPECT_TRUE(fs::exists(key_file_under(user.data_home())));
}

TEST(EnsureDeviceIdentity, SecondStartLoadsTheSameIdentityWithoutRewritingIt) {
    IsolatedUser user;
    const fs::path data_dir = user.root() / "app";
    std::string device_id, secret;
    std::array<std::uint8_t, kEd25519PublicKeyBytes> public_key{};
    {
        // The inner scope ends the first client before the second start, so the second one has to
        // take the identity from disk.
        ManorClient first = must_ensure(data_dir);
        device_id = first.store().device_id;
        secret = first.store().device_secret_b64;
        public_key = first.signing_key().public_key();
    }
    // A start could load the right identity and still seal and write the record anew. The identity
    // checks would not notice that, so the files are compared as well.
    const FileSnapshot record_before = snapshot(data_dir / "device.json");
    const FileSnapshot key_before = snapshot(key_file_under(user.data_home()));
    // Comparing the folder's entries catches a file that the second start leaves behind, such as a
    // temporary one.
    const auto entries_before = test::entries_of(data_dir);

    ManorClient second = must_ensure(data_dir);
    EXPECT_EQ(second.store().device_id, device_id);
    EXPECT_EQ(second.store().device_secret_b64, secret);
    EXPECT_EQ(second.signing_key().public_key(), public_key);
    EXPECT_TRUE(snapshot(data_dir / "device.json") == record_before) << "device.json was written again";
    EXPECT_TRUE(snapshot(key_file_under(user.data_home())) == key_before) << "the sealing key was replaced";
    EXPECT_EQ(test::entries_of(data_dir), entries_before);
}

// The key must be found again from disk by a process that never held it, not made anew.
TEST(EnsureDeviceIdentity, AnotherProcessFindsTheKeyAndLoadsTheSameIdentity) {
    IsolatedUser user;
    const fs::path data_dir = user.root() / "app";
    // The client is a temporary that ends with this statement, so the id is copied out of its
    // store.
    const std::string device_id = must_ensure(data_dir).store().device_id;
    const FileSnapshot record_before = snapshot(data_dir / "device.json");
    const FileSnapshot key_before = snapshot(key_file_under(user.data_home()));

    test::ProbeRun run = test::run_probe({"identity", data_dir.string()});
    ASSERT_TRUE(run.succeeded()) << run.describe();
    EXPECT_EQ(run.out, device_id + "\n");
    EXPECT_TRUE(snapshot(data_dir / "device.json") == record_before)
        << "the second process rewrote device.json";
    EXPECT_TRUE(snapshot(key_file_under(user.data_home())) == key_before)
        << "the second process made a new key";

    // The same process under another user's key folder cannot open it, and leaves it.
    const fs::path stranger = user.root() / "stranger-data";
    IsolatedUser::make_private_dir(stranger);
    {
        // The probe runs inside the block so that it starts with the changed variable. The
        // stranger's folder begins without a key that opens this record, so the start must fail
        // rather than fall back to a new identity.
        test::ScopedEnv other_user;
        other_user.set("XDG_DATA_HOME", stranger.string());
        run = test::run_probe({"identity", data_dir.string()});
    }
    EXPECT_FALSE(run.succeeded()) << run.describe();
    EXPECT_TRUE(run.err.starts_with("LOCAL: " + std::string(kUnprotectPrefix))) << run.describe();
    EXPECT_TRUE(snapshot(data_dir / "device.json") == record_before);
}

TEST(EnsureDeviceIdentity, FailsBusyWhileAnotherProcessHoldsTheDeviceLock) {
    IsolatedUser user;
    const fs::path data_dir = user.root() / "app";
    test::ProbeLockHolder holder(data_dir, kDeviceLockName);
    // Without this check a holder that never got the lock would make the start below succeed, and
    // the test would blame the wrong part.
    ASSERT_TRUE(holder.holding()) << holder.failure();

    auto busy = ensure_device_identity(data_dir.string());
    ASSERT_FALSE(busy.has_value());
    EXPECT_EQ(busy.error().kind(), ManorError::Kind::Local);
    EXPECT_EQ(busy.error().text(), "CUSTODY_BUSY");
    EXPECT_FALSE(fs::exists(data_dir / "device.json")) << "nothing may be created without the lock";

    test::ProbeRun released = holder.release();
    ASSERT_TRUE(released.succeeded()) << released.describe();
    // The same call on the same folder now succeeds, so a start refused as busy leaves nothing
    // behind that blocks a later one.
    auto after = ensure_device_identity(data_dir.string());
    ASSERT_TRUE(after.has_value()) << after.error().display();
}

// A record that cannot be used stops the start with the reason, and is never replaced
// by a new identity: the owner has to repair or remove it.
TEST(EnsureDeviceIdentity, RefusesAnUnusableRecordAndLeavesItInPlace) {
    IsolatedUser user;
    // A record with nothing wrong in it, for the cases where only the way it is stored is at
    // fault.
    const std::string good = fresh_record("dev-0011223344556677", b64_of_length(32));
    // 32 bytes are 256 bits, but the 43 characters before the padding carry 258, so the last of
    // them, at index 42, has two spare bits that must be zero. 'B' sets the lower one: a lenient
    // decoder would still return 32 bytes, a strict one refuses the text.
    std::string zero_seed_non_canonical = base64_encode(std::vector<std::uint8_t>(32, 0));
    ASSERT_EQ(zero_seed_non_canonical[42], 'A');
    zero_seed_non_canonical[42] = 'B'; // sets bits past the last byte
    // Takes the expected message from the decoder itself, so the case demands that a start passes
    // it on unchanged without repeating its wording here. If the text is accepted after all, the
    // case is built wrongly and the test stops with an exception.
    auto decoder_text = [](std::string_view text) {
        auto decoded = base64_decode(text);
        if (decoded) throw std::logic_error("expected a refused base64 text");
        return decoded.error().message;
    };
    auto reader_text = [](std::string_view text) {
        auto parsed = deserialize_store(text);
        if (parsed) throw std::logic_error("expected a refused record");
        return parsed.error();
    };
    const fs::path stranger = user.root() / "stranger-data";
    IsolatedUser::make_private_dir(stranger);

    // Sealed writes the content under the current user's key, Raw puts the bytes in the file as
    // they are, and SealedElsewhere seals them under the stranger's key.
    enum class Form { Sealed, Raw, SealedElsewhere };
    struct Case {
        const char* name;
        Form form;
        std::string content;
        std::string expected; // exact text, or a prefix when it ends with ": "
    };
    const std::string without_revoked =
        R"({"device_id":"dev-0011223344556677","device_secret_b64":")" + b64_of_length(32) + R"("})";
    // The rows follow the stages a record passes: first the seal, then the JSON, then the secret's
    // base64, then its length. Each row is good up to the stage it is meant to fail at, so the
    // expected text shows which stage refused it.
    const Case cases[] = {
        {"revoked missing", Form::Sealed, without_revoked, reader_text(without_revoked)},
        {"not JSON", Form::Sealed, "device", reader_text("device")},
        {"an array", Form::Sealed, "[]", reader_text("[]")},
        {"31-byte secret", Form::Sealed, fresh_record("dev-0011223344556677", b64_of_length(31)),
         "bad device key"},
        {"33-byte secret", Form::Sealed, fresh_record("dev-0011223344556677", b64_of_length(33)),
         "bad device key"},
        {"non-canonical padding", Form::Sealed, fresh_record("dev-0011223344556677", zero_seed_non_canonical),
         decoder_text(zero_seed_non_canonical)},
        {"secret with a line break", Form::Sealed,
         fresh_record("dev-0011223344556677", b64_of_length(32).insert(20, "\n")),
         decoder_text(b64_of_length(32).insert(20, "\n"))},
        {"in clear", Form::Raw, good, "private store is not DPAPI sealed"},
        {"the header alone", Form::Raw, std::string(kSealedHeader), "private store is not DPAPI sealed"},
        {"sealed under another user's key", Form::SealedElsewhere, good, std::string(kUnprotectPrefix)},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Each case gets its own folder, so a record left by one case cannot affect the next.
        const fs::path data_dir = user.root() / ("app-" + std::to_string(n++));
        test::make_dir(data_dir);
        const fs::path record = data_dir / "device.json";
        switch (c.form) {
        case Form::Sealed:
            must_write_sealed(record, c.content);
            break;
        case Form::Raw:
            test::write_file(record, c.content);
            break;
        case Form::SealedElsewhere: {
            // The override has to end before the start below, or the record would be opened with
            // the very key that sealed it. The braces of this case see to that.
            test::ScopedEnv elsewhere;
            elsewhere.set("XDG_DATA_HOME", stranger.string());
            must_write_sealed(record, c.content);
            break;
        }
        }
        const FileSnapshot before = snapshot(record);

        auto started = ensure_device_identity(data_dir.string());
        ASSERT_FALSE(started.has_value()) << c.name;
        EXPECT_EQ(started.error().kind(), ManorError::Kind::Local) << c.name;
        // An expected text that ends in ": ", as the unseal prefix does, is matched as a prefix,
        // and any other must match in full. An exact message ending that way would be checked too
        // loosely.
        if (c.expected.ends_with(": ")) {
            EXPECT_TRUE(started.error().text().starts_with(c.expected))
                << c.name << ": " << started.error().text();
        } else {
            EXPECT_EQ(started.error().text(), c.expected) << c.name;
        }
        EXPECT_TRUE(snapshot(record) == before) << c.name << ": device.json was replaced";
    }
}

// Tampered and cut copies of a real record.
TEST(EnsureDeviceIdentity, RefusesADamagedRecordWithTheUnsealError) {
    IsolatedUser user;
    struct Case {
        const char* name;
        std::function<void(std::string&)> damage;
    };
    // The damaged files must still count as sealed, so that unsealing is what fails. Header plus
    // one byte is the shortest such file: the header alone is refused in the test above with
    // "private store is not DPAPI sealed".
    const Case cases[] = {
        {"last byte flipped", [](std::string& bytes) { bytes.back() ^= 0x01; }},
        {"byte in the middle flipped", [](std::string& bytes) { bytes[bytes.size() / 2] ^= 0x40; }},
        {"last ten bytes cut", [](std::string& bytes) { bytes.resize(bytes.size() - 10); }},
        {"cut to the header and one byte",
         [](std::string& bytes) { bytes.resize(kSealedHeader.size() + 1); }},
    };
    int n = 0;
    for (const auto& c : cases) {
        const fs::path data_dir = user.root() / ("app-" + std::to_string(n++));
        // The client is dropped at once; the call is made for the real sealed record it leaves in
        // the folder.
        must_ensure(data_dir);
        std::string bytes = test::read_file(data_dir / "device.json");
        c.damage(bytes);
        test::write_file(data_dir / "device.json", bytes);

        auto started = ensure_device_identity(data_dir.string());
        ASSERT_FALSE(started.has_value()) << c.name;
        EXPECT_EQ(started.error().kind(), ManorError::Kind::Local) << c.name;
        EXPECT_TRUE(started.error().text().starts_with(kUnprotectPrefix))
            << c.name << ": " << started.error().text();
        // The comparison is with the damaged bytes, so a start that repaired or replaced the
        // record would fail here.
        EXPECT_EQ(test::read_file(data_dir / "device.json"), bytes) << c.name;
    }
}

TEST(EnsureDeviceIdentity, RefusesADataFolderOthersCanWrite) {
    IsolatedUser user;
    const fs::path data_dir = user.root() / "app";
    // 0770 lets the group write, unlike the 0700 that a first start gives the folder. The refusal
    // must come before a record is created in it.
    test::make_dir(data_dir, 0770);
    auto started = ensure_device_identity(data_dir.string());
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error().kind(), ManorError::Kind::Local);
    EXPECT_EQ(started.error().text(), "CUSTODY_REFUSED");
    EXPECT_FALSE(fs::exists(data_dir / "device.json"));
}

// ---- proving the saved identity -----------------------------------------------------

TEST(LoadSavedIdentity, ProvesTheFileStillHoldsTheRunningIdentity) {
    IsolatedUser user;
    const fs::path stranger = user.root() / "stranger-data";
    IsolatedUser::make_private_dir(stranger);
    // This installation belongs to the same user, so its record opens with the same key. Only the
    // identity inside differs, which is what the case that copies it needs.
    const fs::path other_install = user.root() / "other-install";
    must_ensure(other_install);

    struct Case {
        const char* name;
        // Runs after the client has started and gets that client and the path of its device.json,
        // so a case can reuse one half of the identity and replace the other.
        std::function<void(const ManorClient&, const fs::path&)> change;
        std::string expected; // "ok" when the running identity is proved
    };
    // There are three refusals. "missing" means there is no file; "invalid" means it cannot be
    // unsealed, parsed or decoded; "changed" means it loads but its device id or key is not the
    // running one. Pairing fields are not part of the identity, so changing them still gives "ok".
    const Case cases[] = {
        {"untouched", [](const ManorClient&, const fs::path&) {}, "ok"},
        {"pairing state saved since",
         [](const ManorClient& client, const fs::path&) {
             // Works on a copy, so the running client keeps its old state and only the file moves
             // on.
             Store store = client.store();
             store.manor_url = "http://127.0.0.1:7433";
             store.pairing_id = "pair-1";
             must_write_sealed(fs::path(client.data_dir()) / "device.json", serialize_store(store));
         },
         "ok"},
        {"replaced by another installation's file",
         [&](const ManorClient&, const fs::path& record) {
             test::write_file(record, test::read_file(other_install / "device.json"));
         },
         "saved native identity changed"},
        {"same device id, another key",
         [](const ManorClient& client, const fs::path& record) {
             must_write_sealed(record, fresh_record(client.store().device_id, b64_of_length(32)));
         },
         "saved native identity changed"},
        {"same key, another device id",
         [](const ManorClient& client, const fs::path& record) {
             must_write_sealed(record,
                               fresh_record("dev-ffffffffffffffff", client.store().device_secret_b64));
         },
         "saved native identity changed"},
        {"same key, empty device id",
         [](const ManorClient& client, const fs::path& record) {
             // An empty device id still parses as a record, so it counts as a changed identity and
             // not as an invalid one.
             must_write_sealed(record, fresh_record("", client.store().device_secret_b64));
         },
         "saved native identity changed"},
        {"deleted", [](const ManorClient&, const fs::path& record) { fs::remove(record); },
         "saved native identity missing"},
        {"in clear",
         [](const ManorClient& client, const fs::path& record) {
             test::write_file(record, serialize_store(client.store()));
         },
         "saved native identity invalid"},
        {"sealed under another user's key",
         [&](const ManorClient& client, const fs::path& record) {
             test::ScopedEnv elsewhere;
             elsewhere.set("XDG_DATA_HOME", stranger.string());
             must_write_sealed(record, serialize_store(client.store()));
         },
         "saved native identity invalid"},
        {"not a record", [](const ManorClient&, const fs::path& record) { must_write_sealed(record, "[]"); },
         "saved native identity invalid"},
        {"secret not base64",
         [](const ManorClient& client, const fs::path& record) {
             must_write_sealed(record, fresh_record(client.store().device_id, "not base64!"));
         },
         "saved native identity invalid"},
    };
    int n = 0;
    for (const auto& c : cases) {
        const fs::path data_dir = user.root() / ("app-" + std::to_string(n++));
        ManorClient client = must_ensure(data_dir);
        // The client keeps its identity in memory while the file changes under it, so the next
        // call has to read the disk to notice.
        c.change(client, data_dir / "device.json");
        auto saved = load_saved_identity(client);
        if (c.expected == "ok") {
            ASSERT_TRUE(saved.has_value()) << c.name << ": " << saved.error().display();
            EXPECT_EQ(*saved, client.store().device_id) << c.name;
            continue;
        }
        ASSERT_FALSE(saved.has_value()) << c.name;
        EXPECT_EQ(saved.error().kind(), ManorError::Kind::Local) << c.name;
        EXPECT_EQ(saved.error().text(), c.expected) << c.name;
    }
}

// ---- saving the record --------------------------------------------------------------

TEST(SaveDeviceStore, WritesTheRecordThatTheNextStartLoads) {
    IsolatedUser user;
    const fs::path data_dir = user.root() / "app";
    ManorClient client = must_ensure(data_dir);
    // This is a reference into the client, so the edits below change the state that
    // save_device_store writes. The file stays as it was until that call.
    Store& store = client.store();
    store.manor_url = "http://127.0.0.1:7433";
    store.manor_id = "manor-7";
    store.manor_pubkey_b64 = "bWFub3Ita2V5";
    store.credential = Json{{"token", "t-1"}, {"scopes", Json::array({"read", "send"})}};
    store.approval_code = "123456";
    ASSERT_TRUE(save_device_store(client).has_value());
    EXPECT_EQ(test::permissions_of(data_dir / "device.json"), 0600u);
    EXPECT_EQ(unsealed_text(data_dir / "device.json"), serialize_store(store));

    // The first client is still alive here, so the test also expects that a running client does
    // not block another start on its folder.
    ManorClient restarted = must_ensure(data_dir);
    EXPECT_EQ(serialize_store(restarted.store()), serialize_store(store));
    // The manor fields and the credential have changed since this client started, but the id and
    // key have not, so the proof still holds.
    auto saved = load_saved_identity(client);
    ASSERT_TRUE(saved.has_value()) << saved.error().display();
    EXPECT_EQ(*saved, store.device_id);
}

// ---- the record's text --------------------------------------------------------------

TEST(SerializeStore, WritesTheNineMembersInOrderWithTheCredentialNested) {
    struct Case {
        const char* name;
        std::optional<Json> credential;
        std::string credential_text; // as it appears after `"credential": `
    };
    // Members inside the credential come out sorted by name: "b" stands before "token" and "a"
    // before "z", though they are given the other way round. The record's own nine members keep a
    // fixed order instead. Lines after the credential's first are indented two blanks more,
    // because it sits one level down.
    const Case cases[] = {
        {"no credential", std::nullopt, "null"},
        {"a string", Json("opaque"), "\"opaque\""},
        {"an empty object", Json::object(), "{}"},
        {"nested object and array",
         Json{{"token", "t"}, {"b", Json::array({1, Json{{"z", true}, {"a", nullptr}}, Json::array()})}},
         "{\n"
         "    \"b\": [\n"
         "      1,\n"
         "      {\n"
         "        \"a\": null,\n"
         "        \"z\": true\n"
         "      },\n"
         "      []\n"
         "    ],\n"
         "    \"token\": \"t\"\n"
         "  }"},
        {"a string holding a line feed", Json("a\nb"), "\"a\\nb\""},
    };
    for (const auto& c : cases) {
        Store store;
        store.device_id = "dev-0123456789abcdef";
        store.device_secret_b64 = "c2VlZA==";
        store.manor_url = "http://127.0.0.1:7433";
        // The quotes in the value check that plain string members are escaped too. Below,
        // pairing_id stays unset so that a null stands between members that have values.
        store.manor_id = "manor-\"1\"";
        store.manor_pubkey_b64 = "cHViL2tleT0=";
        if (c.credential) store.credential = *c.credential;
        store.approval_code = "123456";
        store.revoked = true;
        const std::string expected = fmt::format(R"({{
  "device_id": "dev-0123456789abcdef",
  "device_secret_b64": "c2VlZA==",
  "manor_url": "http://127.0.0.1:7433",
  "manor_id": "manor-\"1\"",
  "manor_pubkey_b64": "cHViL2tleT0=",
  "credential": {},
  "pairing_id": null,
  "approval_code": "123456",
  "revoked": true
}})",
                                                 c.credential_text);
        EXPECT_EQ(serialize_store(store), expected) << c.name;
        // The record read back is compared by writing it again, which covers all nine members at
        // once, including an absent credential that was written as null.
        auto reread = deserialize_store(serialize_store(store));
        ASSERT_TRUE(reread.has_value()) << c.name << ": " << reread.error();
        EXPECT_EQ(serialize_store(*reread), serialize_store(store)) << c.name;
    }
}

TEST(DeserializeStore, ReadsRecordsAndNamesWhatIsWrong) {
    const std::string minimal_text = "{\n"
                                     "  \"device_id\": \"dev-1\",\n"
                                     "  \"device_secret_b64\": \"AA==\",\n"
                                     "  \"manor_url\": null,\n"
                                     "  \"manor_id\": null,\n"
                                     "  \"manor_pubkey_b64\": null,\n"
                                     "  \"credential\": null,\n"
                                     "  \"pairing_id\": null,\n"
                                     "  \"approval_code\": null,\n"
                                     "  \"revoked\": false\n"
                                     "}";
    const std::string full_text = "{\n"
                                  "  \"device_id\": \"dev-1\",\n"
                                  "  \"device_secret_b64\": \"AA==\",\n"
                                  "  \"manor_url\": \"http://m\",\n"
                                  "  \"manor_id\": \"m-1\",\n"
                                  "  \"manor_pubkey_b64\": \"cGs=\",\n"
                                  "  \"credential\": {\n"
                                  "    \"k\": [\n"
                                  "      1\n"
                                  "    ]\n"
                                  "  },\n"
                                  "  \"pairing_id\": \"p-1\",\n"
                                  "  \"approval_code\": \"000111\",\n"
                                  "  \"revoked\": true\n"
                                  "}";
    // Holds two of the three required members and no braces, so a row can add "revoked" and
    // whatever else it tests, or leave "revoked" out.
    const std::string base = R"("device_id":"dev-1","device_secret_b64":"AA==")";
    struct Case {
        const char* name;
        std::string text;
        std::string loads_as;      // the record written back, when it loads; empty: refused
        std::string error_names{}; // what the error text must name, when it does
    };
    // The id, the secret and "revoked" are required; the other members may be null or absent. An
    // unknown member is accepted but gone when the record is written back. A repeated name is
    // refused even if unknown, or if its first value was null, so repeats cannot be found by
    // looking for a value already set. The secret "AA==" is a single byte and still loads: its
    // length is checked when a client starts, not here.
    const Case cases[] = {
        {"required members only", "{" + base + R"(,"revoked":false})", minimal_text},
        {"optional members null",
         "{" + base +
             R"(,"manor_url":null,"manor_id":null,"manor_pubkey_b64":null,"credential":null,"pairing_id":null,)"
             R"("approval_code":null,"revoked":false})",
         minimal_text},
        {"an extra member", "{" + base + R"(,"revoked":false,"later_feature":{"x":[1,2]}})", minimal_text},
        {"blanks after the object", "{" + base + R"(,"revoked":false})" + " \t\r\n", minimal_text},
        {"every member",
         R"({"revoked":true,"approval_code":"000111","pairing_id":"p-1","credential":{"k":[1]},)"
         R"("manor_pubkey_b64":"cGs=","manor_id":"m-1","manor_url":"http://m",)" +
             base + "}",
         full_text},
        {"its own written form", full_text, full_text},
        {"device_id missing", R"({"device_secret_b64":"AA==","revoked":false})", "", "device_id"},
        {"device_secret_b64 missing", R"({"device_id":"dev-1","revoked":false})", "", "device_secret_b64"},
        {"revoked missing", "{" + base + "}", "", "revoked"},
        {"device_id twice", "{" + base + R"(,"device_id":"dev-2","revoked":false})", "", "device_id"},
        {"manor_url twice", "{" + base + R"(,"manor_url":null,"manor_url":"x","revoked":false})", "",
         "manor_url"},
        {"an extra member twice", "{" + base + R"(,"later":1,"later":2,"revoked":false})", "", "later"},
        {"revoked as text", "{" + base + R"(,"revoked":"false"})", "", "revoked"},
        {"device_id a number", R"({"device_id":7,"device_secret_b64":"AA==","revoked":false})", "",
         "device_id"},
        {"manor_url a number", "{" + base + R"(,"manor_url":5,"revoked":false})", "", "manor_url"},
        {"approval_code a boolean", "{" + base + R"(,"approval_code":true,"revoked":false})", "",
         "approval_code"},
        {"an array", "[]", ""},
        {"text after the object", "{" + base + R"(,"revoked":false} x)", ""},
        {"two objects", "{" + base + R"(,"revoked":false}{})", ""},
        {"empty", "", ""},
    };
    for (const auto& c : cases) {
        auto store = deserialize_store(c.text);
        // An empty loads_as marks a row that must be refused. Rows without error_names ask only
        // that the error text is not empty.
        if (!c.loads_as.empty()) {
            ASSERT_TRUE(store.has_value()) << c.name << ": " << store.error();
            EXPECT_EQ(serialize_store(*store), c.loads_as) << c.name;
            continue;
        }
        ASSERT_FALSE(store.has_value()) << c.name;
        EXPECT_FALSE(store.error().empty()) << c.name;
        if (!c.error_names.empty()) {
            EXPECT_NE(store.error().find(c.error_names), std::string::npos)
                << c.name << ": \"" << store.error() << "\" should name " << c.error_names;
        }
    }
}

TEST(KeyFingerprint, GivesTheFirstSixteenDigitsOfSha256InFourGroups) {
    struct Case {
        const char* name;
        std::string text;
        std::string fingerprint;
    };
    // Sixteen hex digits are the first 8 of the digest's 32 bytes. For "abc" the digest begins
    // ba7816bf8f01cfea, which is shown as ba78-16bf-8f01-cfea.
    const Case cases[] = {
        {"abc", "abc", "ba78-16bf-8f01-cfea"},
        {"empty", "", "e3b0-c442-98fc-1c14"},
        {"pangram", "The quick brown fox jumps over the lazy dog", "d7a8-fbb3-07d7-8094"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(key_fingerprint(c.text), c.fingerprint) << c.name;
    // The text is fingerprinted, not the key it spells: a lenient decoder would read
    // both of these as the byte 0, yet they must not share a fingerprint.
    EXPECT_NE(key_fingerprint("AA=="), key_fingerprint("AB=="));
}

} // namespace
} // namespace selka

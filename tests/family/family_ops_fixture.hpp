#pragma once

// A family store on a temporary directory driven through apply_family_op with the
// family's clock in the test's hands, plus what the op tests need around it: a state
// planted directly through the store, the store file's bytes (so a refusal can be shown
// to leave them exactly as they were) and the stored generation.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "family/family_ops.hpp"
#include "family/family_state.hpp"
#include "family/family_store.hpp"
#include "platform/json_full.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace selka::test {

inline constexpr std::string_view kFamilyOpsOwner = "dev-0a1b2c3d4e5f6071";
// A fixed "now" for the tests' clock: 2026-03-01T12:00:00Z.
inline constexpr std::uint64_t kFamilyTestNow = 1'772'366'400;

class FamilyOpsTest : public ::testing::Test {
protected:
    std::filesystem::path root() const { return dir_.path() / "app"; }
    std::filesystem::path file() const { return root() / "family.json"; }

    FamilyOpOptions options() {
        FamilyOpOptions options;
        options.clock = [this] { return now_.load(); };
        options.lock_wait = std::chrono::milliseconds(200);
        return options;
    }

    FamilyResult<Json> apply(const Json& request) {
        return apply_family_op(root().string(), kFamilyOpsOwner, request, options());
    }

    // The answer of an op that must succeed.
    Json ok(const Json& request) {
        auto answer = apply(request);
        if (!answer) throw std::runtime_error(std::string(answer.error()) + " for " + request.dump());
        return std::move(*answer);
    }

    // The code of an op that must fail.
    std::string code(const Json& request) {
        auto answer = apply(request);
        return answer ? "ok" : std::string(answer.error());
    }

    Json state() { return ok(Json{{"op", "get"}}).at("data"); }
    std::uint64_t generation() { return state().at("generation").get<std::uint64_t>(); }

    // An op that changes the records, sent with the current generation.
    Json change(Json request) {
        request["expected_generation"] = generation();
        return ok(request);
    }
    std::string change_code(Json request) {
        request["expected_generation"] = generation();
        return code(request);
    }

    // Writes the state as the store would (its generation raised by one).
    void plant(const Json& state) {
        auto store = open_family_store(root().string(), std::chrono::milliseconds(200));
        if (!store) throw std::runtime_error(std::string(store.error()));
        auto saved = save_family_state(*store, kFamilyOpsOwner, state);
        if (!saved) throw std::runtime_error(std::string(saved.error()));
    }

    std::string stored_bytes() const {
        return std::filesystem::exists(file()) ? read_file(file()) : std::string("<no file>");
    }

    void set_now(std::uint64_t now) { now_.store(now); }

    TempDir dir_{"selka-family-ops"};
    std::atomic<std::uint64_t> now_{kFamilyTestNow};
};

} // namespace selka::test

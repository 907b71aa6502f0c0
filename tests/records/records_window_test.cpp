// The records commands from the page in the real window, through the real dispatcher,
// on the managed state the setup step registers: with SELKA_LOCAL_RECORDS_STORE naming a
// fixture archive the page gets the archive's answers from the shipped script laid
// beside the program; without one, the edition's own empty folder is unavailable.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "context/app_context.hpp"
#include "platform/json_full.hpp"
#include "records/records_archive.hpp"
#include "records_fixtures.hpp"
#include "shell/app_shell.hpp"
#include "shell/command_table.hpp"
#include "shell/setup.hpp"
#include "shell_fixture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace selka {
namespace {

using test::conversation_id_of;
using test::run_in_page;

// Each call's value, or {"rejected": what it was rejected with}.
constexpr std::string_view kCallAll = R"(
    const invoke = window.__SELKA_SHELL__.invoke;
    const settle = (p) => p.then((value) => ({ value }), (rejected) => ({ rejected }));
    return {
      catalog: await settle(invoke('selka_local_records_catalog', {})),
      list: await settle(invoke('selka_local_records_list', { limit: 1, after: null })),
      read: await settle(invoke('selka_local_records_read',
                                { conversationId: ')"
                                      "recc1-"
                                      "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"
                                      R"(', offset: 1, limit: 4 })),
    };)";

// A test sets or unsets kRecordsStoreEnvironment through user_ first and calls call_from_page()
// afterwards, because the managed state is prepared inside that call and a later change would not
// reach the store.
class RecordsWindow : public ::testing::Test {
protected:
    // Opens the main window on the setup step's managed state and runs every records
    // command from its page.
    Json call_from_page() {
        // EXPECT followed by a return, since gtest's ASSERT cannot leave a function that returns a
        // value. The caller then gets an empty Json and its own checks fail as well.
        EXPECT_TRUE(display_) << "window tests run under tests/support/with-display.sh";
        if (!display_) return Json();
        // Hands the display and bus saved from the real environment to the throwaway user. The
        // display is required, while a missing bus is passed on as null.
        user_.keep_display(display_->c_str(), bus_ ? bus_->c_str() : nullptr);
        AppContext context = build_app_context(embedded_asset_set());
        auto app = shell::Builder()
                       .invoke_handler(dispatch_invoke)
                       .build(test::for_test_window(shell_config_for(context)));
        EXPECT_TRUE(app) << app.error().message;
        std::filesystem::path data_dir = application_data_directory(context);
        // Has to come before the window opens: the page's commands take their store from this
        // state.
        auto prepared = prepare_managed_state(app->handle().state(), data_dir);
        EXPECT_TRUE(prepared) << prepared.error();
        EXPECT_TRUE(open_main_window(*app, context, data_dir));
        // Found by the label "main", the one the records commands accept.
        WebKitWebView* view = test::find_webview("main");
        EXPECT_NE(view, nullptr);
        // The script calls window.__SELKA_SHELL__, so it must not run before the page has its
        // document.
        if (view == nullptr || !test::wait_for_document(view)) return Json();
        auto answers = run_in_page(view, kCallAll);
        EXPECT_TRUE(answers) << answers.error();
        return answers ? *answers : Json();
    }

    // Copies the value, because the pointer from getenv need not survive later changes to the
    // environment. An unset variable gives nullopt, one set to nothing gives an empty string.
    static std::optional<std::string> from_environment(const char* name) {
        const char* value = std::getenv(name);
        return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
    }

    // Read before the throwaway user below points them elsewhere.
    std::optional<std::string> display_ = from_environment("DISPLAY");
    std::optional<std::string> bus_ = from_environment("DBUS_SESSION_BUS_ADDRESS");
    // Keep this declared after display_ and bus_: members are initialised in declaration order,
    // and those two must be read first.
    test::IsolatedUser user_{"selka-records-window"};
};

// The one script run makes all three calls. Each is settled on its own, so a rejected call leaves
// the other two answers in place.
TEST_F(RecordsWindow, ThePageReadsTheConfiguredArchive) {
    test::TempDir archive("selka-records-window-archive");
    test::write_records_archive(
        archive.path(),
        Json{{"snapshot_id", "snap-window"},
             {"captured_at_utc", "2026-04-01T09:30:00Z"},
             {"conversations", Json::array({Json{{"conversation_id", conversation_id_of('a')},
                                                 {"start_utc", "2026-03-30T08:00:00Z"},
                                                 {"text", "morning"}},
                                            Json{{"conversation_id", conversation_id_of('b')},
                                                 {"start_utc", "2026-03-31T08:00:00Z"},
                                                 {"privacy_scope", "OWNER_VISIBLE"},
                                                 {"text", "h\xC3\xA9llo \xF0\x9F\x98\x80"}}})}});
    user_.env().set(kRecordsStoreEnvironment, archive.path().string());

    Json answers = call_from_page();
    const Json& catalog = answers["catalog"]["value"];
    EXPECT_EQ(catalog["snapshot_id"], Json("snap-window"));
    EXPECT_EQ(catalog["captured_at_utc"], Json("2026-04-01T09:30:00Z"));
    // Fatal, because the lines below index the second conversation.
    ASSERT_EQ(catalog["conversations"].size(), 2U) << answers.dump();
    EXPECT_EQ(catalog["conversations"][1]["conversation_id"], Json(conversation_id_of('b')));
    EXPECT_EQ(catalog["conversations"][1]["privacy_scope"], Json("OWNER_VISIBLE"));

    const Json& page = answers["list"]["value"];
    // The script asks for limit 1, so of the two conversations only a is listed and its id becomes
    // the cursor for the next page.
    ASSERT_EQ(page["conversations"].size(), 1U) << answers.dump();
    EXPECT_EQ(page["conversations"][0]["conversation_id"], Json(conversation_id_of('a')));
    EXPECT_EQ(page["next_after"], Json(conversation_id_of('a')));

    // From "é" (2 bytes at offset 1): the 4 bytes up to the next character boundary.
    const Json& slice = answers["read"]["value"];
    // The limit counts bytes, not characters: h is byte 0, é bytes 1 and 2, the two l bytes 3 and
    // 4. Four bytes from offset 1 end at 5, already a character boundary, so the slice uses the
    // full limit and holds three characters.
    EXPECT_EQ(slice["text"], Json("\xC3\xA9ll")) << answers.dump();
    EXPECT_EQ(slice["offset"], Json(1));
    EXPECT_EQ(slice["end_offset"], Json(5));
    EXPECT_EQ(slice["next_offset"], Json(5));
    EXPECT_EQ(slice["source_pointer"]["conversation_id"], Json(conversation_id_of('b')));
}

// The list and read calls carry the same arguments that succeed in the test above, so the absent
// archive is the only reason left for their rejection.
TEST_F(RecordsWindow, WithoutAConfiguredArchiveThePageHearsItIsUnavailable) {
    // Keeps a value set in the environment of the test run from standing in for the edition's own
    // folder.
    user_.env().unset(kRecordsStoreEnvironment);
    Json answers = call_from_page();
    const Json unavailable = Json(std::string(kRecordsArchiveUnavailable));
    EXPECT_EQ(answers["catalog"]["rejected"], unavailable) << answers.dump();
    EXPECT_EQ(answers["list"]["rejected"], unavailable);
    EXPECT_EQ(answers["read"]["rejected"], unavailable);
}

} // namespace
} // namespace selka

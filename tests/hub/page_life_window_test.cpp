// The window outlives its page, in the real WebKitGTK window on the paired page: letters
// with accents, spaces and dead keys typed at the display server into the text fields
// never end the page's web process; and a page whose process ends anyway (killed here)
// comes back by itself where the owner was, with the composer's kept words and a line
// that says so, and a second end soon after gives the window's notice with its button.
#include <X11/keysym.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hub_page_fixture.hpp"
#include "platform/json_full.hpp"
#include "shell_fixture.hpp"

namespace selka {
namespace {

using nlohmann::json;

// The page's text fields inside `root` (a selector) that show: one-line fields that take
// words, and text areas.
std::string text_fields(std::string_view root) {
    return "[...document.querySelectorAll(" +
           json(std::string(root) + " input, " + std::string(root) + " textarea").dump() +
           ")].filter((f) => (f.localName === 'textarea' || ['text', 'email', 'url', 'search', "
           "'tel'].includes(f.type))"
           " && f.getClientRects().length > 0 && !f.disabled && !f.readOnly && !f.closest('[inert]'))";
}

// The engine's web process of this test's one window: a child of this process.
std::optional<pid_t> web_process() {
    const std::string parent = std::to_string(::getpid());
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        const auto open = line.find('(');
        const auto close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        const std::string name = line.substr(open + 1, close - open - 1);
        std::istringstream rest(line.substr(close + 2));
        std::string state;
        std::string ppid;
        rest >> state >> ppid;
        if (name.starts_with("WebKitWebProces") && ppid == parent && state != "Z")
            return static_cast<pid_t>(std::stoi(entry.path().filename().string()));
    }
    return std::nullopt;
}

// A widget of the window's own by its name, anywhere below `root`.
GtkWidget* named_widget(GtkWidget* root, std::string_view name) {
    if (name == gtk_widget_get_name(root)) return root;
    if (!GTK_IS_CONTAINER(root)) return nullptr;
    GtkWidget* found = nullptr;
    struct Search {
        std::string_view name;
        GtkWidget** found;
    } search{name, &found};
    gtk_container_forall(
        GTK_CONTAINER(root),
        [](GtkWidget* child, gpointer data) {
            auto* s = static_cast<Search*>(data);
            if (*s->found == nullptr) *s->found = named_widget(child, s->name);
        },
        &search);
    return found;
}

class PageLifeWindow : public test::HubPageWindow {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(HubPageWindow::SetUp());
        ASSERT_NO_FATAL_FAILURE(enter_paired_hub());
        g_signal_connect(view_, "web-process-terminated",
                         G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
                             *static_cast<int*>(data) += 1;
                         }),
                         &page_ends_);
    }

    void TearDown() override {
        if (view_ != nullptr) g_signal_handlers_disconnect_by_data(view_, &page_ends_);
        HubPageWindow::TearDown();
    }

    GtkWidget* window_widget(std::string_view name) {
        return named_widget(gtk_widget_get_toplevel(GTK_WIDGET(view_)), name);
    }

    bool shown(std::string_view name) {
        GtkWidget* widget = window_widget(name);
        return widget != nullptr && gtk_widget_get_visible(widget) != FALSE;
    }

    // The owner's words in the composer, kept.
    void type_into_composer(std::string_view words) {
        click("context-selka");
        page("document.getElementById('input').scrollIntoView({block: 'center'}); return true;");
        const json field = middle_of("#input");
        ASSERT_NO_FATAL_FAILURE(owner_click_at(field["x"].get<double>(), field["y"].get<double>()));
        ASSERT_EQ(page_when("return document.activeElement === document.getElementById('input');",
                            [](const json& f) { return f == true; }),
                  true);
        ASSERT_NO_FATAL_FAILURE(owner_type(words));
        json kept;
        test::pump_until([&] {
            kept = invoke("composer_text");
            return kept.value("text", json()) == words;
        });
        ASSERT_EQ(kept.value("text", json()), words) << kept;
    }

    // Ends the page's web process as a crash or the memory limit would.
    void end_page() {
        const auto pid = web_process();
        ASSERT_TRUE(pid.has_value()) << "no web process";
        page("window.beforeTheEnd = true; return true;");
        const int ends = page_ends_;
        ASSERT_EQ(::kill(*pid, SIGKILL), 0);
        ASSERT_TRUE(test::pump_until([&] { return page_ends_ > ends; })) << "the engine did not see the end";
    }

    // The page once it runs again in a fresh document: where it is and what the composer
    // holds, once it shows the conversation (the last answer when it never does).
    json page_again() {
        json place;
        test::pump_until([&] {
            auto fresh = test::run_in_page(
                view_,
                "return window.beforeTheEnd ? null : {context: document.body.getAttribute('data-context'),"
                " composer: document.getElementById('input').value};",
                std::chrono::seconds(2));
            place = fresh ? *fresh : json();
            return place.is_object() && place["composer"] != "" && place["context"] == "selka";
        });
        return place;
    }

    // Types the three ways into every text field that shows below `root` (its folds
    // opened): each field holds what was typed. The number of fields typed into.
    int type_into_every_field(std::string_view root) {
        struct Typing {
            const char* name;
            std::vector<unsigned long> keys;
            const char* text;
        };
        const std::vector<Typing> typings = {
            {"café x", {XK_c, XK_a, XK_f, XK_eacute, XK_space, XK_x}, "café x"},
            {"ü and a space", {XK_udiaeresis, XK_space}, "ü "},
            {"a dead accent", {XK_dead_acute, XK_e}, "é"},
        };
        page("document.querySelectorAll(" + json(std::string(root) + " details").dump() +
             ").forEach((d) => { d.open = true; }); return true;");
        const std::string fields = text_fields(root);
        const json count =
            page_when("return " + fields + ".length;", [](const json& n) { return n.is_number(); });
        if (!count.is_number()) return 0;
        for (int index = 0; index < count.get<int>(); ++index) {
            const std::string field = "(" + fields + ")[" + std::to_string(index) + "]";
            const json label =
                page("const f = " + field + "; return (f.labels[0] || f).textContent + ' ' + f.type;");
            SCOPED_TRACE(label.dump());
            for (const Typing& typing : typings) {
                SCOPED_TRACE(typing.name);
                EXPECT_EQ(
                    page("const f = " + field +
                         "; f.value = ''; f.scrollIntoView({block: 'center'}); f.focus(); window.keysUp = 0;"
                         " return document.activeElement === f;"),
                    true);
                EXPECT_TRUE(owner_input().press_symbols(typing.keys));
                owner_input().sync();
                // Every key has come up in the page; an email field gives its value
                // without the spaces around it.
                const json held = page_when(
                    "const f = " + field + "; return window.keysUp >= " + std::to_string(typing.keys.size()) +
                        " ? (f.type === 'email' ? f.value.trim() : f.value) : null;",
                    [](const json& v) { return v.is_string(); });
                EXPECT_EQ(page_ends_, 0) << "the page's process ended";
                if (page_ends_ != 0) return index;
                const std::string words = typing.text;
                EXPECT_EQ(held, page("return " + field + ".type;") == "email"
                                    ? words.substr(0, words.find_last_not_of(' ') + 1)
                                    : words);
            }
        }
        return count.get<int>();
    }

    int page_ends_ = 0;
};

// "café x", "ü " and a dead accent followed by "e", in every text field of the ledger's
// tabs (their folds opened): each field holds what was typed, and the page's process
// never ends.
TEST_F(PageLifeWindow, AccentedLettersSpacesAndDeadKeysNeverEndThePage) {
    page("window.keysUp = 0; window.addEventListener('keyup', (e) => { if (e.isTrusted) window.keysUp += 1; "
         "}, true);"
         " return true;");
    page("document.querySelector('[data-selka-destination=\"life\"]').click(); return true;");
    ASSERT_EQ(
        page_when("const host = document.getElementById('selka-family-ledger'); return Boolean(host &&"
                  " host.querySelector('form[data-form=\"account\"]') && host.getAttribute('aria-busy') "
                  "=== 'false');",
                  [](const json& m) { return m == true; }),
        true);
    const json tabs = page("return [...document.querySelectorAll('#selka-family-ledger [data-tab]')]"
                           ".map((t) => t.dataset.tab);");
    ASSERT_TRUE(tabs.is_array() && !tabs.empty()) << tabs;
    int ledger_fields = 0;
    for (const auto& tab : tabs) {
        SCOPED_TRACE(tab.dump());
        page("document.querySelector('#selka-family-ledger [data-tab=' + JSON.stringify(" + tab.dump() +
             ") + ']').click(); return true;");
        ledger_fields += type_into_every_field("#selka-family-ledger");
        ASSERT_FALSE(HasFatalFailure());
    }
    EXPECT_GE(ledger_fields, 8) << "the ledger's text fields were not all found";
    EXPECT_EQ(page_ends_, 0);
}

// The page's process is killed: the window loads the page again by itself, on the
// conversation the owner was in, with the composer's kept words, and says so in one
// line. Killed again within the minute, the page is not started again by itself: the
// window's notice says so, and its button starts it again.
TEST_F(PageLifeWindow, APageThatEndsComesBackWhereItWasAndASecondEndGivesTheNotice) {
    ASSERT_NO_FATAL_FAILURE(type_into_composer("Half a thought"));
    ASSERT_FALSE(shown("page-restarted-line"));

    ASSERT_NO_FATAL_FAILURE(end_page());
    const json back = page_again();
    EXPECT_EQ(back, (json{{"context", "selka"}, {"composer", "Half a thought"}})) << back;
    EXPECT_TRUE(shown("page-restarted-line")) << "no line said the page was started again";
    EXPECT_FALSE(shown("page-stopped-notice"));

    ASSERT_NO_FATAL_FAILURE(end_page());
    ASSERT_TRUE(test::pump_until([&] { return shown("page-stopped-notice"); })) << "no notice";
    EXPECT_FALSE(shown("page-restarted-line"));
    EXPECT_FALSE(gtk_widget_get_sensitive(GTK_WIDGET(view_))) << "the dead page still takes the keys";
    // Not started by itself meanwhile.
    test::pump_pending();
    EXPECT_FALSE(web_process().has_value());

    GtkWidget* notice = window_widget("page-stopped-notice");
    GtkWidget* start_again = nullptr;
    GList* children = gtk_container_get_children(GTK_CONTAINER(notice));
    for (GList* child = children; child != nullptr; child = child->next)
        if (GTK_IS_BUTTON(child->data)) start_again = GTK_WIDGET(child->data);
    g_list_free(children);
    ASSERT_NE(start_again, nullptr);
    EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(start_again)), "Start the page again");
    gtk_button_clicked(GTK_BUTTON(start_again));
    const json again = page_again();
    EXPECT_EQ(again, (json{{"context", "selka"}, {"composer", "Half a thought"}})) << again;
    EXPECT_FALSE(shown("page-stopped-notice"));
    EXPECT_TRUE(gtk_widget_get_sensitive(GTK_WIDGET(view_)));
}

} // namespace
} // namespace selka

#include "context/app_context.hpp"

#include <array>
#include <stdexcept>
#include <utility>

namespace selka {
namespace {

constexpr std::string_view kProductName = "Ormin.Selka Sprig";
constexpr std::string_view kVersionText = SELKA_VERSION;

// A release version "major.minor.patch" without pre-release or build parts. Evaluated
// at compile time below, so a malformed version text fails the build, not the start.
constexpr SemanticVersion parse_release_version(std::string_view text) {
    std::array<std::uint64_t, 3> parts{};
    std::size_t part = 0;
    bool digits = false;
    for (char c : text) {
        if (c == '.') {
            if (!digits || ++part == parts.size()) throw std::invalid_argument("malformed version");
            digits = false;
        } else if (c >= '0' && c <= '9') {
            if (digits && parts[part] == 0) throw std::invalid_argument("leading zero in version");
            parts[part] = parts[part] * 10 + static_cast<std::uint64_t>(c - '0');
            digits = true;
        } else {
            throw std::invalid_argument("malformed version");
        }
    }
    if (!digits || part != parts.size() - 1) throw std::invalid_argument("malformed version");
    return {parts[0], parts[1], parts[2]};
}

constexpr SemanticVersion kVersion = parse_release_version(kVersionText);

struct Directive {
    std::string_view name;
    std::string_view sources;
};

// In this order. connect-src admits the command bridge and nothing else, so a page
// cannot reach any other origin.
constexpr std::array<Directive, 7> kPolicy{{
    {"default-src", "'self'"},
    {"script-src", "'self'"},
    {"style-src", "'self' 'unsafe-inline'"},
    {"img-src", "'self' data:"},
    {"font-src", "'self'"},
    {"connect-src", "ipc: ipc://localhost"},
    {"media-src", "'self' blob:"},
}};

std::string content_security_policy() {
    std::string policy;
    for (const Directive& directive : kPolicy) {
        if (!policy.empty()) policy += "; ";
        policy.append(directive.name).append(" ").append(directive.sources);
    }
    return policy;
}

WindowConfig main_window() {
    WindowConfig window;
    window.label = "main";
    window.created_at_start = false;
    window.page = "index.html";
    window.title = "Selka \u00b7 Sprig";
    window.size = {1200, 680};
    window.min_size = {960, 640};
    window.background = {7, 11, 22, 255};
    window.data_directory = "sprig";
    window.origin = kAppOrigin;
    return window;
}

AppConfig app_config() {
    AppConfig config;
    config.identity = {kProductName, "ormin-selka-sprig", kVersionText, "org.ormin.selka.sprig"};
    config.windows.push_back(main_window());
    config.security.csp = content_security_policy();
    config.ui_source = "ui";
    config.packaging.icon_file = "icons/icon.ico";
    return config;
}

// The shell's default permission sets of its nine built-in command groups, for the
// main window's local pages. Of them the page uses only the event group.
Capability main_capability() {
    return Capability{
        "main-window",
        {"main"},
        true,
        {"path:default", "event:default", "window:default", "webview:default", "app:default", "image:default",
         "resources:default", "menu:default", "tray:default"},
    };
}

} // namespace

AppContext build_app_context(AssetSet assets) {
    AppConfig config = app_config();
    PackageInfo package{kProductName, kVersion, "",
                        "ORMIN.SELKA Desktop \u2014 the owner's doorway into the Manor", "ormin-selka"};
    std::vector<Capability> capabilities{main_capability()};
    return AppContext{std::move(config),       package,           draw_default_icon(), assets,
                      std::move(capabilities), shell_script_api()};
}

} // namespace selka

#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "context/asset_table.hpp"

namespace selka {

// The application's whole configuration. Nothing is read from a file, the
// environment or the disk: every value is compiled in, assembled once per run on the
// context thread, and read-only afterwards.

// The origin the shell serves the embedded pages from, and the one its command bridge
// answers on.
inline constexpr std::string_view kAppOrigin = "selka://localhost";
inline constexpr std::string_view kIpcOrigin = "ipc://localhost";

struct SemanticVersion {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
};

struct Identity {
    std::string_view product_name;
    std::string_view executable_name;
    std::string_view version;
    std::string_view identifier; // names the application data directory
};

struct PackageInfo {
    std::string_view name;
    SemanticVersion version;
    std::string_view authors;
    std::string_view description;
    std::string_view package_name;
};

struct LogicalSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

struct Rgba {
    std::uint8_t r = 0;
    std::uint8_t g = 0;
    std::uint8_t b = 0;
    std::uint8_t a = 0;
};

// The one window. The shell does not open it by itself: the setup step creates it
// from this record, replacing the data directory with the application data directory.
struct WindowConfig {
    std::string_view label;
    bool created_at_start = false;
    std::string_view page; // a key of the asset set, without its leading "/"
    std::string_view title;
    LogicalSize size;
    LogicalSize min_size;
    bool has_max_size = false;
    bool centered = true;
    Rgba background; // painted before the page has loaded
    std::string_view data_directory;
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool decorations = true;
    bool shadow = true;
    bool visible = true;
    bool focus = true;
    bool focusable = true;
    bool fullscreen = false;
    bool maximized = false;
    bool transparent = false;
    bool always_on_top = false;
    bool always_on_bottom = false;
    bool visible_on_all_workspaces = false;
    bool skip_taskbar = false;
    bool content_protected = false;
    bool file_drop = true;
    bool zoom_hotkeys = false;
    bool browser_extensions = false;
    bool incognito = false;
    std::string_view origin; // the shell's own scheme, never an https form
    bool javascript = true;
};

struct SecurityConfig {
    std::string csp; // applied to every served page, extended by the script hashes
    bool csp_hash_extension = true;
    bool freeze_prototype = false;
    bool disk_file_protocol = false; // pages see only the embedded assets
    bool isolation_frame = false;
    bool extra_response_headers = false;
};

enum class WebviewInstall { Skip };

struct PackagingConfig {
    std::string_view icon_file;
    WebviewInstall webview_install = WebviewInstall::Skip;
    bool fixed_runtime_folder = false; // so no runtime-folder variable is ever set
    bool allow_downgrades = true;
};

struct AppConfig {
    Identity identity;
    std::vector<WindowConfig> windows;
    SecurityConfig security;
    std::string_view ui_source; // the folder the asset set is built from
    PackagingConfig packaging;
    bool global_script_api = true;
};

// What the pages of a window may call of the shell's own built-in command groups. The
// application's commands are not governed by it: each checks the caller's label.
struct Capability {
    std::string_view identifier;
    std::vector<std::string_view> windows; // label patterns
    bool local_content_only = true;        // no remote origin reaches the command bridge
    std::vector<std::string_view> permission_sets;
};

inline constexpr std::uint32_t kIconSide = 32;
inline constexpr std::size_t kIconBytes = std::size_t{kIconSide} * kIconSide * 4;

struct Icon {
    std::uint32_t width = kIconSide;
    std::uint32_t height = kIconSide;
    std::array<std::uint8_t, kIconBytes> rgba{}; // 8-bit RGBA, rows top to bottom
};

struct AppContext {
    AppConfig config;
    PackageInfo package;
    Icon default_icon;
    AssetSet assets;
    std::vector<Capability> capabilities;
    std::string_view script_api; // injected before any page script
};

// Assembles the context around the asset set that the caller hands in. Reads nothing
// from outside the program.
AppContext build_app_context(AssetSet assets);

// The insignia of four diamonds on the dark navy square, as the default window icon.
Icon draw_default_icon();

// The script that publishes the shell's API as window.__SELKA_SHELL__.
std::string_view shell_script_api();

} // namespace selka

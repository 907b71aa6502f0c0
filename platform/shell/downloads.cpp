#include <glib/gstdio.h>

#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "platform/json_full.hpp"
#include "platform/safe_file_name.hpp"
#include "platform/shell/app_core.hpp"
#include "platform/shell/download_store.hpp"
#include "platform/shell/navigation_guard.hpp"
#include "platform/shell/script_api_events.hpp"

namespace selka::shell::detail {
namespace {

constexpr int kPrivateDirectoryMode = 0700;
constexpr const char* kRecordKey = "selka-download";
// A folder of the download directory itself, so that the finished file only has to be
// renamed into place; owner-only, so nobody sees the file while the engine writes it.
constexpr std::string_view kStagingTemplate = ".selka-download-XXXXXX";
constexpr std::string_view kStagedFileName = "download";

// One download the page asked for, from its start to its end.
struct DownloadRecord {
    std::weak_ptr<AppCore> core;
    std::string window_label;
    std::string name;                // the checked file name
    std::filesystem::path directory; // the owner's download directory
    std::filesystem::path staging;   // empty until a destination was chosen
    bool failed = false;
};

void release_record(gpointer data) {
    std::unique_ptr<DownloadRecord> owned(static_cast<DownloadRecord*>(data));
}

std::filesystem::path download_directory() {
    return owner_download_directory(g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD), g_get_home_dir());
}

gboolean decide_destination(WebKitDownload* download, gchar* suggested, gpointer data) {
    auto* record = static_cast<DownloadRecord*>(data);
    // The engine's suggestion comes from the page's own anchor: it is checked again here
    // as any name the application writes.
    if (suggested == nullptr || !is_safe_file_name(suggested)) {
        webkit_download_cancel(download);
        return TRUE;
    }
    record->name = suggested;
    record->directory = download_directory();
    if (g_mkdir_with_parents(record->directory.c_str(), kPrivateDirectoryMode) != 0) {
        webkit_download_cancel(download);
        return TRUE;
    }
    std::string staging = (record->directory / kStagingTemplate).string();
    if (g_mkdtemp_full(staging.data(), kPrivateDirectoryMode) == nullptr) {
        webkit_download_cancel(download);
        return TRUE;
    }
    record->staging = staging;
    GRefPtr<gchar, g_free> uri(
        g_filename_to_uri((record->staging / kStagedFileName).c_str(), nullptr, nullptr));
    if (!uri) {
        webkit_download_cancel(download);
        return TRUE;
    }
    webkit_download_set_destination(download, uri.get());
    return TRUE;
}

void download_failed(WebKitDownload*, GError*, gpointer data) {
    static_cast<DownloadRecord*>(data)->failed = true;
}

void tell_page(const DownloadRecord& record, const std::string& saved) {
    auto core = record.core.lock();
    if (!core) return;
    Json payload = Json::object();
    payload["name"] = saved;
    core->emit_to_window(record.window_label, kDownloadSavedEvent, payload);
}

void download_finished(WebKitDownload*, gpointer data) {
    auto* record = static_cast<DownloadRecord*>(data);
    if (record->staging.empty()) return;
    if (!record->failed) {
        auto placed = place_download(record->staging / kStagedFileName, record->directory, record->name);
        if (placed) tell_page(*record, *placed);
    }
    // Whatever the engine or a failed move left behind goes with the private folder.
    std::error_code ignored;
    std::filesystem::remove_all(record->staging, ignored);
    record->staging.clear();
}

} // namespace

void start_download(WebKitWebContext*, WebKitDownload* download, gpointer data) {
    auto* core = static_cast<AppCore*>(data);
    WebKitWebView* view = webkit_download_get_web_view(download);
    WindowRecord* window = view != nullptr ? core->find_window(view) : nullptr;
    const char* uri = webkit_uri_request_get_uri(webkit_download_get_request(download));
    // Only a file the download window's own page made is saved; anything else the
    // engine would write wherever it chose.
    bool allowed = window != nullptr && !core->config.download_window.empty() &&
                   window->label == core->config.download_window && uri != nullptr &&
                   is_app_blob_uri(uri, core->origins.app);
    if (!allowed) {
        webkit_download_cancel(download);
        return;
    }
    auto record = std::make_unique<DownloadRecord>();
    record->core = core->weak_from_this();
    record->window_label = window->label;
    DownloadRecord* raw = record.get();
    g_object_set_data_full(G_OBJECT(download), kRecordKey, record.release(), release_record);
    webkit_download_set_allow_overwrite(download, FALSE);
    g_signal_connect(download, "decide-destination", G_CALLBACK(decide_destination), raw);
    g_signal_connect(download, "failed", G_CALLBACK(download_failed), raw);
    g_signal_connect(download, "finished", G_CALLBACK(download_finished), raw);
}

} // namespace selka::shell::detail

/*
 * Checks that the media type follows the extension of the last path segment, in either case, with
 * application/octet-stream where there is no known extension.
 */
#include "platform/media_type.hpp"

#include <gtest/gtest.h>

namespace selka {
namespace {

TEST(MediaType, FollowsTheExtensionOfTheFileName) {
    struct Case {
        const char* path;
        const char* media_type;
    };
    // The last rows hold the edges: /README.HTML matches without regard to case, /dir.js/file has
    // its dot in a directory name, /.hidden starts with its dot, /trailing-dot. has nothing after
    // it, and in /archive.tar.gz the final part, gz, isn't known.
    const Case cases[] = {
        {"/index.html", "text/html; charset=utf-8"},
        {"/locales/selka-locale-en.js", "text/javascript; charset=utf-8"},
        {"/realm-v1/realm-core.mjs", "text/javascript; charset=utf-8"},
        {"/ormin-brand/brand-v3.css", "text/css; charset=utf-8"},
        {"/modules/registry.json", "application/json"},
        {"/site.webmanifest", "application/manifest+json"},
        {"/assets/insignia.svg", "image/svg+xml"},
        {"/ormin-brand/icon-192.png", "image/png"},
        {"/ormin-brand/favicon.ico", "image/x-icon"},
        {"/assets/WorkSans-Bold.ttf", "font/ttf"},
        {"/assets/vellumark-thin-wordmark.woff2", "font/woff2"},
        {"/modules/selka.weather/service/selka-weather-service.exe",
         "application/vnd.microsoft.portable-executable"},
        {"/README.HTML", "text/html; charset=utf-8"},
        {"/no-extension", "application/octet-stream"},
        {"/.hidden", "application/octet-stream"},
        {"/dir.js/file", "application/octet-stream"},
        {"/archive.tar.gz", "application/octet-stream"},
        {"/trailing-dot.", "application/octet-stream"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(media_type_for_path(c.path), c.media_type) << c.path;
}

} // namespace
} // namespace selka

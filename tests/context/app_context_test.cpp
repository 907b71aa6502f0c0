/*
 * Checks the application context built from the embedded assets: its security policy, identity,
 * single window, single capability and default icon. The tests read it through one shared
 * accessor, which builds it at the first call and hands out a const reference, so they can run in
 * any order. Expected values are literals, so a change to the configuration has to be repeated
 * here. The window test also ties the configuration to the asset table by looking up the page the
 * window opens.
 */
#include "context/app_context.hpp"

#include <gtest/gtest.h>

namespace selka {
namespace {

// The function-local static is built once per test process and lives until it ends, so the
// references tests take into it, such as identity or window, stay valid.
const AppContext& context() {
    static const AppContext built = build_app_context(embedded_asset_set());
    return built;
}

TEST(AppContext, PolicyHasTheSevenDirectivesInOrder) {
    EXPECT_EQ(
        context().config.security.csp,
        "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
        "font-src 'self'; connect-src ipc: ipc://localhost; media-src 'self' blob:");
    EXPECT_TRUE(context().config.security.csp_hash_extension);
    EXPECT_FALSE(context().config.security.disk_file_protocol);
}

TEST(AppContext, IdentifiesTheSprigEdition) {
    const Identity& identity = context().config.identity;
    EXPECT_EQ(identity.product_name, "Ormin.Selka Sprig");
    EXPECT_EQ(identity.executable_name, "ormin-selka-sprig");
    // The version stands in the context twice, as text here and as numbers in the package record
    // below, so a version bump touches both.
    EXPECT_EQ(identity.version, "0.1.6");
    EXPECT_EQ(identity.identifier, "org.ormin.selka.sprig");

    const PackageInfo& package = context().package;
    EXPECT_EQ(package.name, "Ormin.Selka Sprig");
    EXPECT_EQ(package.version.major, 0u);
    EXPECT_EQ(package.version.minor, 1u);
    EXPECT_EQ(package.version.patch, 6u);
    EXPECT_EQ(package.authors, "");
    EXPECT_EQ(package.description, "ORMIN.SELKA Desktop \u2014 the owner's doorway into the Manor");
    EXPECT_EQ(package.package_name, "ormin-selka");
}

TEST(AppContext, DeclaresOnlyTheMainWindowForTheSetupStepToOpen) {
    // Asserted rather than expected, because front() on an empty list is undefined.
    ASSERT_EQ(context().config.windows.size(), 1u);
    const WindowConfig& window = context().config.windows.front();
    EXPECT_EQ(window.label, "main");
    EXPECT_FALSE(window.created_at_start);
    // The page has no leading slash but table keys do, so the lookup at the end of this test puts
    // one in front.
    EXPECT_EQ(window.page, "index.html");
    EXPECT_EQ(window.title, "Selka \u00b7 Sprig");
    EXPECT_EQ(window.size.width, 1200u);
    EXPECT_EQ(window.size.height, 680u);
    EXPECT_EQ(window.min_size.width, 960u);
    EXPECT_EQ(window.min_size.height, 640u);
    EXPECT_FALSE(window.has_max_size);
    EXPECT_TRUE(window.centered);
    EXPECT_EQ(window.background.r, 7);
    EXPECT_EQ(window.background.g, 11);
    EXPECT_EQ(window.background.b, 22);
    EXPECT_EQ(window.background.a, 255);
    EXPECT_EQ(window.data_directory, "sprig");
    EXPECT_EQ(window.origin, "selka://localhost");
    // The page the window opens is in the embedded table.
    EXPECT_TRUE(context().assets.get("/" + std::string(window.page)));
}

TEST(AppContext, TheOneCapabilityIsForTheMainWindowsLocalPages) {
    ASSERT_EQ(context().capabilities.size(), 1u);
    const Capability& capability = context().capabilities.front();
    EXPECT_EQ(capability.windows, std::vector<std::string_view>{"main"});
    EXPECT_TRUE(capability.local_content_only);
    EXPECT_EQ(capability.permission_sets.size(), 9u);
}

TEST(DefaultIcon, DrawsTheFourDiamondsOnNavy) {
    const Icon& icon = context().default_icon;
    ASSERT_EQ(icon.width, 32u);
    ASSERT_EQ(icon.height, 32u);
    // 32 x 32 pixels of 4 bytes make 4096; the assertion guards the unchecked indexing in pixel
    // below.
    ASSERT_EQ(icon.rgba.size(), 4096u);
    auto pixel = [&](std::uint32_t x, std::uint32_t y) {
        // Pixels lie row by row, so (15, 9) starts at byte (9 * 32 + 15) * 4 = 1212.
        std::size_t at = (std::size_t{y} * 32 + x) * 4;
        return std::array<int, 4>{icon.rgba[at], icon.rgba[at + 1], icon.rgba[at + 2], icon.rgba[at + 3]};
    };
    struct Case {
        const char* where;
        std::uint32_t x;
        std::uint32_t y;
        std::array<int, 4> rgba;
    };
    // Pixel centres of the diamonds' centres: (50, 31) in the 100-box is pixel (15.5, 9.4).
    const Case cases[] = {
        {"top-left corner", 0, 0, {7, 17, 31, 255}},
        {"bottom-right corner", 31, 31, {7, 17, 31, 255}},
        {"centre, between the diamonds", 15, 15, {7, 17, 31, 255}},
        {"top diamond", 15, 9, {255, 255, 255, 255}},
        {"left diamond", 9, 15, {0, 166, 166, 255}},
        {"right diamond", 21, 15, {255, 118, 0, 255}},
        {"bottom diamond", 15, 21, {245, 12, 3, 255}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pixel(c.x, c.y), c.rgba) << c.where;
    // Alpha is the fourth byte of a pixel, so the walk visits 3, 7 and so on up to 4095.
    for (std::size_t at = 3; at < icon.rgba.size(); at += 4)
        ASSERT_EQ(icon.rgba[at], 255) << "every pixel is opaque";
}

} // namespace
} // namespace selka

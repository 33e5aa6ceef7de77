/*
 * Checks that generate_context builds the application's fixed settings: identity, package, build
 * paths, icons, updater and deep-link plugins, the single main window, the content policy and the
 * permission check. It also checks which texts parse_semver and parse_http_url accept. Each
 * context test passes a fresh OneScriptAssets, whose one page hash for "/index.html" must reach
 * the policy. The context keeps that store, so its content type answers come back through
 * ctx.assets. The framework-default window fields are compared with a default-built WindowConfig
 * rather than with fixed values.
 */
#include "config/context.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "config/default_icon.hpp"

namespace dedu {
namespace {

// Loads no asset, reports one script hash for "/index.html" and none for any other path, and types
// every path as text/html.
class OneScriptAssets final : public AssetStore {
public:
    std::optional<std::string> load_asset(std::string_view) const override { return std::nullopt; }
    std::vector<std::string> hashes_for_page(std::string_view path) const override {
        if (path == "/index.html") return {"'sha256-AbC+/0='"};
        return {};
    }
    std::string content_type_for(std::string_view) const override { return "text/html"; }
};

TEST(GenerateContext, IdentityPackageAndPlugins) {
    const AppContext ctx = generate_context(std::make_unique<OneScriptAssets>());
    EXPECT_EQ(ctx.identity.product_name, "dedu");
    EXPECT_EQ(ctx.identity.program_name, "ve-reraraded");
    EXPECT_EQ(ctx.identity.version, "1.1.0");
    EXPECT_EQ(ctx.identity.identifier, "com.vexo.ve-reraraded");

    EXPECT_EQ(ctx.package.name, "dedu");
    // The package version is compared with the identity's, not with a literal, so the two must
    // stay equal.
    EXPECT_EQ(ctx.package.version, ctx.identity.version);
    EXPECT_EQ(ctx.package.authors, "vexo");
    EXPECT_EQ(ctx.package.description, "dedu —— 禾森CRM Windows 桌面本地zu");
    EXPECT_EQ(ctx.package.package_name, "ve-reraraded");

    EXPECT_EQ(ctx.build.dev_url, "http://localhost:5173/");
    EXPECT_EQ(ctx.build.frontend_dist, "../ui/dist");
    EXPECT_EQ(ctx.bundle_icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                          "icons/128x128@2x.png", "icons/icon.ico"}));

    EXPECT_EQ(ctx.plugins.deep_link_schemes, std::vector<std::string>{"qvhelper"});
    EXPECT_TRUE(ctx.plugins.updater.active);
    EXPECT_FALSE(ctx.plugins.updater.dialog);
    ASSERT_EQ(ctx.plugins.updater.endpoints.size(), 1u);
    // Only the endpoint's scheme and suffix are fixed, so its host and path can change without
    // breaking this test.
    EXPECT_TRUE(ctx.plugins.updater.endpoints[0].starts_with("https://"));
    EXPECT_TRUE(ctx.plugins.updater.endpoints[0].ends_with("/latest.json"));
    EXPECT_EQ(ctx.plugins.updater.windows_install_mode, "passive");
    EXPECT_EQ(ctx.plugins.updater.ca_file, "") << "the program trusts the system's authorities";

    // Asserted first so the dereferences below never touch a null pointer.
    ASSERT_TRUE(ctx.assets);
    EXPECT_EQ(ctx.assets->content_type_for("/index.html"), "text/html");
    ASSERT_TRUE(ctx.default_window_icon);
    EXPECT_EQ(ctx.default_window_icon->width, 16u);
    EXPECT_EQ(ctx.default_window_icon->height, 16u);
    // The 16×16 icon's RGBA bytes must equal the embedded default table byte for byte.
    EXPECT_TRUE(std::equal(ctx.default_window_icon->rgba.begin(), ctx.default_window_icon->rgba.end(),
                           DEFAULT_WINDOW_ICON_RGBA.begin(), DEFAULT_WINDOW_ICON_RGBA.end()));
}

TEST(GenerateContext, OneHiddenCentredMainWindow) {
    const AppContext ctx = generate_context(std::make_unique<OneScriptAssets>());
    ASSERT_EQ(ctx.windows.size(), 1u);
    const WindowConfig& w = ctx.windows[0];
    EXPECT_EQ(w.label, "main");
    EXPECT_EQ(w.url, "index.html");
    EXPECT_EQ(w.title, "dedu · 设置");
    EXPECT_EQ(w.width, 720);
    EXPECT_EQ(w.height, 560);
    EXPECT_EQ(w.min_width, 480);
    EXPECT_EQ(w.min_height, 420);
    EXPECT_TRUE(w.center);
    EXPECT_FALSE(w.visible);
    // The rest keeps the framework's defaults.
    const WindowConfig defaults;
    EXPECT_EQ(w.resizable, defaults.resizable);
    EXPECT_EQ(w.maximizable, defaults.maximizable);
    EXPECT_EQ(w.minimizable, defaults.minimizable);
    EXPECT_EQ(w.closable, defaults.closable);
    EXPECT_EQ(w.decorations, defaults.decorations);
    EXPECT_EQ(w.focus, defaults.focus);
}

// The whole policy text is fixed: the 'sha256-AbC+/0=' that OneScriptAssets gives for
// "/index.html" must follow 'self' in script-src. That shows the policy is built from the main
// window's page hashes.
TEST(GenerateContext, PolicyWithThePageScriptHash) {
    const AppContext ctx = generate_context(std::make_unique<OneScriptAssets>());
    EXPECT_EQ(ctx.csp, "default-src 'self'; connect-src 'self' dedu: http://dedu.localhost; img-src 'self' data:; "
                       "style-src 'self' 'unsafe-inline'; script-src 'self' 'sha256-AbC+/0='");
}

// The check takes a command, a window label and a flag, and returns nullopt to allow. A known
// command with the flag true is allowed. The same command with the flag false is refused, and so
// is an unknown command even with the flag true.
TEST(GenerateContext, ThePermissionCheckLetsOwnContentRunAppCommandsOnly) {
    const AppContext ctx = generate_context(std::make_unique<OneScriptAssets>());
    ASSERT_TRUE(ctx.permissions);
    EXPECT_EQ(ctx.permissions("get_app_status", "main", true), std::nullopt);
    EXPECT_NE(ctx.permissions("get_app_status", "main", false), std::nullopt);
    EXPECT_NE(ctx.permissions("no-such-group|no_such_command", "main", true), std::nullopt);
}

// Accepts only MAJOR.MINOR.PATCH with optional pre-release and build parts. It refuses leading
// zeros in a number ("01.1.0", and a numeric pre-release such as "-01"), an empty pre-release, a
// missing or extra part, a "v" prefix and empty text.
TEST(ParseSemver, NormalVersionsOnly) {
    struct Row {
        const char* text;
        bool ok;
    } rows[] = {
        {"1.1.0", true},         {"0.0.0", true},        {"10.20.30", true}, {"1.0.0-alpha.1", true},
        {"1.0.0+build.5", true}, {"1.0.0-rc.1+b", true}, {"1.1", false},     {"1.1.0.0", false},
        {"01.1.0", false},       {"1.1.x", false},       {"", false},        {"1.0.0-", false},
        {"1.0.0-01", false},     {"1..0", false},        {"v1.1.0", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        // An accepted version must come back exactly as given, so parse_semver returns no reshaped
        // form.
        if (row.ok)
            EXPECT_EQ(parse_semver(row.text), row.text);
        else
            EXPECT_THROW(parse_semver(row.text), std::invalid_argument);
    }
}

// Lower-cases the scheme and host, adds "/" when there is no path, and drops the default port, 80
// for http and 443 for https. It refuses other schemes, a missing scheme, an empty host, a port
// above 65535, user info and a blank in the host.
TEST(ParseHttpUrl, NormalForms) {
    struct Row {
        const char* text;
        const char* expect;  // null: refused
    } rows[] = {
        {"http://localhost:5173/", "http://localhost:5173/"},
        {"HTTP://LocalHost:5173", "http://localhost:5173/"},
        {"https://example.com:443/a?b", "https://example.com/a?b"},
        {"http://example.com:80", "http://example.com/"},
        {"ftp://example.com/", nullptr},
        {"localhost:5173", nullptr},
        {"http://:5173/", nullptr},
        {"http://host:99999/", nullptr},
        {"http://user@host/", nullptr},
        {"http://ho st/", nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        // A null expect marks a row that must throw invalid_argument.
        if (row.expect)
            EXPECT_EQ(parse_http_url(row.text), row.expect);
        else
            EXPECT_THROW(parse_http_url(row.text), std::invalid_argument);
    }
}

}  // namespace
}  // namespace dedu

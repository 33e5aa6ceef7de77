/*
 * Assembles the compiled-in AppContext from build constants and the given asset store, and holds
 * the small validators those constants pass through. parse_semver and parse_http_url check the
 * version and development URL texts and throw std::invalid_argument on anything malformed, so
 * generate_context fails at start-up instead of carrying a bad value. The permission check wraps
 * one permission table, built once, in a closure that maps own content to the local context and
 * anything else to remote.
 */
#include "config/context.hpp"

#include <cctype>
#include <stdexcept>

#include "config/content_security_policy.hpp"
#include "config/default_icon.hpp"
#include "config/identity.hpp"
#include "config/permissions.hpp"
#include "config/update_settings.hpp"

namespace dedu {

namespace {

// Empty text is not a number, so an empty identifier or port is refused.
bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

// A numeric identifier: digits without a leading zero.
bool numeric_id(std::string_view s) { return all_digits(s) && (s.size() == 1 || s[0] != '0'); }

// Dot-separated identifiers of [0-9A-Za-z-]; numeric ones without leading zeros when `strict_numbers`.
bool identifiers(std::string_view s, bool strict_numbers) {
    if (s.empty()) return false;
    // Walks the dot-separated pieces; "a..b", a leading dot or a trailing dot gives an empty piece
    // and fails. With strict_numbers, "rc.01" fails on "01" and "rc.1" passes.
    for (std::size_t start = 0;;) {
        const std::size_t dot = s.find('.', start);
        const std::string_view id =
            s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (id.empty()) return false;
        for (char c : id)
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
        if (strict_numbers && all_digits(id) && !numeric_id(id)) return false;
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

WindowConfig main_window() {
    WindowConfig w;
    w.label = std::string(MAIN_WINDOW_LABEL);
    w.url = "index.html";
    w.title = "dedu · 设置";
    w.width = 720;
    w.height = 560;
    w.min_width = 480;
    w.min_height = 420;
    w.center = true;
    w.visible = false;
    return w;
}

// The table sits behind a shared pointer to const, so every copy of the returned function reads
// the one table built here.
CommandCheck permission_check() {
    auto table = std::make_shared<const PermissionTable>(generate_permission_table());
    return [table](std::string_view command, std::string_view window, bool own_content) -> std::optional<std::string> {
        auto refusal =
            check_command(*table, command, window, own_content ? ExecutionContext::local : ExecutionContext::remote);
        if (!refusal) return std::nullopt;
        return std::move(refusal->message);
    };
}

}  // namespace

// Splits off build metadata at the first '+', then a pre-release at the first '-' of what remains,
// then requires exactly three numeric parts without leading zeros; parts counts the dots passed,
// so 2 means three pieces. "1.2.3-rc.1+build.5" passes, while "1.2" and "01.2.3" throw. The text
// comes back unchanged.
std::string parse_semver(std::string_view text) {
    std::string_view core = text, pre, build;
    if (auto plus = core.find('+'); plus != std::string_view::npos) {
        build = core.substr(plus + 1);
        core = core.substr(0, plus);
        if (!identifiers(build, false))
            throw std::invalid_argument("invalid build metadata in version " + std::string(text));
    }
    if (auto dash = core.find('-'); dash != std::string_view::npos) {
        pre = core.substr(dash + 1);
        core = core.substr(0, dash);
        if (!identifiers(pre, true)) throw std::invalid_argument("invalid pre-release in version " + std::string(text));
    }
    int parts = 0;
    for (std::size_t start = 0;; ++parts) {
        const std::size_t dot = core.find('.', start);
        if (!numeric_id(core.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start)))
            throw std::invalid_argument("invalid version " + std::string(text));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (parts != 2) throw std::invalid_argument("invalid version " + std::string(text));
    return std::string(text);
}

std::string parse_http_url(std::string_view text) {
    const auto sep = text.find("://");
    if (sep == std::string_view::npos) throw std::invalid_argument("not a URL: " + std::string(text));
    const std::string scheme = lower(text.substr(0, sep));
    if (scheme != "http" && scheme != "https") throw std::invalid_argument("not an http(s) URL: " + std::string(text));
    std::string_view rest = text.substr(sep + 3);
    const auto path_at = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, path_at);
    std::string_view path = path_at == std::string_view::npos ? std::string_view{} : rest.substr(path_at);
    std::string_view host = authority, port;
    // The last ':' splits off the port, which must be all digits and at most 65535, so "host:" is
    // refused.
    if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
        if (!all_digits(port) || std::stoul(std::string(port)) > 65535)
            throw std::invalid_argument("invalid port in URL " + std::string(text));
    }
    // Userinfo such as "user@host" is refused, and the host may hold only letters, digits, '-' and
    // '.'.
    if (host.empty() || authority.find('@') != std::string_view::npos)
        throw std::invalid_argument("invalid host in URL " + std::string(text));
    for (char c : host)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.')
            throw std::invalid_argument("invalid host in URL " + std::string(text));
    std::string out = scheme + "://" + lower(host);
    if (!port.empty() && !((scheme == "http" && port == "80") || (scheme == "https" && port == "443")))
        out += ":" + std::string(port);
    if (path.empty() || path[0] != '/') out += "/";
    out += path;
    return out;
}

AppContext generate_context(std::unique_ptr<const AssetStore> assets) {
    AppContext ctx;
    ctx.identity = {std::string(PRODUCT_NAME), std::string(APP_NAME), std::string(APP_VERSION),
                    std::string(APP_IDENTIFIER)};
    ctx.windows.push_back(main_window());
    // The hashes are read here, before the store is moved into the context below; with no store,
    // script-src admits 'self' only.
    ctx.csp = content_security_policy(assets ? assets->hashes_for_page("/index.html") : std::vector<std::string>{});
    ctx.build.dev_url = parse_http_url(DEV_URL);
    ctx.build.frontend_dist = std::string(FRONTEND_DIST);
    ctx.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.ico"};
    ctx.plugins.deep_link_schemes = {std::string(DEEP_LINK_SCHEME)};
    ctx.plugins.updater.active = true;
    ctx.plugins.updater.dialog = false;
    const UpdateBuildSettings update = update_build_settings();
    ctx.plugins.updater.endpoints = {std::string(update.endpoint)};
    ctx.plugins.updater.pubkey = std::string(update.pubkey);
    ctx.plugins.updater.ca_file = std::string(update.ca_file);
    ctx.plugins.updater.windows_install_mode = "passive";
    ctx.assets = std::move(assets);
    // The icon's bytes are copied from the compiled-in array into a square RGBA image of
    // DEFAULT_ICON_SIZE pixels a side.
    ctx.default_window_icon =
        Image{{DEFAULT_WINDOW_ICON_RGBA.begin(), DEFAULT_WINDOW_ICON_RGBA.end()}, DEFAULT_ICON_SIZE, DEFAULT_ICON_SIZE};
    // Passed through parse_semver, so a malformed APP_VERSION throws here.
    ctx.package = {std::string(PRODUCT_NAME), parse_semver(APP_VERSION), std::string(APP_COMPANY),
                   "dedu —— 禾森CRM Windows 桌面本地zu", std::string(APP_NAME)};
    ctx.permissions = permission_check();
    return ctx;
}

}  // namespace dedu

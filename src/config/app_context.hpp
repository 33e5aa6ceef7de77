#pragma once
// The compiled-in configuration that the desktop application is built from:
// plain data, no Qt. Assembled once at start-up and moved into the
// application.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dedu {

// A picture as 8-bit RGBA, rows from top to bottom; rgba.size() is
// width * height * 4.
struct Image {
    std::vector<std::uint8_t> rgba;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

struct Identity {
    std::string product_name;
    std::string program_name;  // the program file's name without extension
    std::string version;
    // Names the per-user folders, the login entry and the single-instance
    // guard's objects.
    std::string identifier;
};

// How a window is created when the event loop is ready. The defaults are the
// framework's neutral values.
struct WindowConfig {
    std::string label = "main";
    std::string url = "index.html";  // a page of the asset store, relative to the page origin
    std::string title;
    double width = 800;
    double height = 600;
    std::optional<double> min_width;
    std::optional<double> min_height;
    bool center = false;
    bool visible = true;
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool decorations = true;
    bool focus = true;  // takes the focus when shown
};

// Settings of the updater plugin.
struct UpdaterConfig {
    bool active = false;
    bool dialog = false;
    std::vector<std::string> endpoints;
    std::string pubkey;                // minisign public key, base64
    std::string windows_install_mode;  // "passive", "basicUi" or "quiet"
    // PEM file of the certificate authorities trusted instead of the
    // system's; empty: the system's (set only by test builds).
    std::string ca_file;
};

struct PluginConfig {
    std::vector<std::string> deep_link_schemes;  // e.g. "qvhelper"
    UpdaterConfig updater;
};

// Used when the program is built, not at run time.
struct BuildConfig {
    std::string dev_url;
    std::string frontend_dist;
};

struct PackageInfo {
    std::string name;
    std::string version;
    std::string authors;
    std::string description;
    std::string package_name;
};

// The pages of the web view. Called on the GUI thread, possibly at the same
// time from other threads: implementations are immutable.
class AssetStore {
public:
    virtual ~AssetStore() = default;
    // The plain bytes of the file at `path` ("/index.html"), exact match;
    // nothing when absent or unreadable.
    virtual std::optional<std::string> load_asset(std::string_view path) const = 0;
    // The hash sources ("'sha256-...'") that the script-src directive of the
    // page at `path` admits besides 'self'.
    virtual std::vector<std::string> hashes_for_page(std::string_view path) const = 0;
    // The content type of a file by its extension ("text/html", ...).
    virtual std::string content_type_for(std::string_view path) const = 0;
};

// Decides whether content of window `window` may invoke `command`: a
// framework or plugin command is named "group|command" ("window|is_visible"),
// an application command by its plain name. `own_content` is true for the
// application's own pages (origin dedu://localhost) and false for anything
// else. Empty when the call may run, else the refusal text given to the page.
// When unset, every framework and plugin command is refused and application
// commands run for own content only.
using CommandCheck =
    std::function<std::optional<std::string>(std::string_view command, std::string_view window, bool own_content)>;

struct AppContext {
    Identity identity;
    std::vector<WindowConfig> windows;
    // The content security policy of the pages served from `assets`.
    std::string csp;
    BuildConfig build;
    std::vector<std::string> bundle_icons;
    PluginConfig plugins;
    std::unique_ptr<const AssetStore> assets;
    std::optional<Image> default_window_icon;
    PackageInfo package;
    CommandCheck permissions;
};

}  // namespace dedu

#pragma once
// The web view of a window lives in a module of its own, loaded when a
// window first shows a page: the web engine's libraries stay out of a
// process whose window is never opened. This is the interface between the
// desktop layer and that module; no web engine type crosses it.
#include <QString>
#include <QUrl>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

class QWidget;

namespace dedu::desktop::detail {

inline constexpr char PAGE_SCHEME[] = "dedu";
inline constexpr char PAGE_HOST[] = "localhost";
// Only the page of this window gets the command channel.
inline constexpr std::string_view CHANNEL_WINDOW = "main";

// Whether a URL is one of our own pages (dedu://localhost/...).
inline bool is_own_page(const QUrl& url) {
    return url.scheme() == QLatin1String(PAGE_SCHEME) && url.host() == QLatin1String(PAGE_HOST) && url.port() == -1 &&
           url.userInfo().isEmpty();
}

// What the views need of the application. GUI thread only.
class WebHost {
public:
    struct Asset {
        std::string type;
        std::string body;
    };
    // The file at `path` of the page scheme, an HTML page with the policy
    // element first in its head; nothing when there is none.
    virtual std::optional<Asset> load(const std::string& path) = 0;
    // Whether the file at `path` is an HTML page of the store: the only
    // documents a view navigates to.
    virtual bool has_page(const std::string& path) = 0;

    // Called once with the answer as JSON text, on the GUI thread, at once
    // or later.
    using Answer = std::function<void(bool ok, const std::string& json)>;
    // A call of the page in window `window`; `own_page` whether the page
    // showing there is one of ours.
    virtual void invoke(const std::string& window, bool own_page, const std::string& command,
                        const std::string& args_json, Answer answer) = 0;

protected:
    ~WebHost() = default;
};

class WebModule {
public:
    virtual ~WebModule() = default;
    // A web view inside `parent` loading `url`, which it loads again when
    // another page fails to load; the page of CHANNEL_WINDOW gets the
    // command channel.
    virtual QWidget* create_view(WebHost& host, const std::string& window, const QUrl& url, QWidget* parent) = 0;
    // An event for the listeners of every page with the channel.
    virtual void emit_event(const QString& name, const QString& payload_json) = 0;
    // Frees the engine's profile; once every view is gone.
    virtual void release() = 0;
};

// The module's entry point: extern "C" WebModule* dedu_web_module(int version),
// nullptr when the version differs.
inline constexpr char WEB_MODULE_ENTRY[] = "dedu_web_module";
inline constexpr int WEB_MODULE_VERSION = 2;
using WebModuleEntry = WebModule* (*)(int version);

}  // namespace dedu::desktop::detail

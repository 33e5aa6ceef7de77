#pragma once
// The web view of a window: the page scheme, the locked-down page and the
// command channel's bridge object.
#include <QObject>
#include <QString>
#include <QWebEnginePage>
#include <QWebEngineUrlSchemeHandler>

#include <memory>

#include "platform/desktop/qt/core.hpp"

class QWebEngineView;
class QWidget;

namespace dedu::desktop::detail {

inline constexpr char PAGE_SCHEME[] = "dedu";
inline constexpr char PAGE_HOST[] = "localhost";
// Only the page of this window gets the command channel.
inline constexpr std::string_view CHANNEL_WINDOW = "main";

// Registers the page scheme; before the Qt application exists, once.
void register_page_scheme();

// Whether a URL is one of our own pages (dedu://localhost/...).
bool is_own_page(const QUrl& url);

// Serves the asset store on dedu://localhost, the policy element first in
// the head of every HTML page.
class SchemeHandler final : public QWebEngineUrlSchemeHandler {
public:
    SchemeHandler(const AppContext& ctx, QObject* parent) : QWebEngineUrlSchemeHandler(parent), ctx_(ctx) {}
    void requestStarted(QWebEngineUrlRequestJob* job) override;

private:
    const AppContext& ctx_;
};

// Navigates only to our own pages and opens no windows.
class Page final : public QWebEnginePage {
public:
    using QWebEnginePage::QWebEnginePage;

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) override;
    QWebEnginePage* createWindow(WebWindowType type) override;
};

// The object the page's script reaches as channel object "dedu".
class Bridge final : public QObject {
    Q_OBJECT
public:
    Bridge(std::weak_ptr<AppCore> app, std::string window, Page* page);

    // A call of window.__DEDU__.invoke: `args` is JSON text; `document` names
    // the calling document, so that a reply reaching a later one is dropped.
    Q_INVOKABLE void invoke(const QString& document, int id, const QString& command, const QString& args);

    void send_event(const QString& name, const QString& payload) { Q_EMIT event(name, payload); }

Q_SIGNALS:
    void reply(const QString& document, int id, bool ok, const QString& value);
    void event(const QString& name, const QString& payload);

private:
    void answer(const QString& document, int id, bool ok, const Json& value);
    std::weak_ptr<AppCore> app_;
    std::string window_;
    QPointer<Page> page_;
};

// The web view of window `w` inside `host`, loading its page.
QWebEngineView* create_web_view(AppCore& app, WindowCore& w, QWidget* host);

}  // namespace dedu::desktop::detail

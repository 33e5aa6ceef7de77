#pragma once
// The web view module: the page scheme, the locked-down page and the
// command channel's bridge object, on Qt WebEngine.
#include <QObject>
#include <QPointer>
#include <QWebEnginePage>
#include <QWebEngineUrlSchemeHandler>

#include "platform/desktop/qt/web.hpp"

namespace dedu::desktop::detail {

// Serves the host's files on dedu://localhost.
class SchemeHandler final : public QWebEngineUrlSchemeHandler {
public:
    SchemeHandler(WebHost& host, QObject* parent) : QWebEngineUrlSchemeHandler(parent), host_(host) {}
    void requestStarted(QWebEngineUrlRequestJob* job) override;

private:
    WebHost& host_;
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
    Bridge(WebHost& host, std::string window, Page* page);

    // A call of window.__DEDU__.invoke: `args` is JSON text; `document` names
    // the calling document, so that a reply reaching a later one is dropped.
    Q_INVOKABLE void invoke(const QString& document, int id, const QString& command, const QString& args);

    void send_event(const QString& name, const QString& payload) { Q_EMIT event(name, payload); }

Q_SIGNALS:
    void reply(const QString& document, int id, bool ok, const QString& value);
    void event(const QString& name, const QString& payload);

private:
    WebHost& host_;
    std::string window_;
    QPointer<Page> page_;
};

}  // namespace dedu::desktop::detail

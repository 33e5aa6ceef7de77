#pragma once
// The web view module: the page scheme, the locked-down page and the
// command channel's bridge object, on Qt WebEngine.
#include <QObject>
#include <QPointer>
#include <QWebEngineLoadingInfo>
#include <QWebEnginePage>
#include <QWebEngineUrlSchemeHandler>

#include "desktop/qt/web.hpp"

namespace dedu::desktop::detail {

// Serves the host's files on dedu://localhost.
class SchemeHandler final : public QWebEngineUrlSchemeHandler {
public:
    SchemeHandler(WebHost& host, QObject* parent) : QWebEngineUrlSchemeHandler(parent), host_(host) {}
    void requestStarted(QWebEngineUrlRequestJob* job) override;

private:
    WebHost& host_;
};

// Navigates only to the pages of the store, opens no windows, and loads
// `home` again when a load fails or puts in a document that is none of them
// (once in a row, so a failing home page stays on its error page).
class Page final : public QWebEnginePage {
public:
    Page(WebHost& host, QUrl home, QWebEngineProfile* profile, QObject* parent);

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) override;
    QWebEnginePage* createWindow(WebWindowType type) override;

private:
    bool is_store_page(const QUrl& url) const;
    void on_loading(const QWebEngineLoadingInfo& info);

    WebHost& host_;
    const QUrl home_;
    bool going_home_ = false;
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

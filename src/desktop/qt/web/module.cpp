// The web view module: views on an off-the-record profile serving the page
// scheme, and the command channel; its entry point is dedu_web_module.
#include "desktop/qt/web/module.hpp"

#include <QBuffer>
#include <QFile>
#include <QWebChannel>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <QWebEngineView>
#include <QWidget>

#include <vector>

namespace dedu::desktop::detail {

namespace {

// Gives the page window.__DEDU__ = { invoke(command, args) -> Promise,
// listen(event, handler) -> unlisten }.
constexpr char BOOTSTRAP[] = R"JS(
(() => {
  'use strict';
  const pending = new Map();
  const listeners = new Map();
  let nextId = 1;
  const doc = Array.from(crypto.getRandomValues(new Uint32Array(4)), (n) => n.toString(16)).join('');
  const bridge = new Promise((resolve) => {
    new QWebChannel(qt.webChannelTransport, (channel) => {
      const b = channel.objects.dedu;
      b.reply.connect((d, id, ok, text) => {
        if (d !== doc) return;
        const p = pending.get(id);
        if (!p) return;
        pending.delete(id);
        const value = JSON.parse(text);
        if (ok) p.resolve(value); else p.reject(value);
      });
      b.event.connect((name, text) => {
        const set = listeners.get(name);
        if (!set) return;
        const payload = JSON.parse(text);
        for (const handler of [...set]) {
          try { handler({ event: name, payload }); } catch (e) { console.error(e); }
        }
      });
      resolve(b);
    });
  });
  const api = {
    invoke(command, args) {
      const text = JSON.stringify(args === undefined ? {} : args);
      return bridge.then((b) => new Promise((resolve, reject) => {
        const id = nextId++;
        pending.set(id, { resolve, reject });
        b.invoke(doc, id, String(command), text);
      }));
    },
    listen(event, handler) {
      const name = String(event);
      if (!listeners.has(name)) listeners.set(name, new Set());
      listeners.get(name).add(handler);
      return () => { listeners.get(name).delete(handler); };
    },
  };
  Object.defineProperty(window, '__DEDU__', { value: Object.freeze(api) });
})();
)JS";

// Puts Qt's qwebchannel.js from its resource in front of BOOTSTRAP, which calls new QWebChannel.
// If the resource cannot be opened, only BOOTSTRAP is returned.
QString channel_script() {
    QFile f(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
    QString js;
    if (f.open(QIODevice::ReadOnly)) js = QString::fromUtf8(f.readAll());
    return js + QString::fromUtf8(BOOTSTRAP);
}

void register_page_scheme() {
    QWebEngineUrlScheme scheme(PAGE_SCHEME);
    scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
    scheme.setDefaultPort(QWebEngineUrlScheme::PortUnspecified);
    scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled);
    QWebEngineUrlScheme::registerScheme(scheme);
}

// A single static instance per process, set up in dedu_web_module. It owns the one profile that
// every view shares and keeps weak pointers to the bridges for emit_event.
class Module final : public WebModule {
public:
    QWidget* create_view(WebHost& host, const std::string& window, const QUrl& url, QWidget* parent) override {
        auto* view = new QWebEngineView(parent);
        // The page is parented to the view and goes with it. On the first call, profile(host)
        // creates the profile, so the scheme handler keeps the host passed first.
        auto* page = new Page(host, url, &profile(host), view);
        QWebEngineSettings* s = page->settings();
        // Turns off dropping to navigate, windows opened by script and local content reaching
        // remote URLs, in line with Page allowing only store pages.
        s->setAttribute(QWebEngineSettings::NavigateOnDropEnabled, false);
        s->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
        s->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
        view->setAcceptDrops(false);
        view->setPage(page);
        // Only the page of CHANNEL_WINDOW gets a QWebChannel and a Bridge registered as "dedu".
        if (window == CHANNEL_WINDOW) {
            auto* channel = new QWebChannel(page);
            auto* bridge = new Bridge(host, window, page);
            channel->registerObject(QStringLiteral("dedu"), bridge);
            // MainWorld is the world the injected script runs in, so BOOTSTRAP can reach the
            // channel object.
            page->setWebChannel(channel, QWebEngineScript::MainWorld);
            // Bridges die with their pages, so null entries are pruned before each new one is
            // added.
            std::erase_if(bridges_, [](const QPointer<Bridge>& b) { return !b; });
            bridges_.emplace_back(bridge);
        }
        // The load starts after the page, settings and channel are in place, so the first document
        // already has them.
        view->load(url);
        return view;
    }

    // Goes to every live bridge; BOOTSTRAP then hands the event by name to the listeners added
    // with listen.
    void emit_event(const QString& name, const QString& payload) override {
        for (const auto& b : bridges_)
            if (b) b->send_event(name, payload);
    }

    // Drops the bridges before the profile. A later create_view makes a fresh profile, but
    // scheme_registered_ keeps the scheme from being registered a second time.
    void release() override {
        bridges_.clear();
        delete profile_;
        profile_ = nullptr;
    }

private:
    QWebEngineProfile& profile(WebHost& host) {
        if (!profile_) {
            // Before the first profile starts the engine.
            if (!scheme_registered_) register_page_scheme();
            scheme_registered_ = true;
            // No storage name: off the record, nothing kept on disk.
            profile_ = new QWebEngineProfile();
            profile_->setHttpCacheType(QWebEngineProfile::MemoryHttpCache);
            profile_->setPersistentCookiesPolicy(QWebEngineProfile::NoPersistentCookies);
            // The handler is parented to the profile and is deleted with it.
            profile_->installUrlSchemeHandler(PAGE_SCHEME, new SchemeHandler(host, profile_));
            QWebEngineScript script;
            script.setName(QStringLiteral("dedu-channel"));
            script.setSourceCode(channel_script());
            // Running at DocumentCreation puts window.__DEDU__ in place before the page's own
            // scripts, in the main frame only.
            script.setInjectionPoint(QWebEngineScript::DocumentCreation);
            script.setWorldId(QWebEngineScript::MainWorld);
            script.setRunsOnSubFrames(false);
            profile_->scripts()->insert(script);
        }
        return *profile_;
    }

    QWebEngineProfile* profile_ = nullptr;
    bool scheme_registered_ = false;
    std::vector<QPointer<Bridge>> bridges_;
};

}  // namespace

void SchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
    const QUrl url = job->requestUrl();
    // Requests that are not GET, or that fail is_own_page, are denied.
    if (!is_own_page(url) || job->requestMethod() != "GET") {
        job->fail(QWebEngineUrlRequestJob::RequestDenied);
        return;
    }
    // The path is fully decoded before the lookup, so /a%20b.html is asked for as "/a b.html". A
    // path with no file gets UrlNotFound.
    auto asset = host_.load(url.path(QUrl::FullyDecoded).toStdString());
    if (!asset) {
        job->fail(QWebEngineUrlRequestJob::UrlNotFound);
        return;
    }
    // Parented to the job, so the buffer lives as long as the reply reads from it.
    auto* buffer = new QBuffer(job);
    buffer->setData(QByteArray::fromStdString(asset->body));
    job->reply(QByteArray::fromStdString(asset->type), buffer);
}

Page::Page(WebHost& host, QUrl home, QWebEngineProfile* profile, QObject* parent)
    : QWebEnginePage(profile, parent), host_(host), home_(std::move(home)) {
    QObject::connect(this, &QWebEnginePage::loadingChanged, this, &Page::on_loading);
}

bool Page::is_store_page(const QUrl& url) const {
    return is_own_page(url) && host_.has_page(url.path(QUrl::FullyDecoded).toStdString());
}

// Every navigation, of any type and in any frame, is allowed only when its target is a store page.
bool Page::acceptNavigationRequest(const QUrl& url, NavigationType, bool) { return is_store_page(url); }

// A load that fails (a page the scheme refuses, such as a form sent to it)
// would leave the window on an error page, and a document the engine puts
// in without asking (about:blank, about:srcdoc) in place of the page.
void Page::on_loading(const QWebEngineLoadingInfo& info) {
    const bool succeeded = info.status() == QWebEngineLoadingInfo::LoadSucceededStatus;
    const bool ours = is_store_page(info.url());
    if (succeeded && !info.isErrorPage() && ours) {
        going_home_ = false;
    } else if ((info.status() == QWebEngineLoadingInfo::LoadFailedStatus || (succeeded && !ours)) && !going_home_) {
        going_home_ = true;
        load(home_);
    }
}

// Returning nullptr refuses every new window or tab the page asks for.
QWebEnginePage* Page::createWindow(WebWindowType) { return nullptr; }

Bridge::Bridge(WebHost& host, std::string window, Page* page)
    : QObject(page), host_(host), window_(std::move(window)), page_(page) {}

void Bridge::invoke(const QString& document, int id, const QString& command, const QString& args) {
    // Calls that arrive after the page is gone get no answer at all.
    if (!page_) return;
    // The answer may come after the bridge has been deleted; the QPointer then turns the reply
    // into nothing.
    QPointer<Bridge> self(this);
    host_.invoke(window_, is_own_page(page_->url()), command.toStdString(), args.toStdString(),
                 [self, document, id](bool ok, const std::string& value) {
                     // The document and call ids go back unchanged, so BOOTSTRAP can drop replies
                     // meant for an earlier document.
                     if (self) Q_EMIT self->reply(document, id, ok, QString::fromStdString(value));
                 });
}

}  // namespace dedu::desktop::detail

extern "C" Q_DECL_EXPORT dedu::desktop::detail::WebModule* dedu_web_module(int version) {
    using namespace dedu::desktop::detail;
    // Returns nullptr on a version mismatch, which tells load_module the file belongs to another
    // version.
    if (version != WEB_MODULE_VERSION) return nullptr;
    // A function-local static, so repeated calls return the same module with its profile and
    // bridges.
    static Module module;
    return &module;
}

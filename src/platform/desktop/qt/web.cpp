/*
 * Sets up a window's web content on Qt WebEngine: a private scheme served from the app's asset
 * store, one off-the-record profile shared by all views of the app, a page that refuses foreign
 * navigation and new windows, and a QWebChannel bridge for the main window. The profile injects
 * qwebchannel.js and a bootstrap script at document creation. The script's invoke sends a document
 * token, an id, a command and JSON arguments to Bridge::invoke, which checks permissions, parses
 * the arguments, answers framework commands itself and passes the rest to the app's handler.
 * Answers go back through the reply signal, which the page matches by token and id.
 */
#include "platform/desktop/qt/web.hpp"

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

#include "platform/desktop/rules.hpp"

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

// qwebchannel.js comes first so that QWebChannel is defined before the bootstrap runs; if the
// resource cannot be opened, only the bootstrap is returned.
QString channel_script() {
    QFile f(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
    QString js;
    if (f.open(QIODevice::ReadOnly)) js = QString::fromUtf8(f.readAll());
    return js + QString::fromUtf8(BOOTSTRAP);
}

// Made on first use and kept in app.profile, so every view of the app shares one scheme handler
// and one injected script.
QWebEngineProfile& profile_of(AppCore& app) {
    if (!app.profile) {
        // No storage name: off the record, nothing kept on disk.
        app.profile = new QWebEngineProfile();
        app.profile->setHttpCacheType(QWebEngineProfile::MemoryHttpCache);
        app.profile->setPersistentCookiesPolicy(QWebEngineProfile::NoPersistentCookies);
        // The scheme handler is parented to the profile and reads app.ctx by reference.
        app.profile->installUrlSchemeHandler(PAGE_SCHEME, new SchemeHandler(app.ctx, app.profile));
        QWebEngineScript script;
        script.setName(QStringLiteral("dedu-channel"));
        script.setSourceCode(channel_script());
        // DocumentCreation defines window.__DEDU__ before the page's own scripts run, MainWorld
        // makes it visible to them, and subframes get no copy.
        script.setInjectionPoint(QWebEngineScript::DocumentCreation);
        script.setWorldId(QWebEngineScript::MainWorld);
        script.setRunsOnSubFrames(false);
        app.profile->scripts()->insert(script);
    }
    return *app.profile;
}

}  // namespace

void register_page_scheme() {
    // The static flag turns every call after the first into a no-op.
    static bool done = false;
    if (done) return;
    done = true;
    QWebEngineUrlScheme scheme(PAGE_SCHEME);
    scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
    scheme.setDefaultPort(QWebEngineUrlScheme::PortUnspecified);
    // SecureScheme treats these pages as a secure origin and CorsEnabled lets them take part in
    // CORS requests.
    scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled);
    QWebEngineUrlScheme::registerScheme(scheme);
}

bool is_own_page(const QUrl& url) {
    return url.scheme() == QLatin1String(PAGE_SCHEME) && url.host() == QLatin1String(PAGE_HOST) && url.port() == -1 &&
           url.userInfo().isEmpty();
}

void SchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
    const QUrl url = job->requestUrl();
    // Anything but a GET on our own origin, or any request when there is no asset store, is
    // refused before a path is looked up.
    if (!is_own_page(url) || job->requestMethod() != "GET" || !ctx_.assets) {
        job->fail(QWebEngineUrlRequestJob::RequestDenied);
        return;
    }
    // The fully decoded path is the key for the asset, its type and its script hashes.
    const std::string path = url.path(QUrl::FullyDecoded).toStdString();
    std::optional<std::string> body = ctx_.assets->load_asset(path);
    if (!body) {
        job->fail(QWebEngineUrlRequestJob::UrlNotFound);
        return;
    }
    const std::string type = ctx_.assets->content_type_for(path);
    // Only HTML pages get the policy, extended with the hashes of that page's scripts and inserted
    // as a meta element; an empty ctx_.csp leaves the body as stored.
    if (type.starts_with("text/html") && !ctx_.csp.empty())
        *body = insert_policy_meta(*body, policy_with_script_hashes(ctx_.csp, ctx_.assets->hashes_for_page(path)));
    // The buffer is parented to the job, so it is freed with it.
    auto* buffer = new QBuffer(job);
    buffer->setData(QByteArray::fromStdString(*body));
    job->reply(QByteArray::fromStdString(type), buffer);
}

// Every navigation, whatever its type or frame, is judged by its URL alone.
bool Page::acceptNavigationRequest(const QUrl& url, NavigationType, bool) { return is_own_page(url); }

// Returning no page refuses every new window or tab.
QWebEnginePage* Page::createWindow(WebWindowType) { return nullptr; }

// The bridge is parented to the page and goes away with it.
Bridge::Bridge(std::weak_ptr<AppCore> app, std::string window, Page* page)
    : QObject(page), app_(std::move(app)), window_(std::move(window)), page_(page) {}

void Bridge::answer(const QString& document, int id, bool ok, const Json& value) {
    Q_EMIT reply(document, id, ok, QString::fromStdString(to_json_text(value)));
}

void Bridge::invoke(const QString& document, int id, const QString& command_q, const QString& args_text) {
    auto app = app_.lock();
    // With the app or the page gone, nothing is answered and the page's promise stays pending.
    if (!app || !page_) return;
    const std::string command = command_q.toStdString();
    // Whether the page currently shows our own origin decides, when there is no permission table,
    // if application commands are allowed.
    const bool own = is_own_page(page_->url());

    // Refusals and framework answers go back at once; application commands
    // may answer later from any thread.
    auto reply_now = [&](bool ok, const Json& v) { answer(document, id, ok, v); };

    // With a table, the table decides; without one, framework commands (with a '|') are always
    // refused, and application commands only from our own page.
    std::optional<std::string> refusal;
    if (app->ctx.permissions)
        refusal = app->ctx.permissions(command, window_, own);
    else if (command.find('|') != std::string::npos)
        refusal = "command " + command + " not allowed: no permission table";
    else if (!own)
        refusal = "command " + command + " not allowed: not the application's own content";
    if (refusal) {
        reply_now(false, Json(*refusal));
        return;
    }

    // Parsing without exceptions yields a discarded value on bad JSON, which the object check
    // below rejects.
    Json args = Json::parse(args_text.toStdString(), nullptr, false);
    // The bootstrap sends {} when args is undefined; arrays, strings, numbers and null are refused
    // here.
    if (!args.is_object()) {
        reply_now(false, Json("invalid arguments of command `" + command + "`: expected a map, found " +
                              (args.is_discarded() ? std::string("invalid JSON") : describe_json(args))));
        return;
    }

    if (command.find('|') != std::string::npos) {
        // The framework's own commands that have a body here.
        if (command == "window|is_visible") {
            // Without a string "label" the calling window is asked about.
            const std::string label = args.contains("label") && args["label"].is_string() ? args["label"].get<std::string>() : window_;
            auto w = App(app).get_window(label);
            if (!w) {
                reply_now(false, Json("window `" + label + "` not found"));
                return;
            }
            auto v = w->is_visible();
            if (v)
                reply_now(true, Json(*v));
            else
                reply_now(false, Json(v.error()));
            return;
        }
        // Any other framework command is answered as not found.
        reply_now(false, Json(command_not_found_error(command)));
        return;
    }

    // QPointer drops an answer that arrives after the bridge is destroyed, and the weak_ptr keeps
    // the responder from holding the app alive.
    QPointer<Bridge> self(this);
    std::weak_ptr<AppCore> weak = app;
    Responder responder([self, weak, document, id](bool ok, Json value) {
        auto send = [self, document, id, ok, value = std::move(value)] {
            if (self) self->answer(document, id, ok, value);
        };
        auto a = weak.lock();
        if (!a) return;
        // The reply signal is emitted only on the GUI thread; an answer from another thread is
        // posted there.
        if (a->on_gui())
            send();
        else
            a->post(std::move(send));
    });
    CommandCall call{command, std::move(args), window_, App(app), responder};
    // A missing handler, or one returning false, leads to a not-found rejection.
    const bool handled = app->handler && app->handler(call);
    if (!handled) responder.reject(Json(command_not_found_error(command)));
}

QWebEngineView* create_web_view(AppCore& app, WindowCore& w, QWidget* host) {
    auto* view = new QWebEngineView(host);
    auto* page = new Page(&profile_of(app), view);
    QWebEngineSettings* s = page->settings();
    // Dropped files, script-opened windows and local access to remote URLs are all switched off.
    s->setAttribute(QWebEngineSettings::NavigateOnDropEnabled, false);
    s->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
    s->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
    view->setAcceptDrops(false);
    view->setPage(page);
    // Only the page of the window labelled "main" gets a channel and a Bridge; the others get the
    // injected script but no "dedu" object.
    if (w.label == CHANNEL_WINDOW) {
        auto* channel = new QWebChannel(page);
        auto* bridge = new Bridge(app.weak_from_this(), w.label, page);
        channel->registerObject(QStringLiteral("dedu"), bridge);
        page->setWebChannel(channel, QWebEngineScript::MainWorld);
        // The app keeps a pointer to each bridge in app.bridges.
        app.bridges.emplace_back(bridge);
    }
    QUrl url;
    url.setScheme(PAGE_SCHEME);
    url.setHost(PAGE_HOST);
    std::string path = w.config.url;
    if (!path.starts_with('/')) path.insert(path.begin(), '/');
    url.setPath(QString::fromStdString(path));
    view->load(url);
    return view;
}

}  // namespace dedu::desktop::detail

// The web view of window "main" on Qt's offscreen platform: the page scheme
// and its policy element, the lock-down, and the command channel.
#include <QCryptographicHash>
#include <QWebEngineLoadingInfo>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <QWebEngineView>

#include <gtest/gtest.h>

#include <thread>

#include "desktop/qt/web.hpp"
#include "qt_test_app.hpp"

namespace dedu::desktop::qtest {
namespace {

// Only this inline script's hash is listed for "/index.html", so among the page's inline scripts
// only this one passes the policy.
const std::string INLINE_ALLOWED = "window.inline_allowed = true;";

// Gives the policy's hash-source form: SHA-256 of the exact script text, Base64-encoded, as
// 'sha256-<base64>' with the single quotes included. This matches the text expected in the page's
// policy element.
std::string sha256_source(const std::string& text) {
    const QByteArray d = QCryptographicHash::hash(QByteArray::fromStdString(text), QCryptographicHash::Sha256);
    return "'sha256-" + d.toBase64().toStdString() + "'";
}

// "/index.html" has an external script, one unlisted inline script and one listed inline script.
// "/style.css" holds the text "<head>" to show that a file other than a page is served unchanged.
std::unique_ptr<AssetStore> assets() {
    auto a = std::make_unique<TestAssets>();
    // clang-format off
    a->files["/index.html"] = {"text/html",
                               "<!doctype html><html><head><meta charset=\"utf-8\"><title>dedu · 设置</title>"
                               "<script src=\"/app.js\"></script>"
                               "<script>window.inline_blocked_ran = true;</script>"
                               "<script>" + INLINE_ALLOWED + "</script>"
                               "</head><body><p>设置</p></body></html>"};
    // clang-format on
    a->files["/other.html"] = {"text/html", "<html><head></head><body>other</body></html>"};
    // Runs first in the page and records the directive of each policy violation, so a test can
    // clear and read violations.
    a->files["/app.js"] = {
        "text/javascript",
        "window.app_js_ran = true; window.violations = [];"
        "document.addEventListener('securitypolicyviolation', (e) => violations.push(e.violatedDirective));"};
    a->files["/style.css"] = {"text/css", "<head>body{}"};
    // Only "/index.html" gets a hash, so the policy of "/other.html" holds script-src 'self'
    // alone.
    a->hashes["/index.html"] = {sha256_source(INLINE_ALLOWED)};
    return a;
}

// The calls that reached the permission check.
struct Checked {
    std::string command, window;
    bool own;
};
// Shared by all tests and never reset between them; a test that counts entries clears the list
// first.
std::vector<Checked> checked;
// Responders kept unanswered, so a test can resolve them later, even after a reload.
std::vector<Responder> held;

// Returning false leaves the command unhandled, and the page gets "command `<name>` not found".
// Names are compared exactly, so 'Echo' is not handled.
bool handle(CommandCall& call) {
    if (call.command == "echo") {
        call.responder.resolve(Json{{"args", call.args}, {"window", call.window}});
    } else if (call.command == "fail") {
        call.responder.reject(Json("出错了: failure text"));
    } else if (call.command == "later") {
        // Answered from another thread after the handler returned.
        std::thread([r = call.responder, args = call.args] { r.resolve(args); }).detach();
    } else if (call.command == "hold") {
        held.push_back(call.responder);
    } else if (call.command == "flag") {
        // bool_arg reports both a missing argument and one of the wrong type; the error text is
        // passed straight to the page.
        auto v = call.bool_arg("enabled");
        if (v)
            call.responder.resolve(Json(*v));
        else
            call.responder.reject(v.error());
    } else {
        return false;
    }
    return true;
}

// Every call is recorded. Returning a text refuses the call with that text as the page's error,
// while nullopt lets it through; only "window|show" is refused.
std::optional<std::string> check(std::string_view command, std::string_view window, bool own) {
    checked.push_back({std::string(command), std::string(window), own});
    if (command == "window|show") return "command window|show not allowed: not granted to window `main`";
    return std::nullopt;
}

TEST(PageScheme, ServesTheStoreWithThePolicyFirstInTheHead) {
    // All tests share one view; a test that leaves index.html loads it again before it ends.
    QWebEngineView* view = show_main_page();
    ASSERT_TRUE(view);
    EXPECT_EQ(eval_js(view, "location.origin"), Json("dedu://localhost"));
    EXPECT_EQ(eval_js(view, "location.href"), Json("dedu://localhost/index.html"));
    // The policy element has to be the first child of head, ahead of every script, so that it
    // covers them all.
    EXPECT_EQ(eval_js(view, "document.head.firstElementChild.outerHTML"),
              Json("<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'self'; script-src 'self' " +
                   sha256_source(INLINE_ALLOWED) + "\">"));
    EXPECT_EQ(eval_js(view, "document.title"), Json("dedu · 设置"));
    // The policy holds: our script and the hashed inline script run, another
    // inline script does not.
    EXPECT_EQ(eval_js(view, "window.app_js_ran === true"), Json(true));
    EXPECT_EQ(eval_js(view, "window.inline_allowed === true"), Json(true));
    // The unlisted inline script never ran, so its flag is still undefined.
    EXPECT_EQ(eval_js(view, "window.inline_blocked_ran === undefined"), Json(true));
    EXPECT_TRUE(view->page()->profile()->isOffTheRecord());
}

TEST(PageScheme, OtherFilesAreServedUnchangedAndUnknownOnesFail) {
    QWebEngineView* view = show_main_page();
    ASSERT_TRUE(view);
    // The engine has no fetch() for custom schemes in Qt 6.4; XHR it is.
    auto get = [&](const std::string& path) {
        return await_js(
            view, "new Promise((resolve, reject) => { const x = new XMLHttpRequest(); x.open('GET', '" + path +
                      "'); x.onload = () => resolve({type: x.getResponseHeader('content-type'), text: x.responseText});"
                      " x.onerror = () => reject('failed'); x.send(); })");
    };
    // The CSS is served unchanged with its stored type, "<head>" included; only pages get the
    // policy inserted.
    EXPECT_EQ(get("/style.css"), (Json{{"ok", true}, {"value", {{"type", "text/css"}, {"text", "<head>body{}"}}}}));
    EXPECT_EQ(get("/missing.js"), (Json{{"ok", false}, {"value", "failed"}}));
    Json page = get("/other.html");
    // "/other.html" gets the policy at the head's start as well, without hashes because the store
    // lists none for it.
    EXPECT_EQ(page["value"]["text"], Json("<html><head><meta http-equiv=\"Content-Security-Policy\" "
                                          "content=\"default-src 'self'; script-src 'self'\">"
                                          "</head><body>other</body></html>"));
}

// A URL counts as an own page only with scheme dedu, host localhost, no port and no user info.
TEST(PageScheme, OnlyOwnUrlsCountAsOwnPages) {
    struct Row {
        const char* url;
        bool own;
    } rows[] = {
        {"dedu://localhost/index.html", true},       {"dedu://localhost/", true},
        {"dedu://localhost:8080/index.html", false}, {"dedu://user@localhost/index.html", false},
        {"dedu://other/index.html", false},          {"https://localhost/index.html", false},
        {"http://dedu.localhost/", false},           {"data:text/html,x", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.url);
        EXPECT_EQ(detail::is_own_page(QUrl(QString::fromUtf8(row.url))), row.own);
    }
}

TEST(PageLockDown, NavigationElsewhereAndNewWindowsAreRefused) {
    QWebEngineView* view = show_main_page();
    ASSERT_TRUE(view);
    std::vector<QUrl> loads;
    ScopedConnection c(
        QObject::connect(view->page(), &QWebEnginePage::urlChanged, [&](const QUrl& u) { loads.push_back(u); }));
    // window.open returns null, so no new window is opened, even for a page of the store.
    EXPECT_EQ(eval_js(view, "window.open('dedu://localhost/other.html') === null"), Json(true));
    eval_js(view, "(location.href = 'https://example.com/', 0)");
    eval_js(view, "(location.href = 'dedu://elsewhere/index.html', 0)");
    // The refused navigations were taken before this allowed one.
    eval_js(view, "(setTimeout(() => { location.href = 'dedu://localhost/other.html'; }, 0), 0)");
    ASSERT_TRUE(wait_for([&] { return view->url().path() == "/other.html"; }));
    // Every URL the page reached was an own page, so the refused navigations never changed the
    // URL.
    for (const QUrl& u : loads) EXPECT_TRUE(detail::is_own_page(u)) << u.toString().toStdString();
    c.disconnect();
    EXPECT_FALSE(view->acceptDrops());
    EXPECT_FALSE(view->page()->settings()->testAttribute(QWebEngineSettings::NavigateOnDropEnabled));
    // Loads index.html again so the next test starts from the window's page.
    ASSERT_TRUE(load_page(view, QUrl("dedu://localhost/index.html")));
}

TEST(PageLockDown, OnlyPagesOfTheStoreAreNavigatedTo) {
    QWebEngineView* view = show_main_page();
    ASSERT_TRUE(view);
    std::vector<QUrl> loads;
    ScopedConnection c(
        QObject::connect(view->page(), &QWebEnginePage::urlChanged, [&](const QUrl& u) { loads.push_back(u); }));
    // Of our scheme and host, but no page of the store: nothing there, a
    // script, the bare root.
    for (const char* url : {"dedu://localhost/evil.html", "dedu://localhost/app.js", "dedu://localhost/",
                            "dedu://localhost/index.html/x"}) {
        SCOPED_TRACE(url);
        eval_js(view, std::string("(location.href = '") + url + "', 0)");
    }
    // A query and a fragment do not stop a store page from matching, and the full URL is kept as
    // given.
    eval_js(view, "(setTimeout(() => { location.href = 'dedu://localhost/other.html?x=1#y'; }, 0), 0)");
    ASSERT_TRUE(wait_for([&] { return view->url().path() == "/other.html"; }));
    c.disconnect();
    // Exactly one URL change: none of the four refused navigations produced one.
    ASSERT_EQ(loads.size(), 1u);
    EXPECT_EQ(loads[0].toString().toStdString(), "dedu://localhost/other.html?x=1#y");
    ASSERT_TRUE(load_page(view, QUrl("dedu://localhost/index.html")));
}

// A load that fails (the scheme serves only GET) brings the window's page
// back, a fresh document of it, also after hiding and showing.
TEST(PageLockDown, AFailedLoadShowsTheWindowsPageAgain) {
    QWebEngineView* view = show_main_page();
    ASSERT_TRUE(view);
    std::vector<std::pair<QWebEngineLoadingInfo::LoadStatus, std::string>> seen;
    ScopedConnection c(QObject::connect(
        view->page(), &QWebEnginePage::loadingChanged,
        [&](const QWebEngineLoadingInfo& i) { seen.emplace_back(i.status(), i.url().path().toStdString()); }));
    // window.earlier marks the old document. The POST to "/other.html" fails, because the scheme
    // serves only GET.
    eval_js(view, "(window.earlier = true, Object.assign(document.body.appendChild(document.createElement('form')),"
                  " {method: 'post', action: '/other.html'}).submit(), 0)");
    using S = QWebEngineLoadingInfo;
    // The failed load of "/other.html" is followed by a load of "/index.html" that succeeds.
    const std::vector<std::pair<S::LoadStatus, std::string>> want = {{S::LoadStartedStatus, "/other.html"},
                                                                     {S::LoadFailedStatus, "/other.html"},
                                                                     {S::LoadStartedStatus, "/index.html"},
                                                                     {S::LoadSucceededStatus, "/index.html"}};
    ASSERT_TRUE(wait_for([&] { return seen.size() >= want.size(); }));
    c.disconnect();
    EXPECT_EQ(seen, want);
    // Waits until the bridge exists and the document is complete before its state is read.
    ASSERT_TRUE(
        wait_for([&] { return eval_js(view, "!!window.__DEDU__ && document.readyState") == Json("complete"); }));
    // earlier is undefined, so this is a fresh document and not the old one restored.
    EXPECT_EQ(eval_js(view, "[location.href, document.title, window.earlier === undefined]"),
              Json::parse(R"(["dedu://localhost/index.html", "dedu · 设置", true])"));
    // Hiding and showing keeps the page, and the command channel still answers.
    ASSERT_TRUE(app().get_window("main")->hide());
    ASSERT_TRUE(app().get_window("main")->show());
    EXPECT_EQ(eval_js(view, "location.href"), Json("dedu://localhost/index.html"));
    EXPECT_EQ(await_js(view, "__DEDU__.invoke('echo', {})"),
              (Json{{"ok", true}, {"value", Json{{"args", Json::object()}, {"window", "main"}}}}));
}

// A navigation to no page of the store is refused and the document stays;
// one the engine carries out without asking (about:blank, about:srcdoc) has
// the window's page loaded again, a fresh document of it.
TEST(PageLockDown, NoNavigationTakesTheWindowsPageAway) {
    QWebEngineView* view = show_main_page();
    ASSERT_TRUE(view);
    // Kept means the navigation is refused and the document stays; PageAgain means the window's
    // page is loaded afresh.
    enum class Ends { Kept, PageAgain };
    struct Row {
        const char* name;
        std::string navigate;  // a script of the page, or a URL the view loads
        bool from_page;
        Ends ends;
    } rows[] = {
        {"about:blank from the page", "location.href = 'about:blank'", true, Ends::PageAgain},
        {"about:blank loaded", "about:blank", false, Ends::PageAgain},
        {"about:srcdoc from the page", "location.href = 'about:srcdoc'", true, Ends::PageAgain},
        {"about:srcdoc loaded", "about:srcdoc", false, Ends::PageAgain},
        {"javascript:", "location.href = \"javascript:'replaced'\"", true, Ends::Kept},
        {"blob:", "location.href = URL.createObjectURL(new Blob(['<p>b</p>'], {type: 'text/html'}))", true, Ends::Kept},
        {"data:", "location.href = 'data:text/html,<p>d</p>'", true, Ends::Kept},
        {"another host", "location.href = 'dedu://elsewhere/index.html'", true, Ends::Kept},
        {"another scheme", "location.href = 'https://example.com/'", true, Ends::Kept},
        {"no page of the store", "location.href = 'dedu://localhost/app.js'", true, Ends::Kept},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> urls;
        ScopedConnection c(QObject::connect(view->page(), &QWebEnginePage::urlChanged,
                                            [&](const QUrl& u) { urls.push_back(u.toString().toStdString()); }));
        // Before each row the marker is set and the recorded violations are cleared, so every row
        // starts from a known document state.
        eval_js(view, "(window.marker = true, violations.length = 0, 0)");
        if (row.from_page)
            eval_js(view, "(" + row.navigate + ", 0)");
        else
            view->load(QUrl(QString::fromStdString(row.navigate)));
        // True only in a new, fully loaded document of "/index.html" with the bridge in place; the
        // missing marker shows the document is new.
        const std::string page_again = "window.marker === undefined && document.readyState === 'complete' && "
                                       "!!window.__DEDU__ && location.href === 'dedu://localhost/index.html'";
        if (row.ends == Ends::PageAgain) {
            ASSERT_TRUE(wait_for([&] { return !view->page()->isLoading() && eval_js(view, page_again) == Json(true); }))
                << eval_js(view, "location.href").dump();
            EXPECT_EQ(urls.back(), "dedu://localhost/index.html");
        } else {
            // A later navigation of the page goes through: the refused one
            // was taken before it.
            eval_js(view, "(setTimeout(() => { location.href = 'dedu://localhost/other.html'; }, 0), 0)");
            ASSERT_TRUE(wait_for([&] { return view->url().path() == "/other.html" && !view->page()->isLoading(); }));
            // The only URL change is the later allowed navigation, so the refused one changed
            // nothing.
            EXPECT_EQ(urls, std::vector<std::string>{"dedu://localhost/other.html"});
            ASSERT_TRUE(load_page(view, QUrl("dedu://localhost/index.html")));
        }
        c.disconnect();
    }
    // After every row, the channel of the final document still answers.
    EXPECT_EQ(await_js(view, "__DEDU__.invoke('echo', {})"),
              (Json{{"ok", true}, {"value", Json{{"args", Json::object()}, {"window", "main"}}}}));
}

TEST(CommandChannel, RoundTripOfJsonArgumentsAndErrors) {
    QWebEngineView* view = show_main_page();
    ASSERT_TRUE(view);
    const std::string args =
        R"({"n":5,"f":1.5,"neg":-7,"s":"设置 \"q\" \\ \n","list":[true,null,{"k":[]}],"big":9007199254740991})";
    struct Row {
        const char* name;
        std::string call;
        Json expected;
    } rows[] = {
        {"echo with JSON arguments", "__DEDU__.invoke('echo', " + args + ")",
         Json{{"ok", true}, {"value", Json{{"args", Json::parse(args)}, {"window", "main"}}}}},
        {"no arguments give an empty map", "__DEDU__.invoke('echo')",
         Json{{"ok", true}, {"value", Json{{"args", Json::object()}, {"window", "main"}}}}},
        {"error value", "__DEDU__.invoke('fail', {})", Json{{"ok", false}, {"value", "出错了: failure text"}}},
        {"answer from another thread", "__DEDU__.invoke('later', {x: [1, 2]})",
         Json{{"ok", true}, {"value", Json{{"x", {1, 2}}}}}},
        {"boolean argument", "__DEDU__.invoke('flag', {enabled: true})", Json{{"ok", true}, {"value", true}}},
        {"invalid argument", "__DEDU__.invoke('flag', {enabled: 'yes'})",
         Json{{"ok", false},
              {"value", "invalid argument `enabled` of command `flag`: expected a boolean, found string \"yes\""}}},
        {"missing argument", "__DEDU__.invoke('flag', {})",
         Json{{"ok", false}, {"value", "invalid argument `enabled` of command `flag`: missing"}}},
        {"arguments that are no map", "__DEDU__.invoke('echo', [1])",
         Json{{"ok", false}, {"value", "invalid arguments of command `echo`: expected a map, found sequence"}}},
        {"not handled", "__DEDU__.invoke('Echo', {})", Json{{"ok", false}, {"value", "command `Echo` not found"}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(await_js(view, row.call), row.expected);
    }
    // Every call reached the check from window "main" on an own page.
    for (const auto& c : checked) {
        EXPECT_EQ(c.window, "main");
        EXPECT_TRUE(c.own);
    }
}

// checked is cleared first because earlier tests have filled it. The four entries are two
// window|is_visible calls, then window|show, then app|version.
TEST(CommandChannel, FrameworkCommandsPassThePermissionCheckFirst) {
    QWebEngineView* view = show_main_page();
    ASSERT_TRUE(view);
    checked.clear();
    // is_visible follows the window: true while it is shown, false after hide.
    EXPECT_EQ(await_js(view, "__DEDU__.invoke('window|is_visible', {})"), (Json{{"ok", true}, {"value", true}}));
    ASSERT_TRUE(app().get_window("main")->hide());
    EXPECT_EQ(await_js(view, "__DEDU__.invoke('window|is_visible', {})"), (Json{{"ok", true}, {"value", false}}));
    ASSERT_TRUE(app().get_window("main")->show());
    EXPECT_EQ(await_js(view, "__DEDU__.invoke('window|show', {})"),
              (Json{{"ok", false}, {"value", "command window|show not allowed: not granted to window `main`"}}));
    // Granted, but without a body here.
    EXPECT_EQ(await_js(view, "__DEDU__.invoke('app|version', {})"),
              (Json{{"ok", false}, {"value", "command `app|version` not found"}}));
    // app|version passes the check yet has no handler, so the check runs before a handler is
    // looked for.
    ASSERT_EQ(checked.size(), 4u);
    EXPECT_EQ(checked[2].command, "window|show");
    EXPECT_EQ(checked[3].command, "app|version");
}

TEST(CommandChannel, AReplyForAnEarlierDocumentIsDropped) {
    QWebEngineView* view = show_main_page();
    ASSERT_TRUE(view);
    held.clear();
    // The first responder belongs to the document that the reload replaces.
    eval_js(view, "(window.earlier = true, __DEDU__.invoke('hold', {}), 0)");
    ASSERT_TRUE(wait_for([] { return held.size() == 1; }));
    view->reload();
    ASSERT_TRUE(
        wait_for([&] { return eval_js(view, "!!window.__DEDU__ && window.earlier === undefined") == Json(true); }));
    eval_js(view, "(window.first = null, __DEDU__.invoke('hold', {}).then((v) => { window.first = v; }), 0)");
    ASSERT_TRUE(wait_for([] { return held.size() == 2; }));
    // The stale answer is resolved first but reaches no listener; the new document gets only
    // "fresh".
    held[0].resolve(Json("stale"));
    held[1].resolve(Json("fresh"));
    ASSERT_TRUE(wait_for([&] { return !eval_js(view, "window.first").is_null(); }));
    EXPECT_EQ(eval_js(view, "window.first"), Json("fresh"));
}

TEST(CommandChannel, EventsReachTheListenersOfThePage) {
    QWebEngineView* view = show_main_page();
    ASSERT_TRUE(view);
    // listen returns a function that removes the listener; it is kept as window.stop.
    eval_js(view, "(window.got = [], window.stop = __DEDU__.listen('tray://check-update', (e) => got.push(e)), 0)");
    ASSERT_TRUE(app().emit("tray://check-update", nullptr));
    // An event emitted from another thread reaches the page as well, with its payload.
    std::thread([] { (void)app().emit("tray://check-update", Json{{"from", "worker"}}); }).join();
    ASSERT_TRUE(wait_for([&] { return eval_js(view, "got.length") == Json(2); }));
    EXPECT_EQ(eval_js(view, "got"), Json::parse(R"([{"event":"tray://check-update","payload":null},
                                                    {"event":"tray://check-update","payload":{"from":"worker"}}])"));
    eval_js(view, "(stop(), 0)");
    // emit still reports success after stop, although no listener is left for this event.
    ASSERT_TRUE(app().emit("tray://check-update", nullptr));
    eval_js(view, "(window.other = [], __DEDU__.listen('x', (e) => other.push(e)), 0)");
    // Once the "x" event has arrived, the earlier emit after stop has been processed too; got
    // still being 2 then shows that the stopped listener received nothing.
    ASSERT_TRUE(app().emit("x", 1));
    ASSERT_TRUE(wait_for([&] { return eval_js(view, "other.length") == Json(1); }));
    EXPECT_EQ(eval_js(view, "got.length"), Json(2));
}

}  // namespace

// The command handler and the permission check are installed before the app runs; every test in
// this file shares this one app.
int run(int argc, char** argv) {
    Builder b;
    b.invoke_handler(handle);
    auto ctx = test_context(assets());
    ctx.permissions = check;
    return run_tests_in_app(argc, argv, std::move(b), std::move(ctx));
}

}  // namespace dedu::desktop::qtest

int main(int argc, char** argv) { return dedu::desktop::qtest::run(argc, argv); }

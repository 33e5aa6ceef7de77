/*
 * Hosts a test program inside a built App: run_tests_in_app builds it, saves the App from the
 * setup hook and runs every case from a zero-delay timer, then ends the loop with their result.
 * The helpers reach windows through app(): window_widget reads the core's window map under its
 * mutex, and web_view casts that widget. eval_js, await_js, show_main_page and load_page ask the
 * page questions whose answers come back later, so each pumps events with wait_for. app() is
 * usable only once setup has run.
 */
#include "qt_test_app.hpp"

#include <QApplication>
#include <QTimer>
#include <QWebEnginePage>
#include <QWebEngineView>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <optional>

#include "desktop/qt/core.hpp"
#include "desktop/qt/window.hpp"

namespace dedu::desktop::qtest {

namespace {
// Set by the setup hook; app() dereferences it without a check.
std::optional<App> the_app;
}

std::optional<std::string> TestAssets::load_asset(std::string_view path) const {
    auto it = files.find(path);
    if (it == files.end()) return std::nullopt;
    return it->second.body;
}

std::vector<std::string> TestAssets::hashes_for_page(std::string_view path) const {
    auto it = hashes.find(path);
    // A page with no entry gets an empty list of hashes.
    return it == hashes.end() ? std::vector<std::string>{} : it->second;
}

std::string TestAssets::content_type_for(std::string_view path) const {
    auto it = files.find(path);
    return it == files.end() ? "application/octet-stream" : it->second.type;
}

AppContext test_context(std::unique_ptr<AssetStore> assets) {
    AppContext ctx;
    ctx.identity = {"dedu", "ve-reraraded", "1.1.0", "com.vexo.ve-reraraded"};
    WindowConfig main;
    main.label = "main";
    main.url = "index.html";
    main.title = "dedu · 设置";
    main.width = 720;
    main.height = 560;
    main.min_width = 480;
    main.min_height = 420;
    main.center = true;
    main.visible = false;
    ctx.windows.push_back(main);
    ctx.csp = "default-src 'self'; script-src 'self'";
    ctx.plugins.deep_link_schemes = {"qvhelper"};
    ctx.assets = std::move(assets);
    Image icon;
    icon.width = icon.height = 16;
    // 256 pixels of one colour at 4 bytes each make 1024 bytes.
    for (int i = 0; i < 16 * 16; ++i) icon.rgba.insert(icon.rgba.end(), {0x16, 0xA0, 0x85, 0xFF});
    ctx.default_window_icon = icon;
    return ctx;
}

void set_test_environment() {
    // Overwrite 0 keeps a QT_QPA_PLATFORM that is already set (the X11 tests use xcb); the sandbox
    // variable is always forced.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    if (::getuid() == 0) setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
}

int run_tests_in_app(int argc, char** argv, Builder builder, AppContext ctx, std::function<void(App&)> before_tests) {
    ::testing::InitGoogleTest(&argc, argv);
    // Listing the tests needs no application, so it returns before anything is built.
    if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
    set_test_environment();

    // The application sees only the program name, never gtest's arguments.
    std::vector<std::string> args{argv[0]};
    // Stays 1 when the loop ends without the timer having run the cases, so that run counts as a
    // failure.
    int tests = 1;
    builder.args(args);
    builder.setup([&tests, &before_tests](App& a) -> Status<std::string> {
        the_app = a;
        if (before_tests) before_tests(a);
        // The zero-delay timer lets setup return first and runs the cases inside the running event
        // loop; `tests` is captured by reference and outlives the loop.
        QTimer::singleShot(0, [&tests] {
            tests = RUN_ALL_TESTS();
            the_app->exit(tests);
        });
        return Ok{};
    });
    // A failed build returns 2, apart from gtest's 0 and 1.
    auto built = std::move(builder).build(std::move(ctx));
    if (!built) {
        std::fprintf(stderr, "build failed: %s\n", built.error().c_str());
        return 2;
    }
    (void)std::move(*built).run();
    return tests;
}

App& app() { return *the_app; }

bool wait_for(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        // Blocks for at most 50 ms when no events arrive, so cond and the deadline are checked
        // again at least that often.
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
    }
    return true;
}

QWidget* window_widget(std::string_view label) {
    auto& core = app().core();
    // The window map is read under the core's mutex, as other threads also reach it.
    std::lock_guard lk(core.m);
    auto it = core.windows.find(label);
    return it == core.windows.end() ? nullptr : it->second->widget.data();
}

QWebEngineView* web_view(std::string_view label) {
    // The cast treats every window widget as a HostWindow; view() is a web view only after the
    // first show.
    auto* w = static_cast<detail::HostWindow*>(window_widget(label));
    return w ? qobject_cast<QWebEngineView*>(w->view()) : nullptr;
}

Json eval_js(QWebEngineView* view, const std::string& expression) {
    // Shared with the callback: it may come after a time-out has returned.
    auto result = std::make_shared<std::optional<QString>>();
    view->page()->runJavaScript(QString::fromStdString("JSON.stringify((() => (" + expression + "))() ?? null)"),
                                [result](const QVariant& v) { *result = v.toString(); });
    // The string "<no answer>" marks a time-out, apart from a script whose value is null.
    if (!wait_for([&] { return result->has_value(); })) return Json("<no answer>");
    return Json::parse((*result)->toStdString(), nullptr, false);
}

Json await_js(QWebEngineView* view, const std::string& expression) {
    // Resets window.__await, runs the expression in a promise chain that stores its outcome there,
    // and ends with `, 0` so the outer script returns at once instead of handing back the promise.
    eval_js(view, "(window.__await = null, Promise.resolve().then(() => (" + expression +
                      ")).then((v) => { window.__await = {ok: true, value: v ?? null}; },"
                      " (e) => { window.__await = {ok: false, value: e instanceof Error ? String(e) : e}; }), 0)");
    Json r;
    // On time-out r is left null, or the string "<no answer>" if the last eval went unanswered.
    wait_for([&] {
        r = eval_js(view, "window.__await");
        return !r.is_null();
    });
    return r;
}

QWebEngineView* show_main_page() {
    auto w = app().get_window("main");
    if (!w || !w->show()) return nullptr;
    QWebEngineView* view = web_view("main");
    if (!view) return nullptr;
    bool loaded = false;
    wait_for([&] {
        // A page counts as ready when no load is running, its document is complete and
        // window.__DEDU__ is set.
        loaded = !view->page()->isLoading() &&
                 eval_js(view, "document.readyState === 'complete' && !!window.__DEDU__") == Json(true);
        return loaded;
    });
    return loaded ? view : nullptr;
}

bool load_page(QWebEngineView* view, const QUrl& url) {
    // Qt reports one start and one end per busy spell of the page, so a load
    // begun while another is under way may pass without a signal of its own:
    // a new document of `url` that has loaded is what tells.
    if (eval_js(view, "(window.__replaced = false, 0)") != Json(0)) return false;
    view->load(url);
    const std::string loaded = "window.__replaced === undefined && document.readyState === 'complete' && "
                               "!!window.__DEDU__ && location.href === '" +
                               url.toString().toStdString() + "'";
    // Also requires location.href to equal the url text exactly.
    return wait_for([&] { return !view->page()->isLoading() && eval_js(view, loaded) == Json(true); });
}

}  // namespace dedu::desktop::qtest

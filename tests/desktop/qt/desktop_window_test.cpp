// Windows by label on Qt's offscreen platform.
#include <QApplication>
#include <QGuiApplication>
#include <QIcon>
#include <QScreen>
#include <QWidget>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "desktop/qt/core.hpp"
#include "qt_test_app.hpp"

namespace dedu::desktop::qtest {
namespace {

// The store holds a single page, /index.html, whose body reads "main"; test_context points window
// "main" at index.html.
std::unique_ptr<AssetStore> assets() {
    auto a = std::make_unique<TestAssets>();
    a->files["/index.html"] = {"text/html", "<html><head></head><body>main</body></html>"};
    return a;
}

// Runs f on a thread of its own while the GUI thread goes on with its events.
template <class F>
auto on_thread(F f) {
    std::optional<decltype(f())> result;
    std::atomic<bool> done{false};
    std::thread t([&] {
        result.emplace(f());
        done = true;
    });
    // The wait processes events instead of blocking in join, so the GUI thread can still handle
    // what the worker's calls send to it; t.join() then only collects a thread that has already
    // finished.
    EXPECT_TRUE(wait_for([&] { return done.load(); }));
    t.join();
    return std::move(*result);
}

TEST(Windows, CreatedHiddenFromTheirSettingsWithoutAWebEngine) {
    auto w = app().get_window("main");
    ASSERT_TRUE(w);
    EXPECT_EQ(w->label(), "main");
    // Labels are matched exactly: "Main" finds nothing, and "settings" is not a configured label.
    EXPECT_FALSE(app().get_window("Main"));
    EXPECT_FALSE(app().get_window("settings"));
    // is_visible can fail, so the assertion checks that the call succeeded before the value is
    // read.
    auto visible = w->is_visible();
    ASSERT_TRUE(visible);
    EXPECT_FALSE(*visible);

    QWidget* widget = window_widget("main");
    ASSERT_TRUE(widget);
    EXPECT_EQ(widget->windowTitle().toStdString(), "dedu · 设置");
    EXPECT_EQ(widget->size(), QSize(720, 560));
    EXPECT_EQ(widget->minimumSize(), QSize(480, 420));
    EXPECT_EQ(widget->maximumSize(), QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX));
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    // The window's centre may lie up to 2 pixels from the centre of the screen's available area,
    // summed over both axes.
    EXPECT_LE((widget->geometry().center() - screen.center()).manhattanLength(), 2);
    // The 16 x 16 RGBA image from test_context becomes an icon with exactly one size.
    EXPECT_EQ(widget->windowIcon().availableSizes(), QList<QSize>{QSize(16, 16)});
    // The web engine is not started until the window is first shown.
    EXPECT_FALSE(web_view("main"));
    EXPECT_EQ(app().core().web, nullptr);

    // The first show is what creates the web view and the engine held in core().web.
    ASSERT_TRUE(w->show());
    EXPECT_TRUE(*w->is_visible());
    EXPECT_TRUE(web_view("main"));
    EXPECT_NE(app().core().web, nullptr);
}

TEST(Windows, RequestsFromAnotherThreadWaitForTheGuiThread) {
    auto w = app().get_window("main");
    ASSERT_TRUE(w);
    // Each state is read after its call returns, so the sequence {false, true} shows that hide and
    // show had taken effect before returning to the worker.
    auto states = on_thread([w] {
        std::vector<bool> seen;
        (void)w->hide();
        seen.push_back(*w->is_visible());
        (void)w->show();
        seen.push_back(*w->is_visible());
        return seen;
    });
    EXPECT_EQ(states, (std::vector<bool>{false, true}));
    // The window is left shown for the cases that follow.
    EXPECT_TRUE(window_widget("main")->isVisible());
}

TEST(Windows, UnminimizeLeavesAMaximisedWindowMaximised) {
    auto w = app().get_window("main");
    QWidget* widget = window_widget("main");
    widget->showMaximized();
    // Minimised with the maximised flag kept; unminimize must clear only the minimised flag.
    widget->setWindowState(Qt::WindowMaximized | Qt::WindowMinimized);
    ASSERT_TRUE(w->unminimize());
    EXPECT_EQ(widget->windowState(), Qt::WindowMaximized);
    widget->showNormal();
    widget->setWindowState(Qt::WindowMinimized);
    // The second round runs on the worker thread, from a plain minimised state, and must end in no
    // state at all.
    ASSERT_TRUE(on_thread([w] { return w->unminimize(); }));
    EXPECT_EQ(widget->windowState(), Qt::WindowNoState);
}

TEST(Windows, SetFocusActivatesTheWindow) {
    auto w = app().get_window("main");
    // "extra" is the hidden second window that run() adds to the configuration.
    auto extra = app().get_window("extra");
    ASSERT_TRUE(extra->show());
    ASSERT_TRUE(extra->set_focus());
    // Activation does not happen at once, so the case waits for it in both directions.
    ASSERT_TRUE(wait_for([] { return QApplication::activeWindow() == window_widget("extra"); }));
    ASSERT_TRUE(w->set_focus());
    EXPECT_TRUE(wait_for([] { return QApplication::activeWindow() == window_widget("main"); }));
    // Hiding "extra" again leaves it as the other cases expect it.
    ASSERT_TRUE(extra->hide());
}

TEST(Windows, ACloseThatAHandlerRefusesKeepsTheWindow) {
    auto w = app().get_window("main");
    ASSERT_TRUE(w->show());
    std::vector<std::string> seen;
    w->on_window_event([&seen](WindowEvent& e) {
        if (e.kind != WindowEvent::Kind::close_requested) return;
        seen.push_back("first");
        e.prevent_close();
    });
    // Registered from another thread: queued to the GUI thread.
    on_thread([w, &seen] {
        w->on_window_event([&seen](WindowEvent& e) {
            if (e.kind == WindowEvent::Kind::close_requested)
                seen.push_back(e.close_prevented() ? "second, prevented" : "second");
        });
        return 0;
    });
    bool queued = false;
    // The marker is queued after the registration made from the worker; waiting for it gives that
    // queued registration time to run before the close.
    ASSERT_TRUE(app().run_on_main_thread([&queued] { queued = true; }));
    ASSERT_TRUE(wait_for([&] { return queued; }));
    // close() returns false because a handler refused; the second handler runs after the first and
    // sees its refusal.
    EXPECT_FALSE(window_widget("main")->close());
    EXPECT_EQ(seen, (std::vector<std::string>{"first", "second, prevented"}));
    EXPECT_TRUE(*w->is_visible());
    EXPECT_TRUE(app().get_window("main"));
}

TEST(Windows, AnUnrefusedCloseDestroysTheWindowAndTheApplicationGoesOn) {
    auto extra = app().get_window("extra");
    ASSERT_TRUE(extra);
    ASSERT_TRUE(extra->show());
    // With main hidden, "extra" is the only visible window, so its close checks that losing the
    // last visible window does not end the loop.
    ASSERT_TRUE(app().get_window("main")->hide());
    EXPECT_TRUE(window_widget("extra")->close());
    EXPECT_FALSE(app().get_window("extra"));
    // The handle outlives its window, and its calls then fail with this message.
    auto gone = extra->show();
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), "window `extra` no longer exists");
    // No window is visible and the loop still runs.
    bool ran = false;
    ASSERT_TRUE(app().run_on_main_thread([&ran] { ran = true; }));
    EXPECT_TRUE(wait_for([&] { return ran; }));
}

}  // namespace

// Adds a hidden window "extra" with an empty url beside "main", then runs every case inside the
// built application.
int run(int argc, char** argv) {
    auto ctx = test_context(assets());
    WindowConfig extra;
    extra.label = "extra";
    extra.url = "";
    extra.title = "extra";
    extra.visible = false;
    ctx.windows.push_back(extra);
    return run_tests_in_app(argc, argv, Builder(), std::move(ctx));
}

}  // namespace dedu::desktop::qtest

int main(int argc, char** argv) { return dedu::desktop::qtest::run(argc, argv); }

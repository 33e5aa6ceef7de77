// The folder dialogs of the dialog plugin on Qt's offscreen platform: one at
// a time in the order asked for, the others waiting without a window or a
// thread, window "main" shown around the dialog on screen, and a stopped
// request dropped while it waits.
#include <QApplication>
#include <QFileDialog>
#include <QWindow>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "desktop/plugins.hpp"
#include "qt_test_app.hpp"
#include "support/temp_dir.hpp"

namespace dedu::desktop::qtest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Every folder dialog that exists, shown or not.
std::vector<QFileDialog*> file_dialogs() {
    std::vector<QFileDialog*> out;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* d = qobject_cast<QFileDialog*>(w)) out.push_back(d);
    return out;
}

// The one dialog that exists and is shown, by its title; empty otherwise.
std::string shown_title() {
    const auto all = file_dialogs();
    if (all.size() != 1 || !all.front()->isVisible()) return {};
    return all.front()->windowTitle().toStdString();
}

// Threads of this process whose name starts with `prefix`.
std::size_t threads_named(const std::string& prefix) {
    std::size_t n = 0;
    for (const auto& t : fs::directory_iterator("/proc/self/task")) {
        std::ifstream comm(t.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name.starts_with(prefix)) ++n;
    }
    return n;
}

// The answers as "<title> dismissed" or "<title> <path>", in the order given.
struct Answers {
    std::vector<std::string> got;
    std::function<void(FolderPick)> to(const std::string& title) {
        return [this, title](FolderPick p) {
            if (auto* path = std::get_if<fs::path>(&p))
                got.push_back(title + " " + path->string());
            else if (std::holds_alternative<FolderDismissed>(p))
                got.push_back(title + " dismissed");
            else
                got.push_back(title + " other");
        };
    }
};

TEST(FolderDialogs, OneAtATimeInOrderAndTheWaitingOnesHoldNoWindowOrThread) {
    auto d = dialogs(app());
    ASSERT_TRUE(d);
    testing::TempDir tmp;
    fs::create_directories(tmp / "picked");
    Answers answers;
    constexpr int n = 20;
    for (int i = 0; i < n; ++i)
        d->pick_folder("d" + std::to_string(i), tmp.path(), "", {}, answers.to("d" + std::to_string(i)));
    ASSERT_TRUE(wait_for([] { return shown_title() == "d0"; }));
    // The dialog's file-system model runs one thread; the waiting requests none.
    ASSERT_TRUE(wait_for([] { return threads_named("QFileInfoGather") == 1; }));

    for (int i = 0; i < n; ++i) {
        const std::string title = "d" + std::to_string(i);
        SCOPED_TRACE(title);
        ASSERT_TRUE(wait_for([&] { return shown_title() == title; }));
        EXPECT_EQ(file_dialogs().size(), 1u);
        EXPECT_LE(threads_named("QFileInfoGather"), 1u);
        EXPECT_EQ(answers.got.size(), static_cast<std::size_t>(i));
        QFileDialog* shown = file_dialogs().front();
        if (i % 2 == 0) {
            shown->reject();
        } else {
            shown->setDirectory(QString::fromStdString((tmp / "picked").string()));
            static_cast<QDialog*>(shown)->accept();  // as the dialog's own button does
        }
        ASSERT_EQ(answers.got.size(), static_cast<std::size_t>(i + 1));
        EXPECT_EQ(answers.got.back(), title + (i % 2 == 0 ? " dismissed" : " " + (tmp / "picked").string()));
    }
    EXPECT_TRUE(wait_for([] { return file_dialogs().empty(); }));
}

TEST(FolderDialogs, AStoppedRequestIsDroppedWhileWaitingAndTheShownDialogStays) {
    auto d = dialogs(app());
    Answers answers;
    std::stop_source shown, waiting, early, last;
    early.request_stop();
    d->pick_folder("shown", std::nullopt, "", shown.get_token(), answers.to("shown"));
    d->pick_folder("early", std::nullopt, "", early.get_token(), answers.to("early"));
    d->pick_folder("waiting", std::nullopt, "", waiting.get_token(), answers.to("waiting"));
    d->pick_folder("last", std::nullopt, "", last.get_token(), answers.to("last"));
    ASSERT_TRUE(wait_for([] { return shown_title() == "shown"; }));

    // Stopped from another thread, as the registry does.
    std::thread([&] { waiting.request_stop(); }).join();
    ASSERT_TRUE(wait_for([&] { return answers.got.size() == 2; }));
    EXPECT_EQ(answers.got, (std::vector<std::string>{"early dismissed", "waiting dismissed"}));
    EXPECT_EQ(shown_title(), "shown");

    // The dialog on screen stays for the user, who answers it.
    std::thread([&] { shown.request_stop(); }).join();
    QFileDialog* on_screen = file_dialogs().front();
    EXPECT_FALSE(wait_for([&] { return answers.got.size() > 2 || shown_title() != "shown"; }, 500ms));
    testing::TempDir tmp;
    on_screen->setDirectory(QString::fromStdString(tmp.path().string()));
    static_cast<QDialog*>(on_screen)->accept();
    ASSERT_TRUE(wait_for([] { return shown_title() == "last"; }));
    EXPECT_EQ(answers.got,
              (std::vector<std::string>{"early dismissed", "waiting dismissed", "shown " + tmp.path().string()}));
    // A stop after the answer changes nothing.
    file_dialogs().front()->reject();
    last.request_stop();
    QApplication::processEvents();
    EXPECT_TRUE(wait_for([] { return file_dialogs().empty(); }));
    EXPECT_EQ(answers.got.back(), "last dismissed");
    EXPECT_EQ(answers.got.size(), 4u);
}

// Window "main" comes forward when a dialog that names it comes up, not
// while the request waits; the dialog is transient for it and above it. It
// goes back into hiding after the last dialog if it was hidden before.
TEST(FolderDialogs, WindowMainIsShownAroundTheDialogOnScreen) {
    auto d = dialogs(app());
    QWidget* main = window_widget("main");
    ASSERT_TRUE(main);
    ASSERT_FALSE(main->isVisible());
    Answers answers;
    // Counts the times the window was hidden.
    int hidden = 0;
    struct HideCounter : QObject {
        int* n;
        explicit HideCounter(int* count) : n(count) {}
        bool eventFilter(QObject*, QEvent* e) override {
            if (e->type() == QEvent::Hide) ++*n;
            return false;
        }
    } counter(&hidden);
    main->installEventFilter(&counter);

    auto on_top = [main](const std::string& title) {
        if (shown_title() != title || !main->isVisible()) return false;
        QWindow* dialog = file_dialogs().front()->windowHandle();
        return dialog && dialog->transientParent() == main->windowHandle();
    };
    d->pick_folder("first", std::nullopt, "main", {}, answers.to("first"));
    ASSERT_TRUE(wait_for([&] { return on_top("first"); }));
    ASSERT_TRUE(wait_for([] { return QGuiApplication::focusWindow() == file_dialogs().front()->windowHandle(); }));

    // The user hides the window while the first dialog is up; a second
    // request waits and leaves it hidden.
    main->hide();
    hidden = 0;
    d->pick_folder("second", std::nullopt, "main", {}, answers.to("second"));
    EXPECT_FALSE(wait_for([&] { return main->isVisible(); }, 500ms));
    EXPECT_EQ(shown_title(), "first");

    // The second dialog brings it back when it comes up.
    file_dialogs().front()->reject();
    ASSERT_TRUE(wait_for([&] { return on_top("second"); }));
    ASSERT_TRUE(wait_for([] { return QGuiApplication::focusWindow() == file_dialogs().front()->windowHandle(); }));

    // A third follows the second with the window kept up between them, and
    // hides it at the end.
    d->pick_folder("third", std::nullopt, "main", {}, answers.to("third"));
    QApplication::processEvents();  // the request is queued
    file_dialogs().front()->reject();
    ASSERT_TRUE(wait_for([&] { return on_top("third"); }));
    EXPECT_EQ(hidden, 0);
    file_dialogs().front()->reject();
    ASSERT_TRUE(wait_for([&] { return file_dialogs().empty() && !main->isVisible(); }));
    EXPECT_EQ(hidden, 1);
    EXPECT_EQ(answers.got, (std::vector<std::string>{"first dismissed", "second dismissed", "third dismissed"}));

    // Shown before, it stays shown.
    main->show();
    d->pick_folder("while shown", std::nullopt, "main", {}, answers.to("while shown"));
    ASSERT_TRUE(wait_for([&] { return on_top("while shown"); }));
    file_dialogs().front()->reject();
    ASSERT_TRUE(wait_for([] { return file_dialogs().empty(); }));
    QApplication::processEvents();
    EXPECT_TRUE(main->isVisible());

    // Minimised, it is not made the dialog's owner: window managers hide the
    // transients of a minimised window.
    main->setWindowState(Qt::WindowMinimized);
    d->pick_folder("while minimised", std::nullopt, "main", {}, answers.to("while minimised"));
    ASSERT_TRUE(wait_for([] { return shown_title() == "while minimised"; }));
    EXPECT_EQ(file_dialogs().front()->windowHandle()->transientParent(), nullptr);
    file_dialogs().front()->reject();
    ASSERT_TRUE(wait_for([] { return file_dialogs().empty(); }));
    main->setWindowState(Qt::WindowNoState);
    main->hide();
    main->removeEventFilter(&counter);
}

}  // namespace
}  // namespace dedu::desktop::qtest

int main(int argc, char** argv) {
    using namespace dedu::desktop;
    Builder b;
    b.plugin(dialog_plugin());
    auto ctx = qtest::test_context(nullptr);
    ctx.windows.front().url.clear();  // window "main" without a page: no web engine here
    return qtest::run_tests_in_app(argc, argv, std::move(b), std::move(ctx));
}

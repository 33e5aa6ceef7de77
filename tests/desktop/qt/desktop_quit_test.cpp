// Quitting: open dialogs answer dismissed, a thread waiting for the GUI
// thread is released, and nothing reaches the GUI thread afterwards.
#include <QCoreApplication>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "desktop/plugins.hpp"
#include "desktop/qt/core.hpp"
#include "qt_test_app.hpp"

namespace dedu::desktop::qtest {
namespace {

TEST(Quit, AnswersOpenDialogsReleasesWaitersAndKeepsTheFirstExitCode) {
    set_test_environment();
    Builder b;
    b.args({"desktop_quit_test"});
    b.plugin(dialog_plugin());
    std::vector<FolderPick> answers;
    std::optional<Status<std::string>> waited;
    std::function<void(Status<std::string>)> never_called;
    std::thread waiter;
    b.setup([&](App& app) -> Status<std::string> {
        auto d = dialogs(app);
        for (const char* title : {"选择素材保存位置", "second"})
            d->pick_folder(title, std::nullopt, "", {}, [&answers](FolderPick p) { answers.push_back(std::move(p)); });
        // A thread waits for the GUI thread to answer (as for a notification
        // whose service never replies) when the exit request comes.
        waiter = std::thread([&waited, &never_called, app] {
            waited = app.core().call_async<Ok>([&, app](std::function<void(Status<std::string>)> complete) {
                never_called = std::move(complete);
                app.exit(7);
                app.exit(3);
            });
        });
        return Ok{};
    });
    auto ctx = test_context(nullptr);
    auto built = std::move(b).build(std::move(ctx));
    ASSERT_TRUE(built);
    App app = built->handle();
    const int code = std::move(*built).run();
    waiter.join();

    EXPECT_EQ(code, 7);
    ASSERT_EQ(answers.size(), 2u);
    for (const auto& a : answers) EXPECT_TRUE(std::holds_alternative<FolderDismissed>(a));
    ASSERT_TRUE(waited);
    ASSERT_FALSE(*waited);  // released, not answered
    EXPECT_EQ(waited->error(), "the application is quitting");

    // Afterwards nothing waits and nothing is queued.
    auto late = app.get_window("main");
    EXPECT_FALSE(late);
    EXPECT_FALSE(app.run_on_main_thread([] {}));
    EXPECT_FALSE(app.emit("x", nullptr));
    std::optional<FolderPick> after;
    dialogs(app)->pick_folder("late", std::nullopt, "", {}, [&after](FolderPick p) { after = std::move(p); });
    ASSERT_TRUE(after);
    EXPECT_TRUE(std::holds_alternative<FolderDismissed>(*after));
}

}  // namespace
}  // namespace dedu::desktop::qtest

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

// A program whose web view module is missing: it runs on, and opening the
// window shows why it has no page. Built into a folder without the module.
#include <QLabel>
#include <QWidget>

#include <gtest/gtest.h>

#include "qt_test_app.hpp"

namespace dedu::desktop::qtest {
namespace {

TEST(MissingWebModule, TheWindowShowsTheErrorAndTheApplicationGoesOn) {
    auto w = app().get_window("main");
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->show());
    EXPECT_TRUE(*w->is_visible());
    EXPECT_FALSE(web_view("main"));
    QWidget* window = window_widget("main");
    auto labels = window->findChildren<QLabel*>(QStringLiteral("web-view-error"));
    ASSERT_EQ(labels.size(), 1);
    const std::string text = labels[0]->text().toStdString();
    EXPECT_TRUE(text.starts_with("the web view module could not be loaded: libdedu_web.so is neither next to the "
                                 "program file nor in "))
        << text;
    // Not retried at each showing; events without a page go nowhere.
    ASSERT_TRUE(w->hide());
    ASSERT_TRUE(w->show());
    EXPECT_EQ(window->findChildren<QLabel*>(QStringLiteral("web-view-error")).size(), 1);
    EXPECT_TRUE(app().emit("tray://check-update", nullptr));
}

}  // namespace
}  // namespace dedu::desktop::qtest

int main(int argc, char** argv) {
    using namespace dedu::desktop::qtest;
    auto assets = std::make_unique<TestAssets>();
    assets->files["/index.html"] = {"text/html", "<html><head></head><body>main</body></html>"};
    return run_tests_in_app(argc, argv, dedu::desktop::Builder(), test_context(std::move(assets)));
}

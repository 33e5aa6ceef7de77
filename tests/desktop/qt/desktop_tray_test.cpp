// Menus and the tray icon on Qt's offscreen platform: the model the platform
// is given, the events the handlers get, and the check item flipped by the
// menu itself.
#include <QAction>
#include <QIcon>
#include <QMenu>
#include <QSystemTrayIcon>

#include <gtest/gtest.h>

#include <thread>

#include "desktop/qt/core.hpp"
#include "desktop/tray.hpp"
#include "qt_test_app.hpp"

namespace dedu::desktop::qtest {
namespace {

// Records what the handlers receive, in call order. checked_in_handler has one entry for each
// entry of menu: the check item's state as the handler saw it.
struct Seen {
    std::vector<std::string> menu;
    std::vector<TrayIconEvent> icon;
    std::vector<bool> checked_in_handler;
};

// Every byte is 0x80, and the byte count is independent of w and h, so a test can pass a buffer
// whose size differs from w*h*4.
Image image(std::uint32_t w, std::uint32_t h, std::size_t bytes) {
    Image i;
    i.width = w;
    i.height = h;
    i.rgba.assign(bytes, 0x80);
    return i;
}

// Keeps the check item beside the tray, so a test can read its state after the menu has been used.
struct Built {
    TrayIcon tray;
    std::optional<CheckMenuItem> check;
};

// Builds four items, where "off" is disabled, so the platform menu can be compared item by item.
// EXPECT is used instead of ASSERT because this helper returns a value.
Built build_tray(Seen& seen, bool menu_on_left, Image icon) {
    auto show = MenuItem::create(app(), "show", "显示设置", true, std::nullopt);
    auto check = CheckMenuItem::create(app(), "autostart", "开机自启", true, true, std::nullopt);
    auto off = MenuItem::create(app(), "off", "关闭", false, std::nullopt);
    auto quit = MenuItem::create(app(), "quit", "退出", true, std::nullopt);
    EXPECT_TRUE(show && check && off && quit);
    auto menu = Menu::with_items(app(), {*show, *check, *off, *quit});
    EXPECT_TRUE(menu);
    std::optional<CheckMenuItem> item = *check;
    auto tray = TrayIconBuilder("main-tray")
                    .menu(*menu)
                    .show_menu_on_left_click(menu_on_left)
                    .tooltip("dedu · 禾森CRM 本地zu")
                    .icon(std::move(icon))
                    .on_menu_event([&seen, item](const App&, const MenuEvent& e) {
                        seen.menu.push_back(e.id);
                        seen.checked_in_handler.push_back(item->is_checked());
                    })
                    .on_tray_icon_event([&seen](const App&, const TrayIconEvent& e) { seen.icon.push_back(e); })
                    .build(app());
    EXPECT_TRUE(tray);
    return {*tray, item};
}

// The tray keeps its id, its tooltip and its menu as given, and the 16x16 image gives exactly one
// available size.
TEST(Tray, MenuTooltipAndImageAsTheyWereGiven) {
    Seen seen;
    Built b = build_tray(seen, false, image(16, 16, 16 * 16 * 4));
    EXPECT_EQ(b.tray.id(), "main-tray");
    QSystemTrayIcon* icon = b.tray.core()->icon;
    ASSERT_TRUE(icon);
    EXPECT_EQ(icon->toolTip().toStdString(), "dedu · 禾森CRM 本地zu");
    EXPECT_EQ(icon->icon().availableSizes(), QList<QSize>{QSize(16, 16)});
    ASSERT_TRUE(icon->contextMenu());
    std::vector<std::string> items;
    for (QAction* a : icon->contextMenu()->actions())
        items.push_back(a->text().toStdString() + (a->isCheckable() ? (a->isChecked() ? " [x]" : " [ ]") : "") +
                        (a->isEnabled() ? "" : " (disabled)"));
    EXPECT_EQ(items, (std::vector<std::string>{"显示设置", "开机自启 [x]", "关闭 (disabled)", "退出"}));
}

// The check item starts checked. The first trigger flips it to false before the handler runs and
// the second flips it back to true; the show and quit triggers leave it true. This gives {false,
// true, true, true}.
TEST(Tray, TheMenuFlipsTheCheckItemBeforeTheHandlerRuns) {
    Seen seen;
    Built b = build_tray(seen, false, image(16, 16, 16 * 16 * 4));
    const auto actions = b.tray.core()->icon->contextMenu()->actions();
    actions[1]->trigger();
    actions[1]->trigger();
    actions[0]->trigger();
    actions[3]->trigger();
    EXPECT_EQ(seen.menu, (std::vector<std::string>{"autostart", "autostart", "show", "quit"}));
    EXPECT_EQ(seen.checked_in_handler, (std::vector<bool>{false, true, true, true}));
    EXPECT_TRUE(b.check->is_checked());
}

TEST(Tray, ActivationsBecomeClickEvents) {
    Seen seen;
    Built b = build_tray(seen, false, image(16, 16, 16 * 16 * 4));
    QSystemTrayIcon* icon = b.tray.core()->icon;
    // Of the five reasons, Unknown produces no event, so four events are expected.
    for (auto reason : {QSystemTrayIcon::Trigger, QSystemTrayIcon::Context, QSystemTrayIcon::MiddleClick,
                        QSystemTrayIcon::DoubleClick, QSystemTrayIcon::Unknown})
        Q_EMIT icon->activated(reason);
    using K = TrayIconEvent::Kind;
    // Trigger maps to a left click, Context to a right click, MiddleClick to a middle click and
    // DoubleClick to a left double click; each is reported with the button up.
    struct Want {
        K kind;
        MouseButton button;
    } want[] = {{K::click, MouseButton::left},
                {K::click, MouseButton::right},
                {K::click, MouseButton::middle},
                {K::double_click, MouseButton::left}};
    ASSERT_EQ(seen.icon.size(), std::size(want));
    for (std::size_t i = 0; i < seen.icon.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(seen.icon[i].kind, want[i].kind);
        EXPECT_EQ(seen.icon[i].button, want[i].button);
        EXPECT_EQ(seen.icon[i].button_state, MouseButtonState::up);
        EXPECT_EQ(seen.icon[i].id, "main-tray");
    }
    // Menu on left click off: a left click leaves the menu closed.
    EXPECT_FALSE(icon->contextMenu()->isVisible());
}

// With menu-on-left-click set, a Trigger opens the menu and is still reported as one icon event.
TEST(Tray, MenuOnLeftClickOpensTheMenu) {
    Seen seen;
    Built b = build_tray(seen, true, image(16, 16, 16 * 16 * 4));
    QSystemTrayIcon* icon = b.tray.core()->icon;
    Q_EMIT icon->activated(QSystemTrayIcon::Trigger);
    // The menu may not be visible when activated returns, so the test waits for it.
    EXPECT_TRUE(wait_for([&] { return icon->contextMenu()->isVisible(); }));
    icon->contextMenu()->hide();
    EXPECT_EQ(seen.icon.size(), 1u);
}

TEST(Tray, AnImageThePlatformCannotUseIsSkipped) {
    // 100 bytes is not the 1024 a 16x16 image needs, and a zero width or height is no image at
    // all. In each case the tray is still built, but its icon stays null.
    for (Image bad : {image(16, 16, 100), image(0, 16, 0), image(16, 0, 0)}) {
        Seen seen;
        Built b = build_tray(seen, false, bad);
        EXPECT_TRUE(b.tray.core()->icon->icon().isNull());
    }
}

// Both creating a menu item and building a tray fail off the main thread, with the same error
// text.
TEST(Tray, ItemsAndIconsAreMadeOnTheMainThreadOnly) {
    std::optional<std::string> item_error, tray_error;
    std::thread([&] {
        auto i = MenuItem::create(app(), "x", "x", true, std::nullopt);
        if (!i) item_error = i.error();
        auto t = TrayIconBuilder("t").build(app());
        if (!t) tray_error = t.error();
    }).join();
    EXPECT_EQ(item_error, "menus and tray icons are made on the main thread only");
    EXPECT_EQ(tray_error, "menus and tray icons are made on the main thread only");
}

}  // namespace

// Every test in this file runs inside one application, built with a default Builder and a context
// without assets.
int run(int argc, char** argv) { return run_tests_in_app(argc, argv, Builder(), test_context(nullptr)); }

}  // namespace dedu::desktop::qtest

int main(int argc, char** argv) { return dedu::desktop::qtest::run(argc, argv); }

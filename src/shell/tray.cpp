/*
 * Builds the tray icon from the TRAY_ITEMS model and routes its events. Each menu entry carries
 * its model id, and on_tray_menu_event chooses the action by comparing that id with fixed strings,
 * so the two lists must agree or an item does nothing. A left click on the icon itself shows the
 * main window.
 */
#include "shell/tray.hpp"

#include "core/log.hpp"
#include "desktop/plugins.hpp"
#include "shell/setup.hpp"
#include "shell/status.hpp"
#include "shell/tray_model.hpp"

namespace dedu::shell {

Status<std::string> build_tray(const desktop::App& app) {
    std::vector<desktop::MenuEntry> entries;
    for (const TrayItem& item : TRAY_ITEMS) {
        if (item.check) {
            // Queried here, after the set-up step ensured start at login.
            const bool checked = autostart_enabled(desktop::autostart(app).get());
            auto created =
                desktop::CheckMenuItem::create(app, std::string(item.id), std::string(item.label), true, checked, {});
            if (!created) return unexpected(std::move(created.error()));
            entries.emplace_back(std::move(*created));
        } else {
            auto created = desktop::MenuItem::create(app, std::string(item.id), std::string(item.label), true, {});
            if (!created) return unexpected(std::move(created.error()));
            entries.emplace_back(std::move(*created));
        }
    }
    auto menu = desktop::Menu::with_items(app, std::move(entries));
    if (!menu) return unexpected(std::move(menu.error()));
    // Left click does not open the menu; it is left to on_tray_icon_event, which shows the window
    // instead.
    auto tray = desktop::TrayIconBuilder(std::string(TRAY_ID))
                    .menu(*menu)
                    .show_menu_on_left_click(false)
                    .tooltip(std::string(TRAY_TOOLTIP))
                    .on_menu_event(on_tray_menu_event)
                    .on_tray_icon_event(on_tray_icon_event)
                    .icon(tray_image(app.default_window_icon()))
                    .build(app);
    if (!tray) return unexpected(std::move(tray.error()));
    return Ok{};
}

void on_tray_menu_event(const desktop::App& app, const desktop::MenuEvent& event) {
    if (event.id == "show") {
        show_main_window(app);
    } else if (event.id == "check-update") {
        show_main_window(app);
        (void)app.emit(CHECK_UPDATE_EVENT, nullptr);
    } else if (event.id == "autostart") {
        // Without a start-at-login facility the click does nothing; a toggle failure is only
        // logged, with the facility's error text appended.
        if (auto autostart = desktop::autostart(app)) {
            if (auto error = toggle_autostart(*autostart)) log_line("切换开机自启失败: " + *error);
        }
    } else if (event.id == "quit") {
        // Exit code 0 ends the application; closing the main window only hides it, so this item is
        // the way to quit from the tray.
        app.exit(0);
    }
}

void on_tray_icon_event(const desktop::App& app, const desktop::TrayIconEvent& event) {
    // Only the release of a left click counts, so one click shows the window once instead of on
    // both press and release.
    if (event.kind == desktop::TrayIconEvent::Kind::click && event.button == desktop::MouseButton::left &&
        event.button_state == desktop::MouseButtonState::up)
        show_main_window(app);
}

}  // namespace dedu::shell

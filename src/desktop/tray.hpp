#pragma once
// Menus and the tray icon. Created on the GUI thread only (elsewhere the
// create and build calls answer an error); the handlers run on the GUI thread.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "config/app_context.hpp"
#include "desktop/app.hpp"

namespace dedu::desktop {

namespace detail {
struct MenuItemCore;
struct MenuCore;
struct TrayCore;
}  // namespace detail

class MenuItem {
public:
    static Result<MenuItem, std::string> create(const App& app, std::string id, std::string label, bool enabled,
                                                std::optional<std::string> accelerator);
    const std::string& id() const;
    std::shared_ptr<detail::MenuItemCore> core() const { return core_; }

private:
    explicit MenuItem(std::shared_ptr<detail::MenuItemCore> core) : core_(std::move(core)) {}
    std::shared_ptr<detail::MenuItemCore> core_;
};

// A check item: the menu flips its mark on every click, before the menu
// handler runs; the handler never needs to.
class CheckMenuItem {
public:
    static Result<CheckMenuItem, std::string> create(const App& app, std::string id, std::string label, bool enabled,
                                                     bool checked, std::optional<std::string> accelerator);
    const std::string& id() const;
    bool is_checked() const;  // GUI thread
    std::shared_ptr<detail::MenuItemCore> core() const { return core_; }

private:
    explicit CheckMenuItem(std::shared_ptr<detail::MenuItemCore> core) : core_(std::move(core)) {}
    std::shared_ptr<detail::MenuItemCore> core_;
};

using MenuEntry = std::variant<MenuItem, CheckMenuItem>;

class Menu {
public:
    static Result<Menu, std::string> with_items(const App& app, std::vector<MenuEntry> items);
    std::shared_ptr<detail::MenuCore> core() const { return core_; }

private:
    explicit Menu(std::shared_ptr<detail::MenuCore> core) : core_(std::move(core)) {}
    std::shared_ptr<detail::MenuCore> core_;
};

struct MenuEvent {
    std::string id;  // the chosen item's id
};

enum class MouseButton { left, right, middle };
enum class MouseButtonState { up, down };

// Qt reports one activation per click and no pointer movement: a left click
// comes as a click of the left button going up (on an X11 tray the platform
// reports it when the button goes down; on a StatusNotifierItem host when the
// host calls Activate, normally on release), a right click as a click of the
// right button going up (the platform opens the menu on its own), a middle
// click likewise, and a double click as double_click with the left button.
struct TrayIconEvent {
    enum class Kind { click, double_click, enter, move, leave };
    Kind kind;
    std::string id;  // the tray icon's id
    MouseButton button = MouseButton::left;
    MouseButtonState button_state = MouseButtonState::up;
};

// The framework keeps a built tray icon alive and shown until the process
// ends.
class TrayIcon {
public:
    const std::string& id() const;
    std::shared_ptr<detail::TrayCore> core() const { return core_; }

private:
    friend class TrayIconBuilder;
    explicit TrayIcon(std::shared_ptr<detail::TrayCore> core) : core_(std::move(core)) {}
    std::shared_ptr<detail::TrayCore> core_;
};

class TrayIconBuilder {
public:
    explicit TrayIconBuilder(std::string id) : id_(std::move(id)) {}

    TrayIconBuilder& menu(const Menu& menu);
    // Off: a left click does not open the menu (a right click does).
    TrayIconBuilder& show_menu_on_left_click(bool on);
    TrayIconBuilder& tooltip(std::string text);
    // An image the platform cannot use is skipped.
    TrayIconBuilder& icon(Image image);
    TrayIconBuilder& on_menu_event(std::function<void(const App&, const MenuEvent&)> handler);
    TrayIconBuilder& on_tray_icon_event(std::function<void(const App&, const TrayIconEvent&)> handler);

    Result<TrayIcon, std::string> build(const App& app);

private:
    std::string id_;
    std::optional<Menu> menu_;
    bool menu_on_left_click_ = true;
    std::string tooltip_;
    std::optional<Image> icon_;
    std::function<void(const App&, const MenuEvent&)> on_menu_;
    std::function<void(const App&, const TrayIconEvent&)> on_icon_;
};

}  // namespace dedu::desktop

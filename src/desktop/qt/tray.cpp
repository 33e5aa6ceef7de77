// Menus and the tray icon on QMenu, QAction and QSystemTrayIcon.
#include "desktop/tray.hpp"

#include <QAction>
#include <QCursor>
#include <QIcon>
#include <QKeySequence>
#include <QMenu>
#include <QSystemTrayIcon>

#include "base/format.hpp"
#include "desktop/qt/core.hpp"

namespace dedu::desktop {

using detail::AppCore;

namespace {

// Every factory here returns this message when it is called off the GUI thread.
constexpr std::string_view OFF_GUI_ERROR = "menus and tray icons are made on the main thread only";

// Shared by both item kinds: a plain item passes no `checked`, and a check item always does, which
// is what makes its action checkable. The QAction is parented to the GUI object, not owned by the
// returned core.
Result<std::shared_ptr<detail::MenuItemCore>, std::string> make_item(const App& app, std::string id, std::string label,
                                                                     bool enabled, std::optional<bool> checked,
                                                                     const std::optional<std::string>& accelerator) {
    AppCore& core = app.core();
    if (!core.on_gui()) return unexpected(std::string(OFF_GUI_ERROR));
    auto* action = new QAction(QString::fromStdString(label), core.gui.get());
    action->setEnabled(enabled);
    if (checked) {
        action->setCheckable(true);
        action->setChecked(*checked);
    }
    if (accelerator) action->setShortcut(QKeySequence(QString::fromStdString(*accelerator)));
    // The id is stored in the action's data, so the tray's triggered slot can tell which item
    // fired from the QAction alone.
    action->setData(QString::fromStdString(id));
    auto item = std::make_shared<detail::MenuItemCore>();
    item->id = std::move(id);
    item->action = action;
    return item;
}

}  // namespace

Result<MenuItem, std::string> MenuItem::create(const App& app, std::string id, std::string label, bool enabled,
                                               std::optional<std::string> accelerator) {
    // Passing nullopt for `checked` keeps a plain item uncheckable.
    auto core = make_item(app, std::move(id), std::move(label), enabled, std::nullopt, accelerator);
    if (!core) return unexpected(core.error());
    return MenuItem(std::move(*core));
}

const std::string& MenuItem::id() const { return core_->id; }

Result<CheckMenuItem, std::string> CheckMenuItem::create(const App& app, std::string id, std::string label,
                                                         bool enabled, bool checked,
                                                         std::optional<std::string> accelerator) {
    auto core = make_item(app, std::move(id), std::move(label), enabled, checked, accelerator);
    if (!core) return unexpected(core.error());
    return CheckMenuItem(std::move(*core));
}

const std::string& CheckMenuItem::id() const { return core_->id; }

// Returns false both when the item is unchecked and when its action no longer exists.
bool CheckMenuItem::is_checked() const { return core_->action && core_->action->isChecked(); }

// Fails with the id of the first entry whose action is gone. Otherwise the menu shares ownership
// of each item core, and the app core keeps the menu in core.menus.
Result<Menu, std::string> Menu::with_items(const App& app, std::vector<MenuEntry> items) {
    AppCore& core = app.core();
    if (!core.on_gui()) return unexpected(std::string(OFF_GUI_ERROR));
    auto menu = std::make_shared<detail::MenuCore>();
    menu->menu = new QMenu();
    for (auto& entry : items) {
        // std::visit reaches core() on whichever item type the entry holds.
        auto item = std::visit([](auto& i) { return i.core(); }, entry);
        if (!item->action) return unexpected(text::fill("menu item `{}` no longer exists", item->id));
        menu->menu->addAction(item->action);
        menu->items.push_back(std::move(item));
    }
    // Also kept by the app core, so the menu outlives the returned handle.
    core.menus.push_back(menu);
    return Menu(std::move(menu));
}

const std::string& TrayIcon::id() const { return core_->id; }

// These setters only record values; nothing reaches Qt until build.
TrayIconBuilder& TrayIconBuilder::menu(const Menu& menu) {
    menu_ = menu;
    return *this;
}

TrayIconBuilder& TrayIconBuilder::show_menu_on_left_click(bool on) {
    menu_on_left_click_ = on;
    return *this;
}

TrayIconBuilder& TrayIconBuilder::tooltip(std::string text) {
    tooltip_ = std::move(text);
    return *this;
}

TrayIconBuilder& TrayIconBuilder::icon(Image image) {
    icon_ = std::move(image);
    return *this;
}

TrayIconBuilder& TrayIconBuilder::on_menu_event(std::function<void(const App&, const MenuEvent&)> handler) {
    on_menu_ = std::move(handler);
    return *this;
}

TrayIconBuilder& TrayIconBuilder::on_tray_icon_event(std::function<void(const App&, const TrayIconEvent&)> handler) {
    on_icon_ = std::move(handler);
    return *this;
}

// On the GUI thread, creates the icon parented to the GUI object, wires the menu and handlers,
// shows the icon and keeps its core in core.trays.
Result<TrayIcon, std::string> TrayIconBuilder::build(const App& app) {
    AppCore& core = app.core();
    if (!core.on_gui()) return unexpected(std::string(OFF_GUI_ERROR));
    auto tray = std::make_shared<detail::TrayCore>();
    tray->id = id_;
    auto* icon = new QSystemTrayIcon(core.gui.get());
    tray->icon = icon;
    if (icon_)
        if (QIcon i = detail::icon_of(*icon_); !i.isNull()) icon->setIcon(i);
    icon->setToolTip(QString::fromStdString(tooltip_));

    // Both slots capture this weak pointer and do nothing once the app core is gone.
    std::weak_ptr<AppCore> weak = core.weak_from_this();
    QMenu* qmenu = nullptr;
    if (menu_) {
        tray->menu = menu_->core();
        qmenu = tray->menu->menu;
        // Qt shows this menu on the platform's context gesture; the popup on left click further
        // down is a separate path.
        icon->setContextMenu(qmenu);
        if (on_menu_)
            QObject::connect(qmenu, &QMenu::triggered, icon, [weak, handler = on_menu_](QAction* a) {
                if (auto c = weak.lock()) handler(c->handle(), MenuEvent{a->data().toString().toStdString()});
            });
    }
    QObject::connect(icon, &QSystemTrayIcon::activated, icon,
                     [weak, id = id_, handler = on_icon_, qmenu = QPointer<QMenu>(qmenu),
                      left_menu = menu_on_left_click_](QSystemTrayIcon::ActivationReason reason) {
                         auto c = weak.lock();
                         if (!c) return;
                         // The event starts as a click. Each reason maps to a button, except
                         // DoubleClick, which changes the kind instead. Any other reason returns
                         // before the handler is called.
                         TrayIconEvent ev{TrayIconEvent::Kind::click, id};
                         switch (reason) {
                             case QSystemTrayIcon::Trigger: ev.button = MouseButton::left; break;
                             case QSystemTrayIcon::Context: ev.button = MouseButton::right; break;
                             case QSystemTrayIcon::MiddleClick: ev.button = MouseButton::middle; break;
                             case QSystemTrayIcon::DoubleClick: ev.kind = TrayIconEvent::Kind::double_click; break;
                             default: return;
                         }
                         // With show_menu_on_left_click set, a left click opens the menu at the
                         // cursor, and the handler still receives the click.
                         if (reason == QSystemTrayIcon::Trigger && left_menu && qmenu) qmenu->popup(QCursor::pos());
                         if (handler) handler(c->handle(), ev);
                     });
    icon->show();
    // Kept in core.trays, so the tray core outlives the returned handle.
    core.trays.push_back(tray);
    return TrayIcon(std::move(tray));
}

}  // namespace dedu::desktop

#pragma once
// The tray icon, its menu and their handlers.
#include <string>

#include "base/result.hpp"
#include "desktop/tray.hpp"

namespace dedu::shell {

// Builds the menu and the tray icon (GUI thread); any creation error is returned.
Status<std::string> build_tray(const desktop::App& app);

void on_tray_menu_event(const desktop::App& app, const desktop::MenuEvent& event);
void on_tray_icon_event(const desktop::App& app, const desktop::TrayIconEvent& event);

}  // namespace dedu::shell

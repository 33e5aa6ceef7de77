#pragma once
// The set-up step of the running application and the handlers that bring the
// settings window forward or keep it from closing.
#include <string>
#include <vector>

#include "base/result.hpp"
#include "desktop/app.hpp"

namespace dedu::shell {

// Runs once on the GUI thread when the event loop is ready: start at login
// ensured, the tray, close-to-tray, deep links, the API server and the silent
// update check. An error is fatal.
Status<std::string> setup_app(desktop::App& app, const std::string& running_since);

// Unminimises, shows and focuses window main; every failure ignored.
void show_main_window(const desktop::App& app);

// A close request of window main hides it instead.
void on_main_window_event(desktop::Window& window, desktop::WindowEvent& event);

void on_deep_link_open(const desktop::App& app, const std::vector<std::string>& urls);

void on_second_instance(const desktop::App& app, std::vector<std::string> args, std::string cwd);

}  // namespace dedu::shell

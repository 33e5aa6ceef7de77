/*
 * Sets up the running application: ensures start at login, builds the tray, makes closing the main
 * window hide it, and hooks deep links, opening the window for a matching start URL. It then
 * spawns the API server and the delayed update check. The tray, deep-link and second-instance
 * handlers all end in show_main_window.
 */
#include "shell/setup.hpp"

#include "api/server.hpp"
#include "config/context.hpp"
#include "desktop/plugins.hpp"
#include "shell/links.hpp"
#include "shell/status.hpp"
#include "shell/tray.hpp"
#include "shell/updates.hpp"

namespace dedu::shell {

Status<std::string> setup_app(desktop::App& app, const std::string& running_since) {
    // A failed query counts as disabled; a failed enable is ignored.
    if (auto autostart = desktop::autostart(app); autostart && !autostart_enabled(autostart.get()))
        (void)autostart->enable();

    // A tray failure aborts set-up before the server or update check is spawned; its Status is
    // returned unchanged.
    if (auto tray = build_tray(app); !tray) return tray;

    if (auto window = app.get_window(MAIN_WINDOW_LABEL))
        window->on_window_event([window](desktop::WindowEvent& event) { on_main_window_event(*window, event); });

    if (auto deep_link = desktop::deep_link(app)) {
        deep_link->on_open_url([app](const std::vector<std::string>& urls) { on_deep_link_open(app, urls); });
        auto start_urls = deep_link->get_current();
        // An error reading the start URLs is fatal, whereas a missing deep-link facility is simply
        // skipped.
        if (!start_urls) return unexpected(std::move(start_urls.error()));
        if (*start_urls) {
            for (const auto& url : **start_urls) {
                if (opens_window_at_start(url)) {
                    show_main_window(app);
                    // One matching start URL is enough; the rest are not inspected.
                    break;
                }
            }
        }
    }

    app.spawn(run_server(app.api_handle(), running_since));
    app.spawn(silent_update_check(app));
    return Ok{};
}

void show_main_window(const desktop::App& app) {
    auto window = app.get_window(MAIN_WINDOW_LABEL);
    if (!window) return;
    (void)window->unminimize();
    (void)window->show();
    (void)window->set_focus();
}

void on_main_window_event(desktop::Window& window, desktop::WindowEvent& event) {
    if (event.kind != desktop::WindowEvent::Kind::close_requested) return;
    // Vetoing the close keeps the window alive and hidden, so the tray or a deep link can show it
    // again.
    event.prevent_close();
    (void)window.hide();
}

void on_deep_link_open(const desktop::App& app, const std::vector<std::string>& urls) {
    for (const auto& url : urls)
        if (opens_window_when_notified(url)) show_main_window(app);
}

// The second launch's arguments and working directory are ignored; it only brings the existing
// window forward.
void on_second_instance(const desktop::App& app, std::vector<std::string>, std::string) { show_main_window(app); }

}  // namespace dedu::shell

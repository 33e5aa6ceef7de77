/*
 * Builds the settings page's status JSON. current_app_status gathers the live values into an
 * AppStatusInput, and app_status formats that input as a sorted object. Keeping the two apart lets
 * the formatting run on fixed inputs, with null start and stale clocks handled by uptime_secs.
 */
#include "shell/status.hpp"

#include "api/server_state.hpp"
#include "config/identity.hpp"
#include "core/paths.hpp"
#include "desktop/plugins.hpp"
#include "os/os.hpp"

namespace dedu::shell {

std::uint64_t uptime_secs(const AppStart* start, std::chrono::steady_clock::time_point now) {
    if (!start || now < start->started_at) return 0;
    // duration_cast truncates toward zero, so 90.9 s elapsed yields 90; the earlier guard keeps a
    // negative span from being cast to a huge unsigned value.
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(now - start->started_at).count());
}

bool autostart_enabled(desktop::Autostart* autostart) {
    if (!autostart) return false;
    auto r = autostart->is_enabled();
    // A failed query, with r holding an error, is reported the same way as a disabled entry.
    return r && *r;
}

Json app_status(const AppStatusInput& in) {
    return sorted_object({
        {"autostart_enabled", in.autostart_enabled},
        {"port", static_cast<std::uint64_t>(SERVER_PORT)},
        {"running_since", in.start ? in.start->running_since : std::string()},
        {"save_root", in.save_root},
        {"server_running", in.server_running},
        {"uptime_secs", uptime_secs(in.start, in.now)},
        {"version", std::string(APP_VERSION)},
    });
}

Json current_app_status(desktop::Autostart* autostart) {
    AppStatusInput in;
    in.start = app_start();
    in.now = std::chrono::steady_clock::now();
    // A relaxed load is enough because only this flag's own value is read and nothing else is
    // ordered with it.
    in.server_running = SERVER_RUNNING.load(std::memory_order_relaxed);
    in.save_root = os::path_to_text(paths::resolve_save_root());
    in.autostart_enabled = autostart_enabled(autostart);
    return app_status(in);
}

}  // namespace dedu::shell

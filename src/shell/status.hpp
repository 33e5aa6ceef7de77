#pragma once
// The status record of the settings page and the start-at-login query as the
// page sees it.
#include <chrono>
#include <cstdint>
#include <string>

#include "core/app_start.hpp"
#include "core/json.hpp"

namespace dedu::desktop {
class Autostart;
}

namespace dedu::shell {

// Whole seconds from the start to `now`, truncated; 0 without a start record
// or when `now` is earlier.
std::uint64_t uptime_secs(const AppStart* start, std::chrono::steady_clock::time_point now);

// True only when the query succeeds and reports the entry enabled.
bool autostart_enabled(desktop::Autostart* autostart);

struct AppStatusInput {
    const AppStart* start = nullptr;
    std::chrono::steady_clock::time_point now;
    bool server_running = false;
    std::string save_root;
    bool autostart_enabled = false;
};

// AppStatus: the seven members with their keys in sorted order.
Json app_status(const AppStatusInput& in);

// AppStatus of the running process: APP_START, SERVER_RUNNING, the save root
// resolved afresh and the start-at-login query.
Json current_app_status(desktop::Autostart* autostart);

}  // namespace dedu::shell

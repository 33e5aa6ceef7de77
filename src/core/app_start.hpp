#pragma once
#include <chrono>
#include <string>

namespace dedu {

inline constexpr const char* RUNNING_SINCE_FORMAT = "%Y-%m-%dT%H:%M:%S%:z";

// The process start record, set once by main before any reader.
struct AppStart {
    std::string running_since;  // local time, RUNNING_SINCE_FORMAT
    std::chrono::steady_clock::time_point started_at;
};

// Records the start once: the monotonic instant first, then the local wall
// clock. Later calls keep the first record and return it.
const AppStart& record_app_start();
// The record, or null before record_app_start.
const AppStart* app_start();

}  // namespace dedu

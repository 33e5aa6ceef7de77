#pragma once
#include <chrono>
#include <string>

namespace dedu {

// The process start record, set once by main before any reader.
struct AppStart {
    std::string running_since;  // local time, "%Y-%m-%dT%H:%M:%S%:z"
    std::chrono::steady_clock::time_point started_at;
};

// Records the start once; later calls return the first record.
const AppStart& record_app_start();
const AppStart& app_start();

}  // namespace dedu

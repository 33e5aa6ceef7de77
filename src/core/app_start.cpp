#include "core/app_start.hpp"

#include <ctime>

#include "core/local_time.hpp"

namespace dedu {

namespace {
AppStart make_start() {
    return {format_local_time(std::time(nullptr), "%Y-%m-%dT%H:%M:%S%:z"), std::chrono::steady_clock::now()};
}
}  // namespace

const AppStart& record_app_start() {
    static const AppStart APP_START = make_start();
    return APP_START;
}

const AppStart& app_start() { return record_app_start(); }

}  // namespace dedu

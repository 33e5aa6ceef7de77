#pragma once
// Small waits and dates shared by the tests.
#include <chrono>
#include <ctime>
#include <string>
#include <thread>

namespace dedu::testing {

// For conditions that announce themselves in no other way.
template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Today's local date as a batch folder names it ("YYMMDD").
inline std::string today() {
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
#ifdef _WIN32
    localtime_s(&tm, &t);
#else
    localtime_r(&t, &tm);
#endif
    char b[16];
    std::strftime(b, sizeof b, "%y%m%d", &tm);
    return b;
}

}  // namespace dedu::testing

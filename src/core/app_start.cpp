/*
 * Records the process start once and hands it to readers without a lock: call_once makes the only
 * write, and app_start reads an atomic pointer that stays null until then.
 */
#include "core/app_start.hpp"

#include <atomic>
#include <ctime>
#include <mutex>
#include <optional>

#include "core/local_time.hpp"

namespace dedu {

namespace {
std::once_flag recorded;
std::optional<AppStart> record;
std::atomic<const AppStart*> published{nullptr};
}  // namespace

const AppStart& record_app_start() {
    std::call_once(recorded, [] {
        const auto started_at = std::chrono::steady_clock::now();
        std::string running_since = format_local_time(std::time(nullptr), RUNNING_SINCE_FORMAT);
        record.emplace(AppStart{std::move(running_since), started_at});
        // Stored with release after emplace, so a reader whose acquire load sees the pointer also
        // sees the whole record.
        published.store(&*record, std::memory_order_release);
    });
    return *published.load(std::memory_order_acquire);
}

const AppStart* app_start() { return published.load(std::memory_order_acquire); }

}  // namespace dedu

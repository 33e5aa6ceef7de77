/*
 * Checks how the status object sent to the page is built. app_status works from explicit inputs,
 * and uptime_secs does the time arithmetic. autostart_enabled turns a failed or absent query into
 * false. current_app_status reads the save-root variable and the global server flag at call time.
 * FakeAutostart returns whatever query holds, so each outcome of the autostart query can be set
 * directly.
 */
#include "shell/status.hpp"

#include <gtest/gtest.h>

#include "api/server_state.hpp"
#include "core/json.hpp"
#include "desktop/plugins.hpp"
#include "support/temp_dir.hpp"

namespace dedu::shell {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A start-at-login facility that answers what it is told.
class FakeAutostart final : public desktop::Autostart {
public:
    // query may hold true, false or an error; enable and disable always succeed, so only the query
    // path affects results.
    Result<bool, std::string> query = false;
    Result<bool, std::string> is_enabled() override { return query; }
    Status<std::string> enable() override { return Ok{}; }
    Status<std::string> disable() override { return Ok{}; }
};

TEST(AppStatus, SevenMembersInSortedOrder) {
    const AppStart start{"2025-03-01T09:05:07+08:00", Clock::time_point(100s)};
    AppStatusInput in;
    in.start = &start;
    in.now = start.started_at + 59900ms;
    in.server_running = false;
    in.save_root = "/home/a/下载/DEdu";
    in.autostart_enabled = true;
    // Keys come out in alphabetical order, uptime is 59 because 59.9 s is truncated, and port and
    // version come from app_status itself, not from the input.
    EXPECT_EQ(to_json_text(app_status(in)),
              R"({"autostart_enabled":true,"port":18923,"running_since":"2025-03-01T09:05:07+08:00",)"
              R"("save_root":"/home/a/下载/DEdu","server_running":false,"uptime_secs":59,"version":"1.1.0"})");
}

// in.start stays null, so running_since falls back to the empty text and uptime to 0.
TEST(AppStatus, WithoutAStartRecordTheTextIsEmptyAndUptimeZero) {
    AppStatusInput in;
    in.now = Clock::now();
    in.server_running = true;
    const Json status = app_status(in);
    EXPECT_EQ(status["running_since"], "");
    EXPECT_EQ(status["uptime_secs"], 0u);
    EXPECT_EQ(status["server_running"], true);
}

TEST(UptimeSecs, WholeSecondsTruncated) {
    const AppStart start{"", Clock::time_point(1000s)};
    struct Row {
        const char* name;
        Clock::duration after;
        std::uint64_t expect;
    } rows[] = {
        {"at the start", 0s, 0},       {"first second", 999ms, 0}, {"one second", 1s, 1},
        {"59.9 seconds", 59900ms, 59}, {"a day", 24h, 86400},      {"clock before the start", -5s, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Example: start at 1000 s and now at 1059.9 s gives 59; now at 995 s, before the start,
        // gives 0 rather than a wrapped unsigned count.
        EXPECT_EQ(uptime_secs(&start, start.started_at + row.after), row.expect);
    }
    EXPECT_EQ(uptime_secs(nullptr, Clock::now()), 0u);
}

TEST(AutostartEnabled, OnlyASuccessfulQueryReportingEnabledCounts) {
    FakeAutostart a;
    a.query = true;
    EXPECT_TRUE(autostart_enabled(&a));
    a.query = false;
    EXPECT_FALSE(autostart_enabled(&a));
    // A query error counts as disabled, the same as passing no facility at all.
    a.query = unexpected(std::string("registry unreadable"));
    EXPECT_FALSE(autostart_enabled(&a));
    EXPECT_FALSE(autostart_enabled(nullptr));
}

TEST(CurrentAppStatus, ReadsTheSaveRootAfreshWithoutCreatingItAndTheServerFlag) {
    testing::TempDir dir;
    const auto root = dir.path() / "not-there";
    // The value carries surrounding spaces and a doubled trailing slash; the expected save_root
    // shows both are trimmed away.
    testing::ScopedEnv env("QV_ASSISTANT_SAVE_ROOT", ("  " + root.string() + "//  ").c_str());
    FakeAutostart a;
    a.query = unexpected(std::string("query failed"));
    // SERVER_RUNNING is process-wide, so the test sets it back to false at the end to keep other
    // tests unaffected.
    SERVER_RUNNING = false;
    Json status = current_app_status(&a);
    EXPECT_EQ(status["save_root"], root.string());
    EXPECT_EQ(status["autostart_enabled"], false);
    EXPECT_EQ(status["server_running"], false);
    EXPECT_EQ(status["port"], 18923u);
    // Building the status only reads the save root; it never creates the folder.
    EXPECT_FALSE(std::filesystem::exists(root));

    SERVER_RUNNING = true;
    EXPECT_EQ(current_app_status(&a)["server_running"], true);
    SERVER_RUNNING = false;
}

}  // namespace
}  // namespace dedu::shell

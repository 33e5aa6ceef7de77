// The exact texts that select a page command or open the settings window.
#include <gtest/gtest.h>

#include "shell/app_command.hpp"
#include "shell/links.hpp"

namespace dedu::shell {
namespace {

// Each row pairs a text with the command it must select, or nullopt. Changed case, a trailing
// space, hyphens, the empty text and a pipe-joined text all match nothing, so lookup is
// byte-exact.
TEST(FindAppCommand, ExactNamesOnly) {
    struct Row {
        const char* name;
        std::optional<AppCommand> expect;
    } rows[] = {
        {"show_main", AppCommand::show_main},
        {"set_autostart", AppCommand::set_autostart},
        {"get_autostart_enabled", AppCommand::get_autostart_enabled},
        {"get_app_status", AppCommand::get_app_status},
        {"check_for_updates", AppCommand::check_for_updates},
        {"install_update", AppCommand::install_update},
        {"Get_App_Status", std::nullopt},
        {"GET_APP_STATUS", std::nullopt},
        {"get_app_status ", std::nullopt},
        {"get-app-status", std::nullopt},
        {"", std::nullopt},
        {"window|show", std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The trace tags any failure with the row's text, so one failing row still shows which one
        // it was.
        EXPECT_EQ(find_app_command(row.name), row.expect);
    }
}

// Only the bare URL opens the window at start. The notification check also accepts one trailing
// slash. A path, a query, a double slash or a change of case in scheme or host is refused by both.
TEST(OpenUrls, StartNeedsTheExactTextNotificationsAlsoTakeTheSlash) {
    struct Row {
        const char* url;
        bool at_start, notified;
    } rows[] = {
        {"qvhelper://open", true, true},       {"qvhelper://open/", false, true},   {"qvhelper://open/x", false, false},
        {"qvhelper://open?x=1", false, false}, {"QVHELPER://open", false, false},   {"qvhelper://OPEN", false, false},
        {"qvhelper://settings", false, false}, {"qvhelper://open//", false, false}, {"", false, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.url);
        EXPECT_EQ(opens_window_at_start(row.url), row.at_start);
        EXPECT_EQ(opens_window_when_notified(row.url), row.notified);
    }
}

}  // namespace
}  // namespace dedu::shell

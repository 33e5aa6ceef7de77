#pragma once
// The six commands of the settings page.
#include "desktop/app.hpp"
#include "shell/app_command.hpp"

namespace dedu::shell {

// The page's command handler: answers the four small commands at once, moves
// the two update commands to their own task, and leaves any other name
// unhandled (false).
bool invoke_handler(desktop::CommandCall& call);

}  // namespace dedu::shell

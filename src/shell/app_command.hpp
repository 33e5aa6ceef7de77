#pragma once
// The names of the settings page's commands.
#include <optional>
#include <string_view>

namespace dedu::shell {

enum class AppCommand {
    show_main,
    set_autostart,
    get_autostart_enabled,
    get_app_status,
    check_for_updates,
    install_update
};

// The command of exactly that name (case-sensitive), else nothing.
std::optional<AppCommand> find_app_command(std::string_view name);

}  // namespace dedu::shell

/*
 * Maps a settings page command's name to its AppCommand using an exact, case-sensitive comparison
 * against a fixed table.
 */
#include "shell/app_command.hpp"

#include <array>
#include <utility>

namespace dedu::shell {

std::optional<AppCommand> find_app_command(std::string_view name) {
    static constexpr std::array<std::pair<std::string_view, AppCommand>, 6> commands{{
        {"show_main", AppCommand::show_main},
        {"set_autostart", AppCommand::set_autostart},
        {"get_autostart_enabled", AppCommand::get_autostart_enabled},
        {"get_app_status", AppCommand::get_app_status},
        {"check_for_updates", AppCommand::check_for_updates},
        {"install_update", AppCommand::install_update},
    }};
    // Linear scan over the six entries; an unknown or empty name falls through to nullopt.
    for (const auto& [n, c] : commands)
        if (n == name) return c;
    return std::nullopt;
}

}  // namespace dedu::shell

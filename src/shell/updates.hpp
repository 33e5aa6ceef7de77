#pragma once
// The update commands of the settings page, the silent check after start-up,
// and the updater plugin.
#include <memory>
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "platform/desktop/app.hpp"

namespace dedu::shell {

inline constexpr int SILENT_UPDATE_DELAY_SECS = 30;

// A page command's answer: a JSON value, or an error text.
using CommandResult = Result<Json, std::string>;

// UpdateInfo, or the updater's error text.
asio::awaitable<CommandResult> check_for_updates(desktop::App app);
// Installs an offered release (the process then ends), else an error text.
asio::awaitable<CommandResult> install_update(desktop::App app);
// Waits SILENT_UPDATE_DELAY_SECS, checks once and writes one line on standard output.
asio::awaitable<void> silent_update_check(desktop::App app);

std::unique_ptr<desktop::Plugin> updater_plugin();

}  // namespace dedu::shell

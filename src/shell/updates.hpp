#pragma once
// The update commands of the settings page, the silent check after start-up,
// and the updater plugin. The command bodies run on an updater factory (one
// new updater per call, nothing kept between calls); the forms taking the
// application make the factory from its configuration.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "config/app_context.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "desktop/app.hpp"
#include "updater/updater.hpp"

namespace dedu::shell {

inline constexpr int SILENT_UPDATE_DELAY_SECS = 30;

// A page command's answer: a JSON value, or an error text.
using CommandResult = Result<Json, std::string>;

// Reply of `check_for_updates`; written with its members in this order, an
// absent text as null.
struct UpdateInfo {
    bool available = false;
    std::string current_version;
    std::optional<std::string> version;
    std::optional<std::string> notes;

    Json to_json() const;
};

// The updater settings of the application's configuration: its one
// endpoint, its public key and the passive install mode, the program's
// version, downloads in "updates" of the application's data folder. `exit` is
// the application's exit request.
UpdaterSettings updater_settings(const UpdaterConfig& config, std::function<void(int)> exit);

// `UpdateInfo`, or the updater's error text.
asio::awaitable<CommandResult> check_for_updates(UpdaterFactory make_updater);

// Checks again and installs an offered release; when the installer starts
// the updater ends the process. null, "当前已是最新版本", or the updater's
// error text.
asio::awaitable<CommandResult> install_update(UpdaterFactory make_updater);

// Waits `delay` on the runtime's timer, checks once and writes at most one
// line to `out` (standard output in the program): the offered release, or
// why the check did not finish. Never installs, never retries.
asio::awaitable<void> silent_update_check(
    UpdaterFactory make_updater, std::chrono::milliseconds delay = std::chrono::seconds(SILENT_UPDATE_DELAY_SECS),
    std::FILE* out = stdout);

// The same for the running application: updaters from its configuration on
// the process-wide runtime, ending the process through its exit request.
asio::awaitable<CommandResult> check_for_updates(desktop::App app);
asio::awaitable<CommandResult> install_update(desktop::App app);
asio::awaitable<void> silent_update_check(desktop::App app);

std::unique_ptr<desktop::Plugin> updater_plugin();

}  // namespace dedu::shell

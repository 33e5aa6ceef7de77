#pragma once
// The plugins of the desktop application. Each factory gives a plugin to
// register with Builder::plugin; once the application is built, the accessor
// of the same name gives its facility (null when it was not registered).
// The updater plugin is declared in shell/updates.hpp.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "desktop/app.hpp"
#include "desktop/app_handle.hpp"
#include "desktop/settings_store.hpp"

namespace dedu::desktop {

// ---------------------------------------------------------- single instance

// Runs on the GUI thread with the arguments (argv[0] first) and the working
// folder of a later start of the program by the same user.
using SecondInstanceCallback = std::function<void(const App& app, std::vector<std::string> args, std::string cwd)>;

struct SingleInstanceOptions {
    // How long a later start waits for the running instance to take its
    // message, and how long the running instance waits for a message.
    std::chrono::milliseconds handshake_timeout{5000};
};

// Register it first. While the application is built it either becomes the
// running instance (listening on a per-user local socket in a folder only
// the user can enter) or hands the arguments and working folder to the
// running instance and ends the process with exit code 0.
std::unique_ptr<Plugin> single_instance_plugin(SecondInstanceCallback callback, SingleInstanceOptions options = {});

// ----------------------------------------------------------- start at login

// The per-user start-at-login entry of the program (Linux: the autostart
// desktop entry <identifier>.desktop; Windows: the HKCU Run value). Errors
// are display texts. GUI thread or any other; not synchronised.
class Autostart {
public:
    virtual ~Autostart() = default;
    virtual Result<bool, std::string> is_enabled() = 0;
    virtual Status<std::string> enable() = 0;
    virtual Status<std::string> disable() = 0;
};

// The entry starts the running program file with no arguments.
std::unique_ptr<Plugin> autostart_plugin();
std::shared_ptr<Autostart> autostart(const App& app);

// --------------------------------------------------------------- deep links

// URLs of the configured schemes (AppContext::plugins.deep_link_schemes).
// Texts are the URLs after standard URL parsing (the scheme in lower case).
class DeepLink {
public:
    virtual ~DeepLink() = default;
    // The URLs the program was started with, in argument order; nothing when
    // there were none.
    virtual Result<std::optional<std::vector<std::string>>, std::string> get_current() = 0;
    // Called on the GUI thread with the URLs of each later notification.
    virtual void on_open_url(std::function<void(const std::vector<std::string>& urls)> handler) = 0;
};

// Takes the start URLs from the program arguments; on Linux registers the
// program as the user's handler of each scheme (x-scheme-handler/<scheme>).
std::unique_ptr<Plugin> deep_link_plugin();
std::shared_ptr<DeepLink> deep_link(const App& app);

// ------------------------------------------------------------------ dialogs

class Dialogs {
public:
    virtual ~Dialogs() = default;
    // A non-modal folder dialog on the GUI thread; returns at once, and
    // `done` is called once (on the GUI thread, or at once on this one when
    // the application is quitting) with the answer. One dialog is shown at a
    // time, in the order asked for; the others wait, costing no window.
    // When a dialog comes up, the window labelled `window` (none when empty
    // or not there) is shown, raised and focused, and the dialog, transient
    // for it, above it with the focus; when the dialog closes, the window is
    // hidden again if it was hidden when the dialog came up. Requesting
    // `stop` drops a dialog that waits, with the answer FolderDismissed; a
    // dialog on screen stays for the user to answer. Quitting answers every
    // one FolderDismissed.
    virtual void pick_folder(std::string_view title, const std::optional<std::filesystem::path>& start,
                             std::string_view window, std::stop_token stop, std::function<void(FolderPick)> done) = 0;
};

std::unique_ptr<Plugin> dialog_plugin();
std::shared_ptr<Dialogs> dialogs(const App& app);

// ------------------------------------------------------------ notifications

class Notifications {
public:
    virtual ~Notifications() = default;
    // Shows a desktop notification with the product name as application
    // name. Blocks until the notification service answered, at most the
    // time-out: call it off the GUI thread. The error is a display text.
    virtual Status<std::string> show(std::string_view title, std::string_view body) = 0;
};

struct NotificationOptions {
    std::chrono::milliseconds timeout{5000};
};

std::unique_ptr<Plugin> notification_plugin(NotificationOptions options = {});
std::shared_ptr<Notifications> notifications(const App& app);

// ----------------------------------------------------------- settings store

// The stores live in the application's data folder (app_data_dir()).
std::unique_ptr<Plugin> store_plugin();
std::shared_ptr<SettingsStores> stores(const App& app);

}  // namespace dedu::desktop

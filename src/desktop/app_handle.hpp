#pragma once
// The API's only door to the desktop: windows, the folder dialog, the
// settings store and notifications. Absent (null) means no desktop.
//
// Thread rules: every call may be made from any thread except the GUI
// thread. Window requests and is_visible block until the GUI thread has
// carried them out, and fail at once (never block) once the application is
// quitting; one already waiting then is released with an error, so none
// waits on a GUI thread that is itself waiting. pick_folder only queues the
// dialog and returns. store() and the
// store's operations touch files: call them on the blocking pool. notify()
// blocks until the notification service answered (bounded by its time-out,
// released at quit): call it on the blocking pool too.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.hpp"
#include "core/json.hpp"

namespace dedu {

// A window of the desktop application; each operation may fail.
class AppWindow {
public:
    virtual ~AppWindow() = default;
    virtual Result<bool, std::string> is_visible() = 0;
    virtual Status<std::string> show() = 0;
    virtual Status<std::string> set_focus() = 0;
    virtual Status<std::string> hide() = 0;
};

// A key-value store persisted as a JSON file.
class SettingsStore {
public:
    virtual ~SettingsStore() = default;
    virtual std::optional<Json> get(std::string_view key) = 0;
    virtual void set(std::string_view key, Json value) = 0;
    virtual Status<std::string> save() = 0;
};

// What the folder dialog answered.
struct FolderDismissed {};
struct FolderFailed {
    std::string error;
};
struct FolderUrl {
    std::string url;  // a URL form of a path, such as file:///home/a
};
using FolderPick = std::variant<FolderDismissed, std::filesystem::path, FolderUrl, FolderFailed>;

class AppHandle {
public:
    virtual ~AppHandle() = default;
    // Null when no window has that label.
    virtual std::shared_ptr<AppWindow> get_window(std::string_view label) = 0;
    // Queues a folder dialog and returns at once; `done` is called exactly
    // once, on any thread, when the user has answered. Dialogs are shown one
    // at a time, in the order asked for. Once `stop` is requested the dialog
    // is closed, or dropped before it was shown, and answers FolderDismissed;
    // quitting answers every open or waiting one so too.
    virtual void pick_folder(std::string_view title, const std::optional<std::filesystem::path>& start,
                             std::stop_token stop, std::function<void(FolderPick)> done) = 0;
    // The store kept in `file`, relative to the application's data folder.
    virtual Result<std::shared_ptr<SettingsStore>, std::string> store(std::string_view file) = 0;
    virtual Status<std::string> notify(std::string_view title, std::string_view body) = 0;
};

// A file path from a URL form ("file:///a/b%20c" -> /a/b c); the error text
// is "URL is not a valid path".
Result<std::filesystem::path, std::string> file_url_to_path(std::string_view url);

}  // namespace dedu

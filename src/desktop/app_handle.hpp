#pragma once
// The API's only door to the desktop: the folder dialog (with the window
// shown around it), the settings store and notifications. Absent (null)
// means no desktop.
//
// Thread rules: every call may be made from any thread except the GUI
// thread. pick_folder only queues the dialog and returns. store() and the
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
    // Queues a folder dialog and returns at once; `done` is called exactly
    // once, on any thread, when the user has answered. Dialogs are shown one
    // at a time, in the order asked for. While a dialog is on screen, the
    // window labelled `window` (if there is one) is shown and focused below
    // it, the dialog above it and holding the focus; when the dialog closes,
    // the window is hidden again if it was hidden when the dialog came up.
    // Once `stop` is requested a dialog that still waits is dropped and
    // answers FolderDismissed; one on screen stays until the user answers
    // it. Quitting answers every open or waiting one FolderDismissed.
    virtual void pick_folder(std::string_view title, const std::optional<std::filesystem::path>& start,
                             std::string_view window, std::stop_token stop, std::function<void(FolderPick)> done) = 0;
    // The store kept in `file`, relative to the application's data folder.
    virtual Result<std::shared_ptr<SettingsStore>, std::string> store(std::string_view file) = 0;
    virtual Status<std::string> notify(std::string_view title, std::string_view body) = 0;
};

// A file path from a URL form ("file:///a/b%20c" -> /a/b c); the error text
// is "URL is not a valid path".
Result<std::filesystem::path, std::string> file_url_to_path(std::string_view url);

}  // namespace dedu

#pragma once
// An AppHandle for tests: scripted folder-dialog answers, recorded
// notifications, and a real settings store in a given folder.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "desktop/app_handle.hpp"
#include "desktop/settings_store.hpp"

namespace dedu::testing {

struct DialogCall {
    std::string title;
    std::optional<std::filesystem::path> start;
    std::string window;  // the label of the window shown around it
};

struct Notification {
    std::string title, body;
};

class FakeAppHandle final : public AppHandle {
public:
    explicit FakeAppHandle(std::filesystem::path store_dir);

    // Answers of the dialogs, in order: an open dialog takes the first answer
    // pushed; with none left it stays open until one is pushed. The oldest
    // open dialog counts as the one on screen, the others as waiting.
    void push_answer(FolderPick answer);
    // From now on every dialog, open or later, is dismissed.
    void dismiss_all() { answer_all(FolderDismissed{}); }
    // From now on every dialog, open or later, gets `answer` once the pushed
    // answers are used up.
    void answer_all(FolderPick answer);
    // Dialogs opened so far.
    std::vector<DialogCall> dialogs() const;
    // Dialogs not answered yet.
    std::size_t open_dialogs() const;
    // Waits until `n` dialogs have been opened.
    bool wait_dialogs(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    std::vector<Notification> notifications() const;
    bool wait_notifications(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
    void fail_notifications(std::optional<std::string> error);
    // From now on notify() throws std::runtime_error(what) instead.
    void throw_from_notifications(std::string what);

    // While held, store() waits; wait_store_calls(n) waits until n calls wait.
    void hold_store(bool held);
    bool wait_store_calls(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    // A stopped dialog that waits is dismissed, whether answers are left or
    // not; the one on screen stays.
    void pick_folder(std::string_view title, const std::optional<std::filesystem::path>& start, std::string_view window,
                     std::stop_token stop, std::function<void(FolderPick)> done) override;
    Result<std::shared_ptr<SettingsStore>, std::string> store(std::string_view file) override;
    Status<std::string> notify(std::string_view title, std::string_view body) override;

private:
    mutable std::mutex m_;
    mutable std::condition_variable cv_;
    // Called outside the lock: answers the open dialogs that have an answer.
    void answer_open_dialogs(std::unique_lock<std::mutex>& lk);
    void dismiss_stopped(std::uint64_t id);
    struct OpenDialog {
        std::uint64_t id;
        std::function<void(FolderPick)> done;
    };
    std::deque<FolderPick> answers_;
    std::deque<OpenDialog> open_;
    std::uint64_t next_id_ = 0;
    // Kept until the fake goes, so that none is destroyed while it runs.
    std::vector<std::unique_ptr<std::stop_callback<std::function<void()>>>> stop_hooks_;
    std::optional<FolderPick> standing_answer_;
    std::vector<DialogCall> dialogs_;
    std::vector<Notification> notes_;
    std::optional<std::string> notify_error_;
    std::optional<std::string> notify_throws_;
    bool store_held_ = false;
    std::size_t store_waiting_ = 0;
    SettingsStores stores_;
};

}  // namespace dedu::testing

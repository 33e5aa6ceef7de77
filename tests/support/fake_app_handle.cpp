/*
 * Implements the test AppHandle. Each folder-dialog request is recorded and queued as an open
 * dialog, and push_answer and answer_all answer those dialogs in order, while a stop token can
 * dismiss one that waits behind the oldest. All state sits under one mutex, and the one condition
 * variable is signalled on each change, so the wait_* helpers can block until a count is reached.
 * Completion callbacks run with the mutex released, so they may call back into the fake. store()
 * blocks while hold_store(true) is in force, then opens the file in a real settings-store set
 * rooted at the given folder.
 */
#include "support/fake_app_handle.hpp"

#include <algorithm>
#include <stdexcept>

namespace dedu::testing {

FakeAppHandle::FakeAppHandle(std::filesystem::path store_dir) : stores_(std::move(store_dir)) {}

void FakeAppHandle::push_answer(FolderPick answer) {
    std::unique_lock lk(m_);
    answers_.push_back(std::move(answer));
    // Tries the new answer at once, so a dialog opened before the answer was pushed is answered
    // here.
    answer_open_dialogs(lk);
}

void FakeAppHandle::answer_all(FolderPick answer) {
    std::unique_lock lk(m_);
    standing_answer_ = std::move(answer);
    answer_open_dialogs(lk);
}

void FakeAppHandle::answer_open_dialogs(std::unique_lock<std::mutex>& lk) {
    // Callbacks are gathered under the lock and run after it is released, so a callback that opens
    // another dialog or pushes an answer does not deadlock on m_.
    std::vector<std::pair<std::function<void(FolderPick)>, FolderPick>> ready;
    // Example: two open dialogs, one pushed answer and no standing answer: the first dialog takes
    // the answer, the loop stops and the second stays open. The FolderDismissed default is always
    // replaced, because the loop only runs when there is a pushed or standing answer.
    while (!open_.empty() && (!answers_.empty() || standing_answer_)) {
        FolderPick a = standing_answer_ ? *standing_answer_ : FolderDismissed{};
        if (!answers_.empty()) {
            a = std::move(answers_.front());
            answers_.pop_front();
        }
        ready.emplace_back(std::move(open_.front().done), std::move(a));
        open_.pop_front();
    }
    cv_.notify_all();
    lk.unlock();
    for (auto& [done, a] : ready) done(std::move(a));
    // Relocked because the caller's unique_lock still counts as owning the mutex and will unlock
    // it.
    lk.lock();
}

std::vector<DialogCall> FakeAppHandle::dialogs() const {
    std::lock_guard lk(m_);
    return dialogs_;
}

std::size_t FakeAppHandle::open_dialogs() const {
    std::lock_guard lk(m_);
    return open_.size();
}

bool FakeAppHandle::wait_dialogs(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lk(m_);
    return cv_.wait_for(lk, timeout, [&] { return dialogs_.size() >= n; });
}

std::vector<Notification> FakeAppHandle::notifications() const {
    std::lock_guard lk(m_);
    return notes_;
}

bool FakeAppHandle::wait_notifications(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lk(m_);
    return cv_.wait_for(lk, timeout, [&] { return notes_.size() >= n; });
}

void FakeAppHandle::fail_notifications(std::optional<std::string> error) {
    std::lock_guard lk(m_);
    notify_error_ = std::move(error);
}

void FakeAppHandle::throw_from_notifications(std::string what) {
    std::lock_guard lk(m_);
    notify_throws_ = std::move(what);
}

void FakeAppHandle::pick_folder(std::string_view title, const std::optional<std::filesystem::path>& start,
                                std::string_view window, std::stop_token stop, std::function<void(FolderPick)> done) {
    std::uint64_t id = 0;
    const bool stopped = stop.stop_requested();  // before it could come up
    {
        std::unique_lock lk(m_);
        id = next_id_++;
        // Each call is recorded, stopped or not, so dialogs() counts it.
        dialogs_.push_back({std::string(title), start, std::string(window)});
        cv_.notify_all();
        if (!stopped) {
            open_.push_back({id, std::move(done)});
            answer_open_dialogs(lk);
        }
    }
    // A stop requested up front dismisses the dialog at once, and it never joins the open queue.
    if (stopped) {
        done(FolderDismissed{});
        return;
    }
    // Made unlocked: a stop already requested runs the hook at once.
    auto hook = std::make_unique<std::stop_callback<std::function<void()>>>(
        std::move(stop), std::function<void()>([this, id] { dismiss_stopped(id); }));
    std::lock_guard lk(m_);
    stop_hooks_.push_back(std::move(hook));
}

void FakeAppHandle::dismiss_stopped(std::uint64_t id) {
    std::function<void(FolderPick)> done;
    {
        std::lock_guard lk(m_);
        auto it = std::find_if(open_.begin(), open_.end(), [id](const OpenDialog& d) { return d.id == id; });
        // No match means the dialog was already answered or dismissed, so a hook that fires late
        // does nothing. The front entry is the one on screen and stays open until it is answered.
        if (it == open_.end() || it == open_.begin()) return;
        done = std::move(it->done);
        open_.erase(it);
        cv_.notify_all();
    }
    done(FolderDismissed{});
}

void FakeAppHandle::hold_store(bool held) {
    std::lock_guard lk(m_);
    store_held_ = held;
    cv_.notify_all();
}

bool FakeAppHandle::wait_store_calls(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lk(m_);
    return cv_.wait_for(lk, timeout, [&] { return store_waiting_ >= n; });
}

Result<std::shared_ptr<SettingsStore>, std::string> FakeAppHandle::store(std::string_view file) {
    {
        std::unique_lock lk(m_);
        ++store_waiting_;
        cv_.notify_all();
        // Callers are counted before they block, so wait_store_calls sees them; hold_store(false)
        // wakes them.
        cv_.wait(lk, [&] { return !store_held_; });
        --store_waiting_;
    }
    return stores_.open(file);
}

Status<std::string> FakeAppHandle::notify(std::string_view title, std::string_view body) {
    std::lock_guard lk(m_);
    // A throwing setup wins over a failing one. Either way a marker title is recorded with the
    // real body, and waiters are woken before the throw, which releases the lock as the stack
    // unwinds.
    if (notify_throws_) {
        notes_.push_back({"(threw)", std::string(body)});
        cv_.notify_all();
        throw std::runtime_error(*notify_throws_);
    }
    if (notify_error_) {
        notes_.push_back({"(failed)", std::string(body)});
        cv_.notify_all();
        return unexpected(*notify_error_);
    }
    notes_.push_back({std::string(title), std::string(body)});
    cv_.notify_all();
    return Ok{};
}

}  // namespace dedu::testing

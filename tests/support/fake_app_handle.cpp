#include "support/fake_app_handle.hpp"

#include <algorithm>
#include <stdexcept>

namespace dedu::testing {

Result<bool, std::string> FakeWindow::is_visible() {
    std::lock_guard lk(m_);
    return visible_;
}
Status<std::string> FakeWindow::show() {
    std::lock_guard lk(m_);
    visible_ = true;
    calls_.push_back("show");
    return Ok{};
}
Status<std::string> FakeWindow::set_focus() {
    std::lock_guard lk(m_);
    calls_.push_back("focus");
    return Ok{};
}
Status<std::string> FakeWindow::hide() {
    std::lock_guard lk(m_);
    visible_ = false;
    calls_.push_back("hide");
    return Ok{};
}
bool FakeWindow::visible() const {
    std::lock_guard lk(m_);
    return visible_;
}
std::vector<std::string> FakeWindow::calls() const {
    std::lock_guard lk(m_);
    return calls_;
}

FakeAppHandle::FakeAppHandle(std::filesystem::path store_dir) : stores_(std::move(store_dir)) {}

void FakeAppHandle::push_answer(FolderPick answer) {
    std::unique_lock lk(m_);
    answers_.push_back(std::move(answer));
    answer_open_dialogs(lk);
}

void FakeAppHandle::answer_all(FolderPick answer) {
    std::unique_lock lk(m_);
    standing_answer_ = std::move(answer);
    answer_open_dialogs(lk);
}

void FakeAppHandle::answer_open_dialogs(std::unique_lock<std::mutex>& lk) {
    std::vector<std::pair<std::function<void(FolderPick)>, FolderPick>> ready;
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

void FakeAppHandle::set_main_window(std::shared_ptr<FakeWindow> w) {
    std::lock_guard lk(m_);
    main_ = std::move(w);
}

std::shared_ptr<AppWindow> FakeAppHandle::get_window(std::string_view label) {
    std::lock_guard lk(m_);
    if (label != "main") return nullptr;
    return main_;
}

void FakeAppHandle::pick_folder(std::string_view title, const std::optional<std::filesystem::path>& start,
                                std::stop_token stop, std::function<void(FolderPick)> done) {
    std::uint64_t id = 0;
    {
        std::unique_lock lk(m_);
        id = next_id_++;
        dialogs_.push_back({std::string(title), start});
        open_.push_back({id, std::move(done)});
        answer_open_dialogs(lk);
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
        if (it == open_.end()) return;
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
        cv_.wait(lk, [&] { return !store_held_; });
        --store_waiting_;
    }
    return stores_.open(file);
}

Status<std::string> FakeAppHandle::notify(std::string_view title, std::string_view body) {
    std::lock_guard lk(m_);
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

#include "support/fake_app_handle.hpp"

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
    std::lock_guard lk(m_);
    answers_.push_back(std::move(answer));
    cv_.notify_all();
}

void FakeAppHandle::dismiss_all() {
    std::lock_guard lk(m_);
    dismiss_all_ = true;
    cv_.notify_all();
}

std::vector<DialogCall> FakeAppHandle::dialogs() const {
    std::lock_guard lk(m_);
    return dialogs_;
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

void FakeAppHandle::set_main_window(std::shared_ptr<FakeWindow> w) {
    std::lock_guard lk(m_);
    main_ = std::move(w);
}

std::shared_ptr<AppWindow> FakeAppHandle::get_window(std::string_view label) {
    std::lock_guard lk(m_);
    if (label != "main") return nullptr;
    return main_;
}

FolderPick FakeAppHandle::pick_folder(std::string_view title, const std::optional<std::filesystem::path>& start) {
    std::unique_lock lk(m_);
    dialogs_.push_back({std::string(title), start});
    cv_.notify_all();
    cv_.wait(lk, [&] { return !answers_.empty() || dismiss_all_; });
    if (answers_.empty()) return FolderDismissed{};
    FolderPick a = std::move(answers_.front());
    answers_.pop_front();
    return a;
}

Result<std::shared_ptr<SettingsStore>, std::string> FakeAppHandle::store(std::string_view file) {
    return stores_.open(file);
}

Status<std::string> FakeAppHandle::notify(std::string_view title, std::string_view body) {
    std::lock_guard lk(m_);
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

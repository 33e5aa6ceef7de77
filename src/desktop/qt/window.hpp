#pragma once
// The top-level widget of a window; its web view is made on the first show.
#include <QWidget>

#include <memory>

#include "desktop/qt/core.hpp"

namespace dedu::desktop::detail {

class HostWindow final : public QWidget {
public:
    HostWindow(std::shared_ptr<AppCore> app, std::shared_ptr<WindowCore> core);
    // Creates the web view unless it exists; shows why in the window when
    // it cannot.
    void ensure_view();
    QWidget* view() const { return view_; }

protected:
    void showEvent(QShowEvent* e) override;
    void closeEvent(QCloseEvent* e) override;
    void changeEvent(QEvent* e) override;

private:
    void dispatch(WindowEvent& ev);
    std::weak_ptr<AppCore> app_;
    std::weak_ptr<WindowCore> core_;
    QWidget* view_ = nullptr;
    bool failed_ = false;
};

// Creates the window of `config`, hidden unless config.visible.
std::shared_ptr<WindowCore> create_window(AppCore& app, const WindowConfig& config);

}  // namespace dedu::desktop::detail

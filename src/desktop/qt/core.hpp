#pragma once
// Internals of the Qt desktop layer, shared by its files and its tests.
#include <QObject>
#include <QPointer>

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <typeindex>
#include <vector>

#include "config/app_context.hpp"
#include "desktop/app.hpp"

class QAction;
class QIcon;
class QApplication;
class QMenu;
class QSystemTrayIcon;
class QWidget;

namespace dedu::desktop::detail {

// The error of a request made once the application is quitting.
inline constexpr std::string_view QUITTING_ERROR = "the application is quitting";

class HostWindow;
class WebHost;
class WebModule;

struct WindowCore {
    std::weak_ptr<AppCore> app;
    std::string label;
    WindowConfig config;
    QPointer<HostWindow> widget;                              // GUI thread only
    std::vector<std::function<void(WindowEvent&)>> handlers;  // GUI thread only
};

struct MenuItemCore {
    std::string id;
    QPointer<QAction> action;
};

struct MenuCore {
    QPointer<QMenu> menu;
    std::vector<std::shared_ptr<MenuItemCore>> items;
};

struct TrayCore {
    std::string id;
    QPointer<QSystemTrayIcon> icon;
    std::shared_ptr<MenuCore> menu;
};

// A thread waiting for the GUI thread; released with an error at quit.
struct Waiter {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    bool released = false;
};

struct AppCore : std::enable_shared_from_this<AppCore> {
    AppContext ctx;
    std::vector<std::string> args;
    CommandHandler handler;
    std::function<Status<std::string>(App&)> setup;
    std::vector<std::unique_ptr<Plugin>> plugins;

    std::unique_ptr<QApplication> qapp;
    std::unique_ptr<QObject> gui;  // receiver of queued calls
    std::thread::id gui_thread;

    // GUI thread only.
    WebModule* web = nullptr;  // loaded when a window first shows its page
    std::shared_ptr<WebHost> web_host;
    std::optional<std::string> web_error;  // why the module could not be loaded
    std::vector<std::shared_ptr<TrayCore>> trays;
    std::vector<std::shared_ptr<MenuCore>> menus;
    std::vector<std::function<void()>> quit_hooks;

    std::mutex m;  // guards what follows
    std::map<std::string, std::shared_ptr<WindowCore>, std::less<>> windows;
    std::map<std::type_index, std::shared_ptr<void>> states;
    std::vector<std::shared_ptr<Waiter>> waiters;
    std::optional<int> exit_code;
    bool quitting = false;

    App handle() { return App(shared_from_this()); }
    bool on_gui() const { return std::this_thread::get_id() == gui_thread; }

    // Queues f on the GUI thread; false once quitting (f is dropped).
    bool post(std::function<void()> f);

    // Runs start(complete) on the GUI thread and waits for complete(result);
    // on the GUI thread itself start runs at once and must complete before
    // it returns. Fails with QUITTING_ERROR once quitting.
    template <class R>
    Result<R, std::string> call_async(std::function<void(std::function<void(Result<R, std::string>)>)> start);

    template <class R>
    Result<R, std::string> call(std::function<Result<R, std::string>()> f) {
        return call_async<R>(
            [f = std::move(f)](std::function<void(Result<R, std::string>)> complete) { complete(f()); });
    }

    // After the loop: stops new calls and releases waiting ones.
    void begin_quit();
};

template <class R>
Result<R, std::string> AppCore::call_async(std::function<void(std::function<void(Result<R, std::string>)>)> start) {
    if (on_gui()) {
        std::optional<Result<R, std::string>> r;
        start([&r](Result<R, std::string> v) { r.emplace(std::move(v)); });
        if (!r) return unexpected(std::string("the request did not complete on the GUI thread"));
        return std::move(*r);
    }
    struct Slot : Waiter {
        std::optional<Result<R, std::string>> result;
    };
    auto w = std::make_shared<Slot>();
    {
        std::lock_guard lk(m);
        if (quitting) return unexpected(std::string(QUITTING_ERROR));
        waiters.push_back(w);
    }
    const bool posted = post([w, start = std::move(start)] {
        {
            std::lock_guard lk(w->m);
            if (w->released) return;
        }
        start([w](Result<R, std::string> v) {
            std::lock_guard lk(w->m);
            if (w->done || w->released) return;
            w->result.emplace(std::move(v));
            w->done = true;
            w->cv.notify_all();
        });
    });
    std::optional<Result<R, std::string>> out;
    if (posted) {
        std::unique_lock lk(w->m);
        w->cv.wait(lk, [&] { return w->done || w->released; });
        if (w->result) out.emplace(std::move(*w->result));
    }
    {
        std::lock_guard lk(m);
        std::erase(waiters, std::static_pointer_cast<Waiter>(w));
    }
    if (!out) return unexpected(std::string(QUITTING_ERROR));
    return std::move(*out);
}

// The icon of an RGBA image; a null icon when the image is malformed.
QIcon icon_of(const Image& img);

// The web view of window `w` inside `parent`, loading its page; loads the
// web view module on first use. GUI thread only.
Result<QWidget*, std::string> create_web_view(AppCore& app, WindowCore& w, QWidget* parent);

}  // namespace dedu::desktop::detail

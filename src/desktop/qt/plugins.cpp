// The plugins: start at login, deep links, dialogs, notifications and the
// settings store.
#include "desktop/plugins.hpp"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QFileDialog>
#include <QStringList>
#include <QVariantMap>
#include <QWindow>

#include <deque>
#include <stop_token>
#include <utility>

#include "base/format.hpp"
#include "config/identity.hpp"
#include "core/log.hpp"
#include "desktop/qt/core.hpp"
#include "desktop/qt/window.hpp"
#include "desktop/rules.hpp"
#include "os/os.hpp"

namespace dedu::desktop {

using detail::AppCore;

namespace {

// A plugin that only puts a facility into the application's state.
template <class Facility>
class StatePlugin final : public Plugin {
public:
    using Make = std::function<Result<std::shared_ptr<Facility>, std::string>(App&)>;
    // name_ is only a view, so the name must outlive the plugin; each caller below passes a string
    // literal.
    StatePlugin(std::string_view name, Make make) : name_(name), make_(std::move(make)) {}
    std::string_view name() const override { return name_; }
    // Builds the facility and hands it to app.manage under the type Facility, which the accessors
    // at the end read back with app.state<Facility>(); when make fails nothing is stored and its
    // error becomes init's.
    Status<std::string> init(App& app) override {
        auto f = make_(app);
        if (!f) return unexpected(f.error());
        app.manage<Facility>(std::move(*f));
        return Ok{};
    }

private:
    std::string_view name_;
    Make make_;
};

template <class Facility>
std::unique_ptr<Plugin> state_plugin(std::string_view name, typename StatePlugin<Facility>::Make make) {
    return std::make_unique<StatePlugin<Facility>>(name, std::move(make));
}

// Falls back to the built-in identifier and product name when the context leaves them empty, and
// to the first argument as the executable path when os::current_exe fails; with no arguments at
// all that path is empty.
os::LoginEntry login_entry(const App& app) {
    const Identity& id = app.context().identity;
    auto exe = os::current_exe();
    return {id.identifier.empty() ? std::string(APP_IDENTIFIER) : id.identifier,
            id.product_name.empty() ? std::string(PRODUCT_NAME) : id.product_name,
            exe ? *exe : std::filesystem::path(app.core().args.empty() ? std::string() : app.core().args.front())};
}

// ------------------------------------------------------------ start at login

class LoginAutostart final : public Autostart {
public:
    explicit LoginAutostart(os::LoginEntry entry) : entry_(std::move(entry)) {}
    // Only the message of an OS error is passed on; its other fields are dropped.
    Result<bool, std::string> is_enabled() override {
        auto r = os::login_entry_enabled(entry_);
        if (!r) return unexpected(r.error().message);
        return *r;
    }
    Status<std::string> enable() override { return text_of(os::enable_login_entry(entry_)); }
    Status<std::string> disable() override { return text_of(os::disable_login_entry(entry_)); }

private:
    static Status<std::string> text_of(const Status<os::OsError>& s) {
        if (!s) return unexpected(s.error().message);
        return Ok{};
    }
    os::LoginEntry entry_;
};

// --------------------------------------------------------------- deep links

class ArgsDeepLink final : public DeepLink {
public:
    explicit ArgsDeepLink(std::vector<std::string> start) : start_(std::move(start)) {}
    // No start links reads as an empty optional, not as an empty list.
    Result<std::optional<std::vector<std::string>>, std::string> get_current() override {
        if (start_.empty()) return std::optional<std::vector<std::string>>();
        return std::optional<std::vector<std::string>>(start_);
    }
    void on_open_url(std::function<void(const std::vector<std::string>&)> handler) override {
        std::lock_guard lk(m_);
        handlers_.push_back(std::move(handler));
    }
    // Copies the handlers under the lock and calls them after releasing it, so a handler may
    // register another without deadlocking; one registered during the call runs only from the next
    // notify.
    void notify(const std::vector<std::string>& urls) {
        std::vector<std::function<void(const std::vector<std::string>&)>> hs;
        {
            std::lock_guard lk(m_);
            hs = handlers_;
        }
        for (auto& h : hs) h(urls);
    }

private:
    // The links found among the start arguments; fixed for the object's life.
    const std::vector<std::string> start_;
    std::mutex m_;
    std::vector<std::function<void(const std::vector<std::string>&)>> handlers_;
};

// ------------------------------------------------------------------ dialogs

// One dialog is shown at a time: a person answers them one after another,
// and every open dialog costs a window, its file-system model and that
// model's thread. The others wait in order as plain requests. The window
// shown around a dialog is brought forward when the dialog comes up, never
// while the request waits, so the dialog on screen stays above it.
class QtDialogs final : public Dialogs {
public:
    explicit QtDialogs(std::weak_ptr<AppCore> app) : app_(std::move(app)) {}

    // Callable from any thread: the request is built here and enqueue is posted to the GUI thread.
    // When the application is gone or quitting, done runs at once on this thread with
    // FolderDismissed.
    void pick_folder(std::string_view title, const std::optional<std::filesystem::path>& start, std::string_view window,
                     std::stop_token stop, std::function<void(FolderPick)> done) override {
        auto r = std::make_shared<Request>();
        r->title = QString::fromStdString(std::string(title));
        if (start) r->start = QString::fromStdString(os::path_to_text(*start));
        r->window = std::string(window);
        r->stop = stop;
        r->done = std::move(done);
        auto app = app_.lock();
        if (!app || !app->post([this, r] { enqueue(r); })) {
            r->done(FolderDismissed{});
            return;
        }
        // Only this thread touches on_stop; the request lives on here until
        // it returns, and the GUI thread checks the token itself before it
        // shows a dialog, so a stop requested before this line counts too.
        r->on_stop.emplace(std::move(stop), [this, weak = std::weak_ptr<AppCore>(app), req = std::weak_ptr(r)] {
            // The stop callback only posts; the queue is touched on the GUI thread alone, and drop
            // leaves a request whose dialog is already up to that dialog.
            if (auto a = weak.lock()) a->post([this, req] { drop(req.lock()); });
        });
    }

    // At quit: the shown dialog and every waiting one answer dismissed.
    void dismiss_all() {
        // waiting_ is emptied before any answer runs, so a done callback sees an empty queue.
        auto waiting = std::move(waiting_);
        // A moved-from deque is valid but unspecified; clearing makes it surely empty.
        waiting_.clear();
        if (shown_) {
            // Disconnected before deletion so the finished handler cannot run for this dialog and
            // answer its request again or open the next one.
            QObject::disconnect(shown_dialog_, nullptr, nullptr, nullptr);
            delete shown_dialog_.data();
            // The shown request is answered first, ahead of those that waited.
            waiting.push_front(std::move(shown_));
        }
        // Reset without put_window_back, so at quit the window is not sent back into hiding.
        around_.reset();
        for (auto& r : waiting) answer(*r, FolderDismissed{});
    }

private:
    struct Request {
        QString title, start;
        std::string window;
        std::stop_token stop;
        std::function<void(FolderPick)> done;  // GUI thread once queued
        // Set on the calling thread after posting; destroying the request deregisters the
        // callback.
        std::optional<std::stop_callback<std::function<void()>>> on_stop;
    };

    // The window brought forward for the dialogs on screen, and whether it
    // goes back into hiding when they are done.
    struct Around {
        QPointer<QWidget> widget;
        bool hide_after = false;
    };

    // exchange clears done before calling it, so each request is answered at most once even when
    // drop, dismiss_all and the dialog's finish all reach it.
    static void answer(Request& r, FolderPick pick) {
        if (auto done = std::exchange(r.done, nullptr)) done(std::move(pick));
    }

    void enqueue(std::shared_ptr<Request> r) {
        waiting_.push_back(std::move(r));
        show_next();
    }

    // A stopped request leaves the queue; the dialog on screen stays.
    void drop(const std::shared_ptr<Request>& r) {
        if (!r) return;
        // Only waiting requests are found here; the one in shown_ is left to its dialog.
        if (auto it = std::find(waiting_.begin(), waiting_.end(), r); it != waiting_.end()) {
            waiting_.erase(it);
            answer(*r, FolderDismissed{});
        }
    }

    void show_next() {
        // Requests stopped while they waited are answered dismissed without a dialog; the loop
        // goes on until one dialog is up or the queue is empty.
        while (!shown_ && !waiting_.empty()) {
            std::shared_ptr<Request> r = std::move(waiting_.front());
            waiting_.pop_front();
            if (r->stop.stop_requested())
                answer(*r, FolderDismissed{});
            else
                open_dialog(std::move(r));
        }
        // With no dialog left on screen, the window brought forward returns to how it was.
        if (!shown_) put_window_back();
    }

    // Shows, raises and focuses the window of that label for the dialog that
    // comes up. Kept up from the dialog before, it goes back into hiding
    // later if it was hidden before that dialog came up or has been since.
    QWidget* bring_forward(const std::string& label) {
        detail::HostWindow* w = nullptr;
        // app->m guards windows, so it is held just for the lookup; an empty label or unknown
        // window gives no window.
        if (auto app = app_.lock(); app && !label.empty()) {
            std::lock_guard lk(app->m);
            if (auto it = app->windows.find(label); it != app->windows.end()) w = it->second->widget.data();
        }
        // A different or closed window ends the previous bring-forward first, so at most one
        // window is held forward at a time.
        if (around_ && (!around_->widget || around_->widget != w)) put_window_back();
        if (!w) return nullptr;
        if (!around_) around_.emplace(Around{w, false});
        // hide_after only ever turns true: a hidden window raised for one dialog and kept for the
        // next still hides after the second, though it was visible when that one came up.
        around_->hide_after = around_->hide_after || !w->isVisible();
        w->ensure_view();
        w->show();
        w->raise();
        w->activateWindow();
        return w;
    }

    void put_window_back() {
        if (around_ && around_->hide_after && around_->widget) around_->widget->hide();
        around_.reset();
    }

    void open_dialog(std::shared_ptr<Request> r) {
        QWidget* window = bring_forward(r->window);
        // No Qt parent; WA_DeleteOnClose below frees the dialog when it closes.
        auto* d = new QFileDialog(nullptr, r->title, r->start);
        d->setFileMode(QFileDialog::Directory);
        // Qt's own dialog: the same on every desktop, and driven by tests
        // with the keyboard.
        d->setOptions(QFileDialog::ShowDirsOnly | QFileDialog::DontUseNativeDialog);
        d->setAttribute(Qt::WA_DeleteOnClose);
        // Transient for the window, so that a window manager keeps it above;
        // not its child, so that the window's fate is not the dialog's. Not
        // for a minimised window, whose transients window managers hide.
        if (window && window->windowHandle() && !(window->windowState() & Qt::WindowMinimized)) {
            // winId creates the dialog's native window, so windowHandle on the next line is not
            // null.
            d->winId();
            d->windowHandle()->setTransientParent(window->windowHandle());
        }
        // From here the request counts as shown, which keeps show_next from opening a second
        // dialog.
        shown_ = std::move(r);
        shown_dialog_ = d;
        QObject::connect(d, &QFileDialog::finished, d, [this, d](int result) {
            // A finished signal from a dialog that is no longer the one on screen is ignored.
            if (d != shown_dialog_) return;
            std::shared_ptr<Request> r = std::move(shown_);
            shown_dialog_ = nullptr;
            const QStringList files = d->selectedFiles();
            // Rejection or an empty selection both answer dismissed; otherwise the first selected
            // path is the answer.
            if (result != QDialog::Accepted || files.isEmpty())
                answer(*r, FolderDismissed{});
            else
                answer(*r, os::path_from_utf8(files.front().toStdString()));
            // The next waiting request, if any, gets its dialog now.
            show_next();
        });
        d->show();
        d->raise();
        d->activateWindow();
    }

    std::weak_ptr<AppCore> app_;
    // GUI thread only.
    std::deque<std::shared_ptr<Request>> waiting_;
    std::shared_ptr<Request> shown_;
    QPointer<QFileDialog> shown_dialog_;
    std::optional<Around> around_;
};

// ------------------------------------------------------------ notifications

constexpr char NOTIFY_SERVICE[] = "org.freedesktop.Notifications";
constexpr char NOTIFY_PATH[] = "/org/freedesktop/Notifications";

// Falls back to the error's name when its message is empty.
std::string dbus_error_text(const QDBusError& e) {
    const std::string message = e.message().toStdString();
    return message.empty() ? e.name().toStdString() : message;
}

class DBusNotifications final : public Notifications {
public:
    DBusNotifications(std::weak_ptr<AppCore> app, std::string app_name, NotificationOptions options)
        : app_(std::move(app)), app_name_(std::move(app_name)), options_(options) {}

    Status<std::string> show(std::string_view title, std::string_view body) override {
        auto app = app_.lock();
        if (!app) return unexpected(std::string(detail::QUITTING_ERROR));
        // The count is passed unchanged as asyncCall's timeout, which QtDBus reads as
        // milliseconds.
        const int timeout = static_cast<int>(options_.timeout.count());
        // Runs on the GUI thread: asks the notification server for its capabilities, then sends
        // Notify, escaping the body as HTML only when the server lists body-markup. complete is
        // called from the Notify reply, or at once when there is no session bus.
        auto start = [app_name = app_name_, title = std::string(title), body = std::string(body), timeout,
                      gui = app->gui.get()](std::function<void(Status<std::string>)> complete) {
            QDBusConnection bus = QDBusConnection::sessionBus();
            if (!bus.isConnected()) {
                complete(unexpected("no session bus: " + dbus_error_text(bus.lastError())));
                return;
            }
            auto notify = [bus, app_name, title, body, timeout, gui, complete](bool markup) mutable {
                QDBusMessage m = QDBusMessage::createMethodCall(NOTIFY_SERVICE, NOTIFY_PATH, NOTIFY_SERVICE, "Notify");
                // Notify's arguments in the freedesktop order: application name, replaces-id 0 for
                // a new notification, no icon, summary, body, no actions, no hints, and expiry -1
                // for the server's default.
                m << QString::fromStdString(app_name) << uint(0) << QString() << QString::fromStdString(title)
                  << QString::fromStdString(markup ? escape_html(body) : body) << QStringList() << QVariantMap()
                  << int(-1);
                // The watcher is parented to gui, so the reply is handled by the GUI thread's
                // event loop.
                watch(bus.asyncCall(m, timeout), gui, [complete](QDBusPendingCallWatcher& w) {
                    if (w.isError())
                        complete(unexpected(dbus_error_text(w.error())));
                    else
                        complete(Ok{});
                });
            };
            QDBusMessage caps =
                QDBusMessage::createMethodCall(NOTIFY_SERVICE, NOTIFY_PATH, NOTIFY_SERVICE, "GetCapabilities");
            watch(bus.asyncCall(caps, timeout), gui, [notify](QDBusPendingCallWatcher& w) mutable {
                QDBusPendingReply<QStringList> r = w;
                // A failed capabilities query counts as no markup: the body goes out unescaped and
                // Notify is still sent.
                notify(!r.isError() && r.value().contains(QStringLiteral("body-markup")));
            });
        };
        // On the GUI thread call_async would run start and fail at once, since the replies only
        // arrive later through the loop; sync_on_gui runs the loop until they do.
        if (app->on_gui()) return sync_on_gui(start);
        return app->call_async<Ok>(std::move(start));
    }

private:
    template <class F>
    static void watch(const QDBusPendingCall& call, QObject* parent, F on_done) {
        // Deleted with deleteLater once its handler ran, or earlier with its parent.
        auto* w = new QDBusPendingCallWatcher(call, parent);
        QObject::connect(w, &QDBusPendingCallWatcher::finished, w, [on_done](QDBusPendingCallWatcher* self) mutable {
            on_done(*self);
            self->deleteLater();
        });
    }

    // On the GUI thread nobody else runs the loop: wait for the answers here.
    template <class Start>
    static Status<std::string> sync_on_gui(Start& start) {
        // Blocks until Notify's reply, processing other events meanwhile, so other GUI work can
        // run re-entrantly inside show.
        std::optional<Status<std::string>> result;
        start([&result](Status<std::string> r) { result.emplace(std::move(r)); });
        while (!result) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        return std::move(*result);
    }

    std::weak_ptr<AppCore> app_;
    std::string app_name_;
    NotificationOptions options_;
};

}  // namespace

std::unique_ptr<Plugin> autostart_plugin() {
    // The plugin only stores the facility; is_enabled, enable and disable query the OS each time
    // they are called.
    return state_plugin<Autostart>("autostart", [](App& app) -> Result<std::shared_ptr<Autostart>, std::string> {
        return std::shared_ptr<Autostart>(std::make_shared<LoginAutostart>(login_entry(app)));
    });
}
std::shared_ptr<Autostart> autostart(const App& app) { return app.state<Autostart>(); }

std::unique_ptr<Plugin> deep_link_plugin() {
    return state_plugin<DeepLink>("deep-link", [](App& app) -> Result<std::shared_ptr<DeepLink>, std::string> {
        const auto& schemes = app.context().plugins.deep_link_schemes;
        const auto& args = app.core().args;
        std::vector<std::string> start;
        // Starts at 1 to skip the program name; only arguments scheme_url accepts for a configured
        // scheme become start links.
        for (std::size_t i = 1; i < args.size(); ++i)
            if (auto url = scheme_url(args[i], schemes)) start.push_back(std::move(*url));
        const os::LoginEntry entry = login_entry(app);
        // A failed registration is logged and does not fail the plugin.
        for (const auto& scheme : schemes)
            if (auto r = os::register_url_scheme(scheme, entry); !r)
                log_line(text::fill("cannot register the handler of {} links: {}", scheme, r.error().message));
        auto link = std::make_shared<ArgsDeepLink>(start);
        if (!start.empty()) link->notify(start);
        return std::shared_ptr<DeepLink>(link);
    });
}
std::shared_ptr<DeepLink> deep_link(const App& app) { return app.state<DeepLink>(); }

std::unique_ptr<Plugin> dialog_plugin() {
    return state_plugin<Dialogs>("dialog", [](App& app) -> Result<std::shared_ptr<Dialogs>, std::string> {
        // The quit hook holds the dialogs alive and dismisses them all, so every caller still
        // waiting gets an answer at quit.
        auto d = std::make_shared<QtDialogs>(app.core().weak_from_this());
        app.core().quit_hooks.push_back([d] { d->dismiss_all(); });
        return std::shared_ptr<Dialogs>(d);
    });
}
std::shared_ptr<Dialogs> dialogs(const App& app) { return app.state<Dialogs>(); }

std::unique_ptr<Plugin> notification_plugin(NotificationOptions options) {
    return state_plugin<Notifications>(
        "notification", [options](App& app) -> Result<std::shared_ptr<Notifications>, std::string> {
            // An empty product name in the context falls back to the built-in one, the name given
            // as the notification's sender.
            const std::string& name = app.context().identity.product_name;
            return std::shared_ptr<Notifications>(std::make_shared<DBusNotifications>(
                app.core().weak_from_this(), name.empty() ? std::string(PRODUCT_NAME) : name, options));
        });
}
std::shared_ptr<Notifications> notifications(const App& app) { return app.state<Notifications>(); }

std::unique_ptr<Plugin> store_plugin() {
    return state_plugin<SettingsStores>("store", [](App&) -> Result<std::shared_ptr<SettingsStores>, std::string> {
        return std::make_shared<SettingsStores>(app_data_dir());
    });
}
std::shared_ptr<SettingsStores> stores(const App& app) { return app.state<SettingsStores>(); }

}  // namespace dedu::desktop

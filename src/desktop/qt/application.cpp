// The application: builder, event loop, queued and blocking calls into the
// GUI thread, windows, events and the exit request.
#include <QApplication>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QMenu>
#include <QPixmap>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QVBoxLayout>

#include <csignal>
#include <cstdio>

#include "base/format.hpp"
#include "config/identity.hpp"
#include "desktop/qt/core.hpp"
#include "desktop/qt/messages.hpp"
#include "desktop/qt/web.hpp"
#include "desktop/qt/window.hpp"
#include "os/os.hpp"

namespace dedu::desktop {

namespace detail {

// Queues f on the GUI thread through the event queue of the gui object. It is refused once
// quitting is set or gui has been reset. The check runs under m, which run() also holds when it
// resets gui.
bool AppCore::post(std::function<void()> f) {
    std::lock_guard lk(m);
    if (quitting || !gui) return false;
    QMetaObject::invokeMethod(gui.get(), std::move(f), Qt::QueuedConnection);
    return true;
}

// Sets quitting first, so new posts and waits are refused. Then it wakes each registered waiter
// with released set. The list is copied under m so that each waiter's own mutex is locked without
// holding m.
void AppCore::begin_quit() {
    std::vector<std::shared_ptr<Waiter>> ws;
    {
        std::lock_guard lk(m);
        quitting = true;
        ws = waiters;
    }
    for (auto& w : ws) {
        std::lock_guard lk(w->m);
        w->released = true;
        w->cv.notify_all();
    }
}

// ------------------------------------------------------------------ windows

HostWindow::HostWindow(std::shared_ptr<AppCore> app, std::shared_ptr<WindowCore> core) : app_(app), core_(core) {
    // With zero margins, the web view or the error label fills the whole window.
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
}

// Creates the web view lazily, when the window is first shown. A window with no URL stays empty. A
// failed creation is not tried again: its error goes to stderr and also appears in the window as a
// centred, selectable label.
void HostWindow::ensure_view() {
    if (view_ || failed_) return;
    auto app = app_.lock();
    auto core = core_.lock();
    // The window may outlive the application or its core, since it holds them only weakly.
    if (!app || !core || core->config.url.empty()) return;
    auto view = create_web_view(*app, *core, this);
    if (view) {
        view_ = *view;
        layout()->addWidget(view_);
        return;
    }
    failed_ = true;
    std::fputs((std::string(LOG_TAG) + view.error() + "\n").c_str(), stderr);
    auto* label = new QLabel(QString::fromStdString(view.error()), this);
    label->setObjectName(QStringLiteral("web-view-error"));
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout()->addWidget(label);
}

void HostWindow::showEvent(QShowEvent* e) {
    ensure_view();
    QWidget::showEvent(e);
}

void HostWindow::dispatch(WindowEvent& ev) {
    auto core = core_.lock();
    if (!core) return;
    // A handler may register another one; walk a copy.
    const auto handlers = core->handlers;
    for (const auto& h : handlers) h(ev);
}

void HostWindow::closeEvent(QCloseEvent* e) {
    WindowEvent ev{WindowEvent::Kind::close_requested};
    dispatch(ev);
    // A prevented close leaves the widget and its label registration as they are.
    if (ev.close_prevented()) {
        e->ignore();
        return;
    }
    e->accept();
    if (auto core = core_.lock()) {
        core->widget = nullptr;  // later requests of a kept handle fail
        if (auto app = app_.lock()) {
            std::lock_guard lk(app->m);
            // Removing the label makes get_window return null for it from now on.
            app->windows.erase(core->label);
        }
    }
    // The widget is destroyed only after the close event has returned to the loop.
    deleteLater();
}

void HostWindow::changeEvent(QEvent* e) {
    if (e->type() == QEvent::ActivationChange) {
        // ActivationChange arrives both when the window gains activation and when it loses it;
        // isActiveWindow tells which one happened.
        WindowEvent ev{isActiveWindow() ? WindowEvent::Kind::focused : WindowEvent::Kind::blurred};
        dispatch(ev);
    }
    QWidget::changeEvent(e);
}

QIcon icon_of(const Image& img) {
    // Gives a null icon for an empty image or a buffer that is not exactly width*height*4 bytes.
    // For example, a 16x16 image needs 1024 bytes.
    if (img.width == 0 || img.height == 0 || img.rgba.size() != std::size_t{img.width} * img.height * 4) return {};
    QImage q(img.rgba.data(), static_cast<int>(img.width), static_cast<int>(img.height),
             static_cast<int>(img.width * 4), QImage::Format_RGBA8888);
    // QImage only wraps img's buffer. copy() gives the pixmap its own pixels, so the icon does not
    // depend on img staying alive.
    return QIcon(QPixmap::fromImage(q.copy()));
}

std::shared_ptr<WindowCore> create_window(AppCore& app, const WindowConfig& config) {
    auto core = std::make_shared<WindowCore>();
    core->app = app.weak_from_this();
    core->label = config.label;
    core->config = config;
    auto* w = new HostWindow(app.shared_from_this(), core);
    core->widget = w;

    Qt::WindowFlags flags = Qt::Window;
    if (!config.decorations) {
        flags |= Qt::FramelessWindowHint;
    } else {
        // With CustomizeWindowHint, Qt shows only the buttons flagged here. The maximise button
        // also needs the window to be resizable.
        flags |= Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint;
        if (config.minimizable) flags |= Qt::WindowMinimizeButtonHint;
        if (config.maximizable && config.resizable) flags |= Qt::WindowMaximizeButtonHint;
        if (config.closable) flags |= Qt::WindowCloseButtonHint;
    }
    w->setWindowFlags(flags);
    w->setWindowTitle(QString::fromStdString(config.title));
    w->setObjectName(QString::fromStdString(config.label));
    if (app.ctx.default_window_icon) w->setWindowIcon(icon_of(*app.ctx.default_window_icon));
    // Showing the window then does not take the focus.
    if (!config.focus) w->setAttribute(Qt::WA_ShowWithoutActivating);

    const QSize size(static_cast<int>(config.width), static_cast<int>(config.height));
    // An unset minimum becomes 0. A fixed-size window has no separate minimum.
    if (config.resizable) {
        w->resize(size);
        w->setMinimumSize(static_cast<int>(config.min_width.value_or(0)),
                          static_cast<int>(config.min_height.value_or(0)));
    } else {
        w->setFixedSize(size);
    }
    // Centres the window in the primary screen's available area. Without a screen, the window
    // keeps its default position.
    if (config.center)
        if (QScreen* s = QGuiApplication::primaryScreen()) {
            QRect r(QPoint(0, 0), size);
            r.moveCenter(s->availableGeometry().center());
            w->move(r.topLeft());
        }
    // show() triggers showEvent, which creates the web view. A hidden window gets its view when
    // Window::show is called.
    if (config.visible) w->show();
    return core;
}

// Runs f on the GUI thread through AppCore::call and returns its answer. The widget is checked
// there, so a window closed between the request and the run gives "window `<label>` no longer
// exists". If the application is gone, the result is the quitting error.
template <class R>
Result<R, std::string> on_window(const std::shared_ptr<WindowCore>& core,
                                 std::function<Result<R, std::string>(HostWindow&)> f) {
    auto app = core->app.lock();
    if (!app) return unexpected(std::string(QUITTING_ERROR));
    return app->call<R>([core, f = std::move(f)]() -> Result<R, std::string> {
        if (!core->widget) return unexpected(text::fill("window `{}` no longer exists", core->label));
        return f(*core->widget);
    });
}

}  // namespace detail

using detail::AppCore;
using detail::HostWindow;

// -------------------------------------------------------------------- Window

const std::string& Window::label() const { return core_->label; }

Status<std::string> Window::unminimize() {
    return detail::on_window<Ok>(core_, [](HostWindow& w) -> Status<std::string> {
        // Clears only the minimised bit and keeps any maximised or full-screen state.
        w.setWindowState(w.windowState() & ~Qt::WindowMinimized);
        return Ok{};
    });
}

Status<std::string> Window::show() {
    return detail::on_window<Ok>(core_, [](HostWindow& w) -> Status<std::string> {
        // showEvent calls ensure_view as well. It returns at once when a view or a failure already
        // exists.
        w.ensure_view();
        w.show();
        return Ok{};
    });
}

Status<std::string> Window::set_focus() {
    return detail::on_window<Ok>(core_, [](HostWindow& w) -> Status<std::string> {
        w.raise();
        w.activateWindow();
        return Ok{};
    });
}

Status<std::string> Window::hide() {
    return detail::on_window<Ok>(core_, [](HostWindow& w) -> Status<std::string> {
        w.hide();
        return Ok{};
    });
}

Result<bool, std::string> Window::is_visible() {
    return detail::on_window<bool>(core_, [](HostWindow& w) -> Result<bool, std::string> { return w.isVisible(); });
}

void Window::on_window_event(std::function<void(WindowEvent&)> handler) {
    auto core = core_;
    // Handlers are only touched on the GUI thread: added directly when already there, otherwise
    // posted. Once quitting, the post is refused and the handler is dropped without an error.
    auto add = [core, handler = std::move(handler)]() mutable { core->handlers.push_back(std::move(handler)); };
    auto app = core->app.lock();
    if (!app) return;
    if (app->on_gui())
        add();
    else
        app->post(std::move(add));
}

// ----------------------------------------------------------------------- App

const AppContext& App::context() const { return core_->ctx; }

// Each call makes a new Window that shares the WindowCore. A label removed on close gives null.
std::shared_ptr<Window> App::get_window(std::string_view label) const {
    std::lock_guard lk(core_->m);
    auto it = core_->windows.find(label);
    if (it == core_->windows.end()) return nullptr;
    return std::make_shared<Window>(it->second);
}

// The payload is turned into text on the calling thread, so the queued lambda carries only the two
// strings.
Status<std::string> App::emit(std::string_view event, const Json& payload) const {
    auto name = QString::fromStdString(std::string(event));
    auto text = QString::fromStdString(to_json_text(payload));
    auto core = core_;
    auto send = [core, name, text] {
        if (core->web) core->web->emit_event(name, text);
    };
    {
        std::lock_guard lk(core->m);
        // Refuses during quit even on the GUI thread. post repeats the check for calls from other
        // threads.
        if (core->quitting) return unexpected(std::string(detail::QUITTING_ERROR));
    }
    if (core->on_gui())
        send();
    else if (!core->post(std::move(send)))
        return unexpected(std::string(detail::QUITTING_ERROR));
    return Ok{};
}

// Only the first code is stored, but every request posts a quit, and each posted lambda reads the
// stored code. So exit(1) followed by exit(2) ends with 1. Once quitting, the post is refused
// without an error.
void App::exit(int code) const {
    {
        std::lock_guard lk(core_->m);
        if (!core_->exit_code) core_->exit_code = code;
    }
    auto core = core_;
    core->post([core] {
        int c = 0;
        {
            std::lock_guard lk(core->m);
            c = core->exit_code.value_or(0);
        }
        core->qapp->exit(c);
    });
}

Status<std::string> App::run_on_main_thread(std::function<void()> f) const {
    if (!core_->post(std::move(f))) return unexpected(std::string(detail::QUITTING_ERROR));
    return Ok{};
}

bool App::on_main_thread() const { return core_->on_gui(); }

void App::spawn(asio::awaitable<void> task) const { runtime().spawn(std::move(task)); }

const std::optional<Image>& App::default_window_icon() const { return core_->ctx.default_window_icon; }

// States are keyed by type. state<T> casts back statically, so a value must have been stored with
// manage<T> of the same T.
std::shared_ptr<void> App::find_state(std::type_index type) const {
    std::lock_guard lk(core_->m);
    auto it = core_->states.find(type);
    return it == core_->states.end() ? nullptr : it->second;
}

void App::put_state(std::type_index type, std::shared_ptr<void> value) const {
    std::lock_guard lk(core_->m);
    core_->states[type] = std::move(value);
}

// --------------------------------------------------------------- Application

int Application::run() && {
    AppCore& core = app_.core();
    // Windows are created and registered before the loop starts, so get_window finds them from the
    // set-up hook.
    for (const auto& config : core.ctx.windows) {
        auto w = detail::create_window(core, config);
        std::lock_guard lk(core.m);
        core.windows[config.label] = std::move(w);
    }
    // A zero-delay single shot runs the set-up hook once exec() has started the loop. A failing
    // hook ends the process through os::fatal_stop.
    QTimer::singleShot(0, core.gui.get(), [app = app_]() mutable {
        AppCore& c = app.core();
        if (!c.setup) return;
        if (auto r = c.setup(app); !r) os::fatal_stop(std::string(LOG_TAG) + "set-up failed: " + r.error());
    });
    const int code = core.qapp->exec();

    // Shutdown order: begin_quit runs first, so blocked callers are released and new posts refused
    // before the quit hooks run. Then trays and menus go, then windows and their deferred
    // deletions, then the web side, then the runtime, and gui and qapp last.
    core.begin_quit();
    for (auto& hook : core.quit_hooks) hook();
    core.quit_hooks.clear();
    for (auto& t : core.trays)
        if (t->icon) {
            t->icon->hide();
            delete t->icon.data();
        }
    core.trays.clear();
    for (auto& m : core.menus) delete m->menu.data();
    core.menus.clear();
    std::map<std::string, std::shared_ptr<detail::WindowCore>, std::less<>> windows;
    {
        std::lock_guard lk(core.m);
        // The swap empties the shared map under the lock, so widgets are deleted without holding
        // m.
        windows.swap(core.windows);
    }
    for (auto& [label, w] : windows) delete w->widget.data();
    // Runs pending deleteLater deletions, such as windows closed just before the quit, while the
    // application object still exists.
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    if (core.web) core.web->release();
    // The runtime's workers may still hold the application; they find it
    // quitting and no longer reach the GUI thread.
    runtime().shutdown();
    {
        std::lock_guard lk(core.m);
        // Resetting gui under m matches the check in post, so no later post targets a destroyed
        // object.
        core.gui.reset();
    }
    core.qapp.reset();
    return code;
}

// ------------------------------------------------------------------- Builder

Builder::Builder() = default;

Builder& Builder::plugin(std::unique_ptr<Plugin> p) {
    plugins_.push_back(std::move(p));
    return *this;
}

Builder& Builder::invoke_handler(CommandHandler handler) {
    handler_ = std::move(handler);
    return *this;
}

Builder& Builder::setup(std::function<Status<std::string>(App&)> hook) {
    setup_ = std::move(hook);
    return *this;
}

Builder& Builder::args(std::vector<std::string> argv) {
    args_ = std::move(argv);
    return *this;
}

Result<Application, std::string> Builder::build(AppContext context) && {
#ifdef SIGPIPE
    // Writes to a closed pipe or socket then fail with an error instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
#endif
    // A process can hold only one Qt application object.
    if (QCoreApplication::instance()) return unexpected(std::string("a Qt application already exists"));

    auto core = std::make_shared<AppCore>();
    core->ctx = std::move(context);
    // Arguments given through Builder::args win; otherwise the process's own arguments are used.
    core->args = args_ ? std::move(*args_) : os::process_args();
    core->handler = std::move(handler_);
    core->setup = std::move(setup_);

    // Qt sees the program name and nothing else of the command line; the web
    // engine's own logging is limited to fatal errors (QTWEBENGINE_CHROMIUM_FLAGS
    // may ask for more).
    static std::string program_name;
    // These are static because QApplication keeps using argc and argv for as long as it lives.
    static char web_engine_args[] = "--webEngineArgs";
    static char web_engine_log_level[] = "--log-level=3";
    static char* qt_argv[4];
    static int qt_argc = 3;
    program_name = core->ctx.identity.program_name.empty() ? std::string(APP_NAME) : core->ctx.identity.program_name;
    qt_argv[0] = program_name.data();
    qt_argv[1] = web_engine_args;
    qt_argv[2] = web_engine_log_level;
    // The argument vector ends with a null entry, as the C convention requires.
    qt_argv[3] = nullptr;
    // Three arguments: the program name and the two web-engine flags.
    qt_argc = 3;
    detail::install_message_handler();
    core->qapp = std::make_unique<QApplication>(qt_argc, qt_argv);
    QApplication::setQuitOnLastWindowClosed(false);
    detail::load_qt_translations(*core->qapp);
    // gui is a plain QObject that lives on this thread, so calls queued to it run here. gui_thread
    // records this thread's id for on_gui.
    core->gui = std::make_unique<QObject>();
    core->gui_thread = std::this_thread::get_id();

    // Plugins get the App only after the Qt application and gui exist, so they can create widgets
    // and post calls.
    App app = core->handle();
    core->plugins = std::move(plugins_);
    for (auto& p : core->plugins)
        if (auto r = p->init(app); !r) return unexpected(text::fill("plugin {}: {}", p->name(), r.error()));
    detail::start_finished();
    return Application(app);
}

}  // namespace dedu::desktop

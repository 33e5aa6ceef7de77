#pragma once
// The desktop application: builder, plugins, the command channel of the
// pages, windows by label, events to the pages, the exit request. No Qt here;
// the implementation is in qt/.
//
// Threads: the event loop owns the main (GUI) thread. Everything that takes
// an App may be called from any thread unless it says otherwise; a call from
// another thread is carried out on the GUI thread. Calls that answer (window
// requests, is_visible) block the calling thread until the GUI thread has
// answered; once the application is quitting they fail at once and a call
// already waiting is released with an error, so nothing deadlocks while the
// GUI thread itself waits. Calls that only queue (exit, emit,
// run_on_main_thread, spawn) never block.
//
// Code that includes Qt headers besides this one builds with QT_NO_KEYWORDS
// (dedu_desktop sets it), since App::emit is a member here.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "base/result.hpp"
#include "config/app_context.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "desktop/app_handle.hpp"

namespace dedu::desktop {

namespace detail {
struct AppCore;
struct WindowCore;
}  // namespace detail

class App;

// ------------------------------------------------------------------ windows

struct WindowEvent {
    enum class Kind { close_requested, focused, blurred };
    explicit WindowEvent(Kind k) : kind(k) {}
    Kind kind;

    // For close_requested: the window stays (not closed, not destroyed).
    void prevent_close() { close_prevented_ = true; }
    bool close_prevented() const { return close_prevented_; }

private:
    bool close_prevented_ = false;
};

// A window created from a WindowConfig, found by its label. Each request
// answers done or an error text; see the thread rules above.
class Window final {
public:
    explicit Window(std::shared_ptr<detail::WindowCore> core) : core_(std::move(core)) {}

    const std::string& label() const;
    // Leaves the minimised state (a maximised window stays maximised).
    Status<std::string> unminimize();
    Status<std::string> show();
    // Raises and activates the window.
    Status<std::string> set_focus();
    Status<std::string> hide();
    Result<bool, std::string> is_visible();
    // Handlers run on the GUI thread, in registration order; a close request
    // that no handler prevents closes and destroys the window (the
    // application goes on).
    void on_window_event(std::function<void(WindowEvent&)> handler);

private:
    std::shared_ptr<detail::WindowCore> core_;
};

// ------------------------------------------------------------ page commands

// Answers one page call, once: later answers are ignored. Copyable; may be
// used from any thread (the channel posts the reply to the GUI thread). A
// call whose responder is never used stays pending in the page.
class Responder {
public:
    // `answer(true, value)` resolves, `answer(false, error)` rejects.
    explicit Responder(std::function<void(bool ok, Json value)> answer);
    // Resolves the page's promise with `value`.
    void resolve(Json value) const;
    // Rejects it with `error` (the application's errors are JSON strings).
    void reject(Json error) const;

private:
    struct Once;
    std::shared_ptr<Once> once_;
};

// The command-not-found error of the channel: "command `<name>` not found".
std::string command_not_found_error(std::string_view command);
// The invalid-argument error: "invalid argument `<key>` of command
// `<command>`: <reason>", the reason being "missing" or "expected <type>,
// found <value>" (for example "expected a boolean, found string \"yes\"").
std::string invalid_argument_error(std::string_view command, std::string_view key, std::string_view reason);

// ------------------------------------------------------------------ plugins

class Plugin {
public:
    virtual ~Plugin() = default;
    virtual std::string_view name() const = 0;
    // Runs once on the GUI thread while the application is built, in
    // registration order. An error fails the build.
    virtual Status<std::string> init(App& app) = 0;
};

// ------------------------------------------------------------- application

// A handle to the running application; cheap to copy.
class App {
public:
    explicit App(std::shared_ptr<detail::AppCore> core) : core_(std::move(core)) {}

    const AppContext& context() const;

    // Null when no window has that label.
    std::shared_ptr<Window> get_window(std::string_view label) const;

    // Sends an event to every page; a page listens with
    // window.__DEDU__.listen(name, handler). Queued.
    Status<std::string> emit(std::string_view event, const Json& payload) const;

    // Asks the event loop to end; the process then exits with `code` after
    // clean-up. Queued; from any thread; the first request wins.
    void exit(int code) const;

    // Queues f on the GUI thread; an error once the application is quitting.
    Status<std::string> run_on_main_thread(std::function<void()> f) const;
    bool on_main_thread() const;

    // Starts a detached task on the asynchronous runtime.
    void spawn(asio::awaitable<void> task) const;

    // The default window icon of the configuration.
    const std::optional<Image>& default_window_icon() const;

    // The API's door to the desktop (windows, folder dialog, settings store,
    // notifications), with the thread rules written on AppHandle.
    std::shared_ptr<AppHandle> api_handle() const;

    // State kept by plugins, one value per type.
    template <class T>
    std::shared_ptr<T> state() const {
        return std::static_pointer_cast<T>(find_state(typeid(T)));
    }
    template <class T>
    void manage(std::shared_ptr<T> value) const {
        put_state(typeid(T), std::move(value));
    }

    detail::AppCore& core() const { return *core_; }

private:
    std::shared_ptr<void> find_state(std::type_index type) const;
    void put_state(std::type_index type, std::shared_ptr<void> value) const;
    std::shared_ptr<detail::AppCore> core_;
};

// One call of a page: window.__DEDU__.invoke(command, args).
struct CommandCall {
    std::string command;
    Json args;           // always an object
    std::string window;  // label of the calling page's window
    App app;
    Responder responder;

    // args[key] as a boolean, else the invalid-argument error as a JSON string.
    Result<bool, Json> bool_arg(std::string_view key) const;
};

// Runs on the GUI thread. Returns true when it handled the call (it answers
// through call.responder, now or later); false leaves the call untouched and
// the channel rejects it with command_not_found_error.
using CommandHandler = std::function<bool(CommandCall& call)>;

// A built application; run() hands the main thread to the event loop.
class Application {
public:
    explicit Application(App app) : app_(std::move(app)) {}
    App handle() const { return app_; }
    // Creates the configured windows, calls the set-up hook once the loop is
    // ready (an error there is fatal), and runs the loop until an exit
    // request. Then answers open dialogs as dismissed, releases waiting
    // calls, closes the tray and windows, stops the runtime and returns the
    // requested exit code.
    int run() &&;

private:
    App app_;
};

// The start failure's line begins with it; the error's text follows.
inline constexpr std::string_view START_FAILED_PREFIX = "dedu 启动失败: ";

class Builder {
public:
    // The framework's defaults: no plugins, no handler, no set-up hook, the
    // process's own arguments.
    Builder();

    Builder& plugin(std::unique_ptr<Plugin> p);
    Builder& invoke_handler(CommandHandler handler);
    Builder& setup(std::function<Status<std::string>(App&)> hook);
    // The program arguments seen by the plugins (argv[0] first). They never
    // reach Qt or the web engine.
    Builder& args(std::vector<std::string> argv);

    // Registers the page scheme, creates the Qt application with the program
    // name only, and initialises the plugins in registration order (the
    // single-instance guard may end the process here with exit code 0). The
    // error is a diagnostic text.
    Result<Application, std::string> build(AppContext context) &&;

private:
    std::vector<std::unique_ptr<Plugin>> plugins_;
    CommandHandler handler_;
    std::function<Status<std::string>(App&)> setup_;
    std::optional<std::vector<std::string>> args_;
};

}  // namespace dedu::desktop

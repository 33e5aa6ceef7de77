// The application's side of the web view module: finding and loading it,
// the files of the page scheme and the permission check and dispatch of the
// page's calls.
#include <QLibrary>
#include <QOpenGLContext>
#include <QWidget>

#include <filesystem>

#include "base/format.hpp"
#include "desktop/qt/core.hpp"
#include "desktop/qt/web.hpp"
#include "desktop/rules.hpp"
#include "os/os.hpp"

// Qt's context shared by every OpenGL context of the application.
Q_GUI_EXPORT void qt_gl_set_global_share_context(QOpenGLContext* context);

namespace dedu::desktop::detail {

namespace {

// The web engine draws with an OpenGL context shared with the windows. Qt
// makes it with the application object when asked to before (which would
// load the GL driver on every start); made here, before the engine's
// libraries are loaded, they take it. Without OpenGL the engine draws
// without it.
void make_shared_gl_context(QObject* owner) {
    auto* gl = new QOpenGLContext(owner);
    if (!gl->create()) {
        delete gl;
        return;
    }
    qt_gl_set_global_share_context(gl);
    QObject::connect(gl, &QObject::destroyed, [] { qt_gl_set_global_share_context(nullptr); });
}

class AppWebHost final : public WebHost {
public:
    explicit AppWebHost(std::weak_ptr<AppCore> app) : app_(std::move(app)) {}

    std::optional<Asset> load(const std::string& path) override {
        auto app = app_.lock();
        if (!app || !app->ctx.assets) return std::nullopt;
        const AppContext& ctx = app->ctx;
        std::optional<std::string> body = ctx.assets->load_asset(path);
        if (!body) return std::nullopt;
        Asset a{ctx.assets->content_type_for(path), std::move(*body)};
        if (a.type.starts_with("text/html") && !ctx.csp.empty())
            a.body = insert_policy_meta(a.body, policy_with_script_hashes(ctx.csp, ctx.assets->hashes_for_page(path)));
        return a;
    }

    bool has_page(const std::string& path) override {
        auto app = app_.lock();
        if (!app || !app->ctx.assets) return false;
        const AssetStore& store = *app->ctx.assets;
        return store.content_type_for(path).starts_with("text/html") && store.load_asset(path).has_value();
    }

    void invoke(const std::string& window, bool own, const std::string& command, const std::string& args_text,
                Answer answer) override {
        auto app = app_.lock();
        if (!app) return;
        // Refusals and framework answers go back at once; application
        // commands may answer later from any thread.
        auto reply_now = [&](bool ok, const Json& v) { answer(ok, to_json_text(v)); };

        std::optional<std::string> refusal;
        if (app->ctx.permissions)
            refusal = app->ctx.permissions(command, window, own);
        else if (command.find('|') != std::string::npos)
            refusal = text::fill("command {} not allowed: no permission table", command);
        else if (!own)
            refusal = text::fill("command {} not allowed: not the application's own content", command);
        if (refusal) {
            reply_now(false, Json(*refusal));
            return;
        }

        Json args = Json::parse(args_text, nullptr, false);
        if (!args.is_object()) {
            reply_now(false, Json(text::fill("invalid arguments of command `{}`: expected a map, found {}", command,
                                             args.is_discarded() ? std::string("invalid JSON") : describe_json(args))));
            return;
        }

        if (command.find('|') != std::string::npos) {
            // The framework's own commands that have a body here.
            if (command == "window|is_visible") {
                const std::string label =
                    args.contains("label") && args["label"].is_string() ? args["label"].get<std::string>() : window;
                auto w = App(app).get_window(label);
                if (!w) {
                    reply_now(false, Json(text::fill("window `{}` not found", label)));
                    return;
                }
                auto v = w->is_visible();
                if (v)
                    reply_now(true, Json(*v));
                else
                    reply_now(false, Json(v.error()));
                return;
            }
            reply_now(false, Json(command_not_found_error(command)));
            return;
        }

        std::weak_ptr<AppCore> weak = app;
        Responder responder([weak, answer = std::move(answer)](bool ok, Json value) {
            auto send = [answer, ok, text = to_json_text(value)] { answer(ok, text); };
            auto a = weak.lock();
            if (!a) return;
            if (a->on_gui())
                send();
            else
                a->post(std::move(send));
        });
        CommandCall call{command, std::move(args), window, App(app), responder};
        const bool handled = app->handler && app->handler(call);
        if (!handled) responder.reject(Json(command_not_found_error(command)));
    }

private:
    std::weak_ptr<AppCore> app_;
};

// The module's file: next to the program file, else in the program's
// library folder; never looked up anywhere else.
Result<std::filesystem::path, std::string> module_file() {
    const std::filesystem::path name = os::path_from_utf8(DEDU_WEB_MODULE_FILE);
    auto exe = os::current_exe();
    if (!exe) return unexpected("the program file is unknown: " + exe.error().message);
    const std::filesystem::path dir = exe->parent_path();
    const std::filesystem::path candidates[] = {dir / name, (dir / os::path_from_utf8(DEDU_WEB_MODULE_LIBDIR) / name)};
    for (const auto& c : candidates) {
        std::error_code ec;
        if (std::filesystem::is_regular_file(c, ec)) return c.lexically_normal();
    }
    return unexpected(
        text::fill("{} is neither next to the program file nor in {}", DEDU_WEB_MODULE_FILE,
                   os::path_to_text((dir / os::path_from_utf8(DEDU_WEB_MODULE_LIBDIR)).lexically_normal())));
}

Result<WebModule*, std::string> load_module(QObject* gl_owner) {
    auto file = module_file();
    if (!file) return unexpected(file.error());
    make_shared_gl_context(gl_owner);
    // Never unloaded: the engine's libraries do not support it.
    QLibrary lib(QString::fromStdString(os::path_to_text(*file)));
    if (!lib.load()) return unexpected(lib.errorString().toStdString());
    auto entry = reinterpret_cast<WebModuleEntry>(lib.resolve(WEB_MODULE_ENTRY));
    if (!entry) return unexpected(text::fill("{} has no entry point {}", os::path_to_text(*file), WEB_MODULE_ENTRY));
    WebModule* m = entry(WEB_MODULE_VERSION);
    if (!m) return unexpected(text::fill("{} is of another version of the program", os::path_to_text(*file)));
    return m;
}

}  // namespace

Result<QWidget*, std::string> create_web_view(AppCore& app, WindowCore& w, QWidget* parent) {
    if (!app.web && !app.web_error) {
        auto m = load_module(app.gui.get());
        if (m) {
            app.web = *m;
            app.web_host = std::make_shared<AppWebHost>(app.weak_from_this());
        } else {
            app.web_error = "the web view module could not be loaded: " + m.error();
        }
    }
    if (!app.web) return unexpected(*app.web_error);
    QUrl url;
    url.setScheme(PAGE_SCHEME);
    url.setHost(PAGE_HOST);
    std::string path = w.config.url;
    if (!path.starts_with('/')) path.insert(path.begin(), '/');
    url.setPath(QString::fromStdString(path));
    return app.web->create_view(*app.web_host, w.label, url, parent);
}

}  // namespace dedu::desktop::detail

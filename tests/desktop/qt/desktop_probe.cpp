// A small desktop program for the tests that need real processes, a real
// screen or a tray host: the desktop layer with its plugins, a tray icon,
// and a few commands read from standard input. It reports on standard
// output, one line per event:
//   ready <pid>                       after the set-up step
//   second {"args":[...],"cwd":"..."} a later start handed over
//   icon <kind> <button> <state>      a tray icon event
//   menu <id> <checked>               a menu choice (checked: the check item's state)
//   picked <title> <path> | dismissed <title> | failed <title> <text>
//   notified ok | notified error <text>
// Commands: "pick <title>", "notify <title>|<body>", "show", "hide", "quit".
// Test settings from the environment: PROBE_TRAY=1 builds the tray,
// PROBE_HANDSHAKE_MS the guard's hand-over time-out.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "desktop/app.hpp"
#include "desktop/plugins.hpp"
#include "desktop/tray.hpp"
#include "os/os.hpp"

namespace dd = dedu::desktop;

namespace {

// The page shown in window "main".
class ProbePages final : public dedu::AssetStore {
public:
    // Paths are matched exactly: only "/index.html" and "/style.css" give content, and any other
    // path, including an empty one, returns nullopt.
    std::optional<std::string> load_asset(std::string_view path) const override {
        if (path == "/index.html")
            return std::string("<!doctype html><html><head><meta charset=\"utf-8\"><title>dedu · 设置</title>"
                               "<link rel=\"stylesheet\" href=\"/style.css\"></head>"
                               "<body><h1>dedu · 设置</h1><p>本地服务运行中</p></body></html>");
        if (path == "/style.css")
            return std::string("body{font-family:'Noto Sans CJK SC',sans-serif;margin:24px;color:#16A085}");
        return std::nullopt;
    }
    // No page gets script hashes, so the policy can only let scripts loaded from the page's own
    // origin run; the page served here has no inline script.
    std::vector<std::string> hashes_for_page(std::string_view) const override { return {}; }
    std::string content_type_for(std::string_view path) const override {
        // The type is chosen by suffix alone: "/style.css" gives text/css, and every other path
        // gives text/html, even one the store does not hold.
        return path.ends_with(".css") ? "text/css" : "text/html";
    }
};

// Each event line is flushed at once, so a test reading the pipe sees it when it happens rather
// than when stdio's buffer fills. It is called from the GUI thread's handlers and from the
// detached notify threads.
void say(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Any kind other than click and double_click is reported as "other".
const char* kind_text(dd::TrayIconEvent::Kind k) {
    switch (k) {
        case dd::TrayIconEvent::Kind::click: return "click";
        case dd::TrayIconEvent::Kind::double_click: return "double_click";
        default: return "other";
    }
}

// Any button that is neither left nor right is printed as "middle".
const char* button_text(dd::MouseButton b) {
    return b == dd::MouseButton::left ? "left" : b == dd::MouseButton::right ? "right" : "middle";
}

// Runs from the setup step, on the main thread, where menus and tray icons have to be made. The
// first failure comes back as the error text, and setup passes it on before "ready" is printed.
dedu::Status<std::string> build_tray(dd::App& app) {
    auto show = dd::MenuItem::create(app, "show", "显示设置", true, std::nullopt);
    auto check = dd::CheckMenuItem::create(app, "autostart", "开机自启", true, true, std::nullopt);
    auto quit = dd::MenuItem::create(app, "quit", "退出", true, std::nullopt);
    // The three results are checked together, so the error says only "menu item" and not which
    // item failed.
    if (!show || !check || !quit) return dedu::unexpected(std::string("menu item"));
    auto menu = dd::Menu::with_items(app, {*show, *check, *quit});
    if (!menu) return dedu::unexpected(menu.error());
    // The icon is 16x16 RGBA with 4 bytes per pixel, 1024 bytes in all. That is exactly
    // width*height*4; a buffer of another size is an image the platform cannot use.
    dedu::Image icon;
    icon.width = icon.height = 16;
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) {
            // Pixels with x or y equal to 0 or 15 form the one-pixel border and get the first
            // colour; the inner 14x14 get the second. Every pixel is opaque.
            const bool edge = x == 0 || y == 0 || x == 15 || y == 15;
            icon.rgba.insert(icon.rgba.end(), {std::uint8_t(edge ? 0x0E : 0x16), std::uint8_t(edge ? 0x7A : 0xA0),
                                               std::uint8_t(edge ? 0x5F : 0x85), 0xFF});
        }
    // A copy of the check item is captured by value, so the handler can read its state later. The
    // menu flips the check before the handler runs, so the line printed shows the new state.
    auto item = *check;
    auto tray = dd::TrayIconBuilder("main-tray")
                    .menu(*menu)
                    .show_menu_on_left_click(false)
                    .tooltip("dedu · 禾森CRM 本地zu")
                    .icon(icon)
                    .on_menu_event([item](const dd::App& a, const dd::MenuEvent& e) {
                        say("menu " + e.id + " " + (item.is_checked() ? "true" : "false"));
                        // Choosing "quit" in the menu ends the program with code 0, the same as
                        // the "quit" command.
                        if (e.id == "quit") a.exit(0);
                    })
                    .on_tray_icon_event([](const dd::App&, const dd::TrayIconEvent& e) {
                        say(std::string("icon ") + kind_text(e.kind) + " " + button_text(e.button) + " " +
                            (e.button_state == dd::MouseButtonState::up ? "up" : "down"));
                    })
                    .build(app);
    if (!tray) return dedu::unexpected(tray.error());
    return dedu::Ok{};
}

// Called through run_on_main_thread, so every command runs on the GUI thread. A line that matches
// no command is ignored.
void command(dd::App app, const std::string& line) {
    // rfind(prefix, 0) == 0 is a prefix test; "pick" without the trailing space and a title does
    // not match.
    if (line.rfind("pick ", 0) == 0) {
        const std::string title = line.substr(5);
        // The answer arrives later through the callback, which captures the title so the result
        // line can be matched to its request.
        dd::dialogs(app)->pick_folder(title, std::nullopt, "", {}, [title](dedu::FolderPick p) {
            if (auto* path = std::get_if<std::filesystem::path>(&p))
                say("picked " + title + " " + path->string());
            else if (auto* f = std::get_if<dedu::FolderFailed>(&p))
                say("failed " + title + " " + f->error);
            else
                say("dismissed " + title);
        });
    } else if (line.rfind("notify ", 0) == 0) {
        const std::string rest = line.substr(7);
        // If there is no '|', bar is npos: the title is the whole rest, and npos + 1 wraps to 0,
        // so the body is the whole rest as well.
        const auto bar = rest.find('|');
        // The call runs on a detached thread, so the command returns at once and "notified ..." is
        // printed whenever show finishes.
        std::thread([app, title = rest.substr(0, bar), body = rest.substr(bar + 1)] {
            auto r = dd::notifications(app)->show(title, body);
            say(r ? "notified ok" : "notified error " + r.error());
        }).detach();
    } else if (line == "show") {
        // Unminimize, show and then focus, so a window that was minimized or hidden comes to the
        // front; the results of these calls are ignored.
        auto w = app.get_window("main");
        (void)w->unminimize();
        (void)w->show();
        (void)w->set_focus();
    } else if (line == "hide") {
        (void)app.get_window("main")->hide();
    } else if (line == "quit") {
        app.exit(0);
    }
}

}  // namespace

int main() {
    dd::SingleInstanceOptions guard;
    // std::atoi gives 0 for text that is not a number, so such a value sets a zero time-out.
    if (const char* ms = std::getenv("PROBE_HANDSHAKE_MS"))
        guard.handshake_timeout = std::chrono::milliseconds(std::atoi(ms));

    dd::Builder b;
    b.plugin(dd::single_instance_plugin(
        [](const dd::App&, std::vector<std::string> args, std::string cwd) {
            // The later start's arguments and working directory are printed as one JSON object,
            // for example second {"args":["a"],"cwd":"/tmp"}.
            dedu::Json j{{"args", args}, {"cwd", cwd}};
            say("second " + dedu::to_json_text(j));
        },
        guard));
    b.plugin(dd::autostart_plugin());
    b.plugin(dd::deep_link_plugin());
    b.plugin(dd::dialog_plugin());
    b.plugin(dd::notification_plugin());
    b.plugin(dd::store_plugin());
    // The order matters: autostart, then the tray, then the stdin reader. "ready" comes last, so a
    // test that sees it knows the tray exists and commands will be read.
    b.setup([](dd::App& app) -> dedu::Status<std::string> {
        (void)dd::autostart(app)->enable();
        // Only whether PROBE_TRAY is set is checked, so any value, "0" included, builds the tray.
        if (std::getenv("PROBE_TRAY"))
            if (auto t = build_tray(app); !t) return t;
        // The reader thread ends at end of input. Each line is handed to the GUI thread, and the
        // result of the hand-over is ignored; after quitting, such posts are refused.
        std::thread([app] {
            std::string line;
            while (std::getline(std::cin, line)) (void)app.run_on_main_thread([app, line] { command(app, line); });
        }).detach();
        say("ready " + std::to_string(::getpid()));
        return dedu::Ok{};
    });

    dedu::AppContext ctx;
    ctx.identity = {"dedu", "desktop_probe", "1.1.0", "com.vexo.ve-reraraded.probe"};
    dedu::WindowConfig main;
    main.title = "dedu · 设置";
    main.width = 720;
    main.height = 560;
    main.min_width = 480;
    main.min_height = 420;
    main.center = true;
    // The window starts hidden; only the "show" command brings it up.
    main.visible = false;
    main.url = "index.html";
    ctx.windows.push_back(main);
    ctx.csp = "default-src 'self'; style-src 'self'";
    ctx.assets = std::make_unique<ProbePages>();
    ctx.plugins.deep_link_schemes = {"qvhelper"};
    // build consumes both the builder and the context. On failure the error goes to stderr and the
    // exit status is 3.
    auto app = std::move(b).build(std::move(ctx));
    if (!app) {
        std::fprintf(stderr, "build failed: %s\n", app.error().c_str());
        return 3;
    }
    // run returns the code given to the first app.exit call.
    return std::move(*app).run();
}

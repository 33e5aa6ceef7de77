// The desktop layer as a person meets it, under Xvfb with a tray host and a
// notification daemon (run by x11_session.sh): clicks on the tray icon, the
// tray menu, the folder dialog, a notification, and the window. Screenshots
// go to DEDU_ARTIFACT_DIR.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <sstream>

#include "core/json.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace dedu::desktop {
namespace {

namespace fs = std::filesystem;
using dedu::testing::ChildProcess;
using dedu::testing::Spawn;
using dedu::testing::TempDir;

std::string sh(const std::string& cmd) {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return out;
    std::array<char, 4096> buf;
    while (std::size_t n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
    ::pclose(p);
    return out;
}

// The first line of a command's output.
std::string sh_line(const std::string& cmd) {
    std::string out = sh(cmd);
    return out.substr(0, out.find('\n'));
}

struct Rect {
    int x = 0, y = 0, w = 0, h = 0;
    int cx() const { return x + w / 2; }
    int cy() const { return y + h / 2; }
};

// The absolute geometry of the first window in `tree` (xwininfo -tree output)
// whose line matches `pattern`.
std::optional<Rect> find_window(const std::string& tree, const std::regex& pattern) {
    static const std::regex geometry(R"((\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+))");
    std::istringstream lines(tree);
    std::string line;
    while (std::getline(lines, line)) {
        std::smatch m;
        if (!std::regex_search(line, pattern) || !std::regex_search(line, m, geometry)) continue;
        return Rect{std::stoi(m[3]), std::stoi(m[4]), std::stoi(m[1]), std::stoi(m[2])};
    }
    return std::nullopt;
}

// Checks `probe` until it holds or the time runs out. The X server has no
// event for these, so the tests look again after a short pause.
template <class F>
auto eventually(F probe, std::chrono::milliseconds timeout = std::chrono::seconds(20)) -> decltype(probe()) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (auto r = probe()) return r;
        if (std::chrono::steady_clock::now() > end) return {};
        ::usleep(50 * 1000);
    }
}

void screenshot(const std::string& name, const std::string& window = "root") {
    fs::create_directories(DEDU_ARTIFACT_DIR);
    sh("import -window " + window + " " + (fs::path(DEDU_ARTIFACT_DIR) / name).string());
}

struct Desktop : ::testing::Test {
    TempDir home;
    std::unique_ptr<ChildProcess> probe;

    void SetUp() override {
        ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run me with x11_session.sh";
        fs::create_directories(home / "run");
        ::chmod((home / "run").c_str(), 0700);
        Spawn s;
        s.args = {DEDU_PROBE};
        s.env = {{"HOME", home.path().string()},
                 {"XDG_RUNTIME_DIR", (home / "run").string()},
                 {"XDG_CONFIG_HOME", (home / "config").string()},
                 {"XDG_DATA_HOME", (home / "data").string()},
                 {"QT_QPA_PLATFORM", "xcb"},
                 {"PROBE_TRAY", "1"}};
        if (::getuid() == 0) s.env["QTWEBENGINE_DISABLE_SANDBOX"] = "1";  // the test environment only
        s.pipe_stdin = true;
        probe = std::make_unique<ChildProcess>(s);
        ASSERT_TRUE(probe->wait_line("ready"));
    }

    void TearDown() override {
        if (probe) {
            probe->write_line("quit");
            EXPECT_EQ(probe->wait(), 0);
        }
    }

    // The tray icon, once the tray host has embedded it.
    Rect tray_icon() {
        auto r = eventually([] {
            const std::string panel = sh_line("xdotool search --name '^panel$'");
            return find_window(sh("xwininfo -tree -id " + panel),
                               std::regex("\"desktop_probe\": \\(\"desktop_probe\""));
        });
        EXPECT_TRUE(r) << "the tray icon was not embedded";
        return r.value_or(Rect{});
    }

    // A viewable top-level window of the probe that is not tiny: the open
    // menu (the tray icon sits deeper, inside the tray host).
    std::optional<Rect> open_menu() {
        static const std::regex geometry(R"(Position: (-?\d+),(-?\d+).*\n.*Geometry: (\d+)x(\d+))");
        std::istringstream ids(sh("xdotool search --onlyvisible --maxdepth 1 --classname desktop_probe"));
        std::string id;
        while (ids >> id) {
            const std::string g = sh("xdotool getwindowgeometry " + id);
            std::smatch m;
            if (!std::regex_search(g, m, geometry)) continue;
            Rect r{std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3]), std::stoi(m[4])};
            if (r.w > 40 && r.h > 40) return r;
        }
        return std::nullopt;
    }

    void click(int x, int y, int button) {
        sh("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y) + " click " + std::to_string(button));
    }
};

TEST_F(Desktop, ALeftClickOnTheTrayIconReachesTheIconHandlerAndOpensNoMenu) {
    const Rect icon = tray_icon();
    click(icon.cx(), icon.cy(), 1);
    EXPECT_EQ(probe->wait_line("icon "), "icon click left up");
    EXPECT_FALSE(eventually([&] { return open_menu(); }, std::chrono::milliseconds(500)));
}

TEST_F(Desktop, ARightClickOpensTheMenuAndTheCheckItemFlips) {
    const Rect icon = tray_icon();
    for (const char* want : {"menu autostart false", "menu autostart true"}) {
        SCOPED_TRACE(want);
        click(icon.cx(), icon.cy(), 3);
        EXPECT_EQ(probe->wait_line("icon "), "icon click right up");
        auto menu = eventually([&] { return open_menu(); });
        ASSERT_TRUE(menu);
        if (std::string(want).ends_with("false")) screenshot("tray-menu.png");
        // Three items: the check item is the middle one.
        click(menu->cx(), menu->cy(), 1);
        EXPECT_EQ(probe->wait_line("menu "), want);
    }
}

TEST_F(Desktop, ANotificationArrivesWithItsExactTitleAndBody) {
    probe->write_line("notify 批量下载完成|成功 3 个，失败 1 个 <b>&");
    EXPECT_EQ(probe->wait_line("notified"), "notified ok");
    eventually([] { return sh("xdotool search --onlyvisible --classname Dunst").empty() ? std::optional<int>() : 1; });
    screenshot("notification.png");
    sh("dunstctl close-all");
    const Json history = eventually([] {
                             Json h = Json::parse(sh("dunstctl history"), nullptr, false);
                             return h.is_object() && !h["data"][0].empty() ? std::optional<Json>(h) : std::nullopt;
                         }).value_or(Json());
    ASSERT_FALSE(history.is_null());
    const Json& n = history["data"][0][0];
    EXPECT_EQ(n["appname"]["data"], Json("dedu"));
    EXPECT_EQ(n["summary"]["data"], Json("批量下载完成"));
    // dunst parses markup, so the body went out escaped.
    EXPECT_EQ(n["body"]["data"], Json("成功 3 个，失败 1 个 &lt;b&gt;&amp;"));
}

TEST_F(Desktop, TheFolderDialogsComeOneAtATimeAndAreAnsweredByEscapeOrByTypingAPath) {
    fs::create_directories(home / "pick/target");
    const std::string target = (home / "pick/target").string();
    probe->write_line("pick 选择素材保存位置");
    probe->write_line("pick second");
    const std::string first = sh_line("xdotool search --sync --onlyvisible --name '^选择素材保存位置$'");
    ASSERT_FALSE(first.empty());
    screenshot("folder-dialog.png");
    // The second waits for its turn.
    EXPECT_EQ(sh("xdotool search --name '^second$'"), "");
    sh("xdotool windowfocus --sync " + first + " key Escape");
    EXPECT_EQ(probe->wait_line("dismissed"), "dismissed 选择素材保存位置");
    const std::string second = sh_line("xdotool search --sync --onlyvisible --name '^second$'");
    ASSERT_FALSE(second.empty());
    sh("xdotool windowfocus --sync " + second + " type --delay 10 '" + target + "'");
    sh("xdotool key Return");
    EXPECT_EQ(probe->wait_line("picked"), "picked second " + target);
}

TEST_F(Desktop, TheWindowShowsThePageCentredAtItsSize) {
    probe->write_line("show");
    // The web engine makes and drops windows of its own meanwhile; a search
    // that met one of them going away fails, and is made again.
    const std::string id = eventually([] {
                               std::string w =
                                   sh_line("xdotool search --onlyvisible --name '^dedu · 设置$' 2>/dev/null");
                               return w.empty() ? std::nullopt : std::optional<std::string>(w);
                           }).value_or("");
    ASSERT_FALSE(id.empty());
    const std::string geometry = sh("xdotool getwindowgeometry " + id);
    EXPECT_NE(geometry.find("Geometry: 720x560"), std::string::npos) << geometry;
    EXPECT_NE(geometry.find("Position: 152,104"), std::string::npos) << geometry;  // (1024-720)/2, (768-560)/2
    // Wait for the page to paint: its teal heading shows in the window.
    const bool painted = eventually([&] {
                             const std::string teal = sh("import -window " + id +
                                                         " -depth 8 txt:- 2>/dev/null | grep -ci '#16A085' || true");
                             return std::atoi(teal.c_str()) > 0 ? std::optional<int>(1) : std::nullopt;
                         }).has_value();
    screenshot("window.png", id);
    EXPECT_TRUE(painted);
}

}  // namespace
}  // namespace dedu::desktop

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

// The single-instance guard between real processes (the desktop probe on
// Qt's offscreen platform).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "core/json.hpp"
#include "os/os.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace dedu::desktop {
namespace {

namespace fs = std::filesystem;
using dedu::testing::ChildProcess;
using dedu::testing::Spawn;
using dedu::testing::TempDir;

// Folder under XDG_RUNTIME_DIR holding the probe's guard socket and lock file; the same string
// names its login entry under autostart.
constexpr char GUARD_DIR[] = "com.vexo.ve-reraraded.probe";

// Offscreen, unless the test runs in a desktop session (QT_QPA_PLATFORM=xcb).
std::string qpa() {
    // An empty QT_QPA_PLATFORM counts as unset.
    const char* p = std::getenv("QT_QPA_PLATFORM");
    return p && *p ? p : "offscreen";
}

// Each test gets its own home and runtime folder, so probes from different tests never meet at one
// guard.
struct Guard : ::testing::Test {
    TempDir home;
    fs::path run = home / "run";
    fs::path sock() const { return run / GUARD_DIR / "instance.sock"; }

    void SetUp() override {
        // The runtime folder is made private to the user, as an XDG runtime folder is.
        fs::create_directories(run);
        ::chmod(run.c_str(), 0700);
    }

    // Every probe of one test shares the runtime folder and so the guard. A distinct config folder
    // per start lets a test see whether that start wrote its own login entry. PROBE_HANDSHAKE_MS
    // is lowered by the test whose peer never answers.
    Spawn probe(std::vector<std::string> args = {}, const std::string& config = "config") const {
        Spawn s;
        s.args = {DEDU_PROBE};
        s.args.insert(s.args.end(), args.begin(), args.end());
        s.env = {{"XDG_RUNTIME_DIR", run.string()},
                 {"HOME", home.path().string()},
                 {"XDG_CONFIG_HOME", (home / config).string()},
                 {"XDG_DATA_HOME", (home / "data").string()},
                 {"QT_QPA_PLATFORM", qpa()},
                 {"PROBE_HANDSHAKE_MS", "3000"}};
        return s;
    }

    // A socket at the guard's name that takes connections and never answers.
    int squat() const {
        // The guard folder is created ahead of any probe so the socket can be bound inside it.
        // Listening without ever accepting lets a connect succeed while nothing is read or written
        // back.
        fs::create_directories(run / GUARD_DIR);
        ::chmod((run / GUARD_DIR).c_str(), 0700);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // The last byte of sun_path keeps the zero from the braced initialisation, so an overlong
        // path is cut short but stays terminated.
        std::strncpy(addr.sun_path, sock().c_str(), sizeof addr.sun_path - 1);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(fd, 8), 0);
        return fd;
    }
};

// The second start runs from a non-ASCII folder with its own config folder. That config folder
// still being absent at the end shows the second start never wrote a login entry.
TEST_F(Guard, ALaterStartHandsOverItsArgumentsAndWorkingFolderAndExits0) {
    ChildProcess first(probe());
    ASSERT_TRUE(first.wait_line("ready"));
    EXPECT_TRUE(fs::exists(home / "config/autostart/com.vexo.ve-reraraded.probe.desktop"));

    fs::create_directories(home / "工作 目录");
    Spawn s = probe({"qvhelper://open", "--flag=中文 \"q\"", ""}, "config-second");
    s.cwd = home / "工作 目录";
    ChildProcess second(s);
    EXPECT_EQ(second.wait(), 0);
    EXPECT_FALSE(second.read_line(std::chrono::milliseconds(0)));  // never got ready

    auto line = first.wait_line("second ");
    ASSERT_TRUE(line);
    // substr(7) drops the seven-character prefix "second ", leaving the handed-over message as
    // JSON.
    const Json got = Json::parse(line->substr(7));
    // The program path itself and an empty argument are handed over as given.
    EXPECT_EQ(got["args"], Json::array({DEDU_PROBE, "qvhelper://open", "--flag=中文 \"q\"", ""}));
    EXPECT_EQ(got["cwd"], Json((home / "工作 目录").string()));
    // The second start ended before writing a login entry of its own.
    EXPECT_FALSE(fs::exists(home / "config-second"));
}

TEST_F(Guard, AStartAfterTheRunningInstanceWasKilledTakesOver) {
    {
        ChildProcess first(probe());
        ASSERT_TRUE(first.wait_line("ready"));
        first.kill(SIGKILL);
        // Death by a signal is reported as 128 plus its number, so 137 for SIGKILL.
        EXPECT_EQ(first.wait(), 128 + SIGKILL);
    }
    // The killed instance could not remove its socket, so the next start must treat it as stale,
    // take over, and then serve a later start itself.
    EXPECT_TRUE(fs::exists(sock()));  // left behind
    ChildProcess next(probe());
    ASSERT_TRUE(next.wait_line("ready"));
    ChildProcess again(probe({"x"}));
    EXPECT_EQ(again.wait(), 0);
    EXPECT_TRUE(next.wait_line("second "));
}

// Repeated three times because either process may win the race; exactly one prints a line, and
// that one receives the other's argument.
TEST_F(Guard, TwoStartsAtTheSameMomentLeaveOne) {
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        ChildProcess a(probe({"a"}));
        ChildProcess b(probe({"b"}));
        // The one that stays says ready; the other ends without a line.
        auto la = a.read_line();
        auto lb = b.read_line();
        ASSERT_NE(la.has_value(), lb.has_value());
        ChildProcess& stayed = la ? a : b;
        ChildProcess& left = la ? b : a;
        EXPECT_EQ(left.wait(), 0);
        auto handed = stayed.wait_line("second ");
        ASSERT_TRUE(handed);
        EXPECT_EQ(Json::parse(handed->substr(7))["args"][1], Json(la ? "b" : "a"));
        stayed.kill(SIGTERM);
        stayed.wait();
    }
}

TEST_F(Guard, APeerThatDoesNotCompleteTheHandshakeIsNotARunningInstance) {
    // Nobody holds the lock: the socket is stale whatever answers on it.
    const int fd = squat();
    // Although something accepts connections at the socket path, the probe still comes up ready.
    ChildProcess p(probe());
    EXPECT_TRUE(p.wait_line("ready"));
    ::close(fd);
}

// Here the lock file is held, so the silent listener counts as a running instance. With the
// handshake cut to 300 ms, the probe exits with 3 and does not take the socket over.
TEST_F(Guard, AHolderOfTheLockThatNeverAnswersFailsTheStartInsteadOfTakingItsPlace) {
    const int fd = squat();
    auto lock = os::try_lock_file(run / GUARD_DIR / "instance.lock");
    ASSERT_TRUE(lock);
    ASSERT_GE(*lock, 0);
    Spawn s = probe();
    s.env["PROBE_HANDSHAKE_MS"] = "300";
    ChildProcess p(s);
    EXPECT_EQ(p.wait(), 3);  // the probe's code for a failed build
    ::close(static_cast<int>(*lock));
    ::close(fd);
}

// Three peers connect to the running instance and stay open. One sends nothing, one sends the four
// bytes 0,0,0,5 followed by five bytes that are not JSON, and one sends 0x7f,0xff,0xff,0xff
// followed by a brace. A start made meanwhile must still be handed over.
TEST_F(Guard, BrokenPeersDoNotDisturbTheRunningInstance) {
    ChildProcess first(probe());
    ASSERT_TRUE(first.wait_line("ready"));
    auto send = [&](const std::string& bytes) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, sock().c_str(), sizeof addr.sun_path - 1);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        return fd;
    };
    const std::string garbage = std::string("\0\0\0\x05", 4) + "nojsn";
    const std::string oversize = std::string("\x7f\xff\xff\xff", 4) + "{";
    const int silent = send("");
    const int bad = send(garbage);
    const int big = send(oversize);
    ChildProcess second(probe({"after"}));
    EXPECT_EQ(second.wait(), 0);
    auto line = first.wait_line("second ");
    ASSERT_TRUE(line);
    EXPECT_EQ(Json::parse(line->substr(7))["args"][1], Json("after"));
    // The bad ones were closed without an acknowledgement.
    for (int fd : {bad, big}) {
        char c = 0;
        // A read of 0 means the instance closed its end without writing any reply.
        EXPECT_EQ(::read(fd, &c, 1), 0);
        ::close(fd);
    }
    ::close(silent);
}

}  // namespace
}  // namespace dedu::desktop

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

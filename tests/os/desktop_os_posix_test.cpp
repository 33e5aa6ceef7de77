// The POSIX desktop support of the OS layer: the autostart entry, the URL
// scheme handler entry, the private socket folder, the lock and the peer
// check.
#ifndef _WIN32
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "os/os.hpp"
#include "support/temp_dir.hpp"

namespace dedu::os {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// Counts every entry, dot files included, so a leftover temporary file beside the entry shows up.
std::size_t entries_in(const fs::path& dir) {
    std::size_t n = 0;
    for (auto& e : fs::directory_iterator(dir)) (void)e, ++n;
    return n;
}

// Points XDG_CONFIG_HOME and XDG_DATA_HOME into a fresh temporary home. Members are built in
// declaration order, so home exists before the ScopedEnv values are computed from it.
struct DesktopOs : ::testing::Test {
    TempDir home;
    ScopedEnv config{"XDG_CONFIG_HOME", (home / "config").c_str()};
    ScopedEnv data{"XDG_DATA_HOME", (home / "data").c_str()};
    // The program path contains a blank, which forces the Exec line to be quoted.
    LoginEntry entry{"com.vexo.ve-reraraded", "dedu", "/opt/de du/ve-reraraded"};
    // The autostart entry is expected at $XDG_CONFIG_HOME/autostart/<id>.desktop.
    fs::path file() const { return home / "config/autostart/com.vexo.ve-reraraded.desktop"; }
};

TEST_F(DesktopOs, LoginEntryIsWrittenQueriedAndRemoved) {
    // Before any enable, the query succeeds and says disabled, so a missing file is not an error.
    auto q = login_entry_enabled(entry);
    ASSERT_TRUE(q);
    EXPECT_FALSE(*q);

    ASSERT_TRUE(enable_login_entry(entry));
    // The whole text is compared, so any added key or changed order fails the test. The blank in
    // the program path puts Exec in quotes.
    EXPECT_EQ(read_file(file()), "[Desktop Entry]\n"
                                 "Type=Application\n"
                                 "Version=1.0\n"
                                 "Name=dedu\n"
                                 "Exec=\"/opt/de du/ve-reraraded\"\n"
                                 "Terminal=false\n"
                                 "StartupNotify=false\n");
    EXPECT_EQ(entries_in(file().parent_path()), 1u);  // no temporary file left
    q = login_entry_enabled(entry);
    ASSERT_TRUE(q);
    EXPECT_TRUE(*q);

    ASSERT_TRUE(enable_login_entry(entry));  // again: replaced, still one file
    EXPECT_EQ(entries_in(file().parent_path()), 1u);

    ASSERT_TRUE(disable_login_entry(entry));
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_FALSE(*login_entry_enabled(entry));
    EXPECT_TRUE(disable_login_entry(entry));  // disabling a disabled entry is no error
}

TEST_F(DesktopOs, ExecQuotesTheProgramOnlyWhenTheDesktopEntryRulesAskForIt) {
    // Each row gives a program path and the Exec line it must produce. Plain characters and
    // non-ASCII stay unquoted. Anything else is wrapped in double quotes, and quote, dollar,
    // backtick and backslash get a backslash. The desktop-file string escaping then doubles every
    // backslash again, so one backslash becomes four and an escaped quote is written as two
    // backslashes and a quote. Percent is doubled in both forms, and a line break or tab becomes
    // \n or \t.
    struct Row {
        const char* name;
        const char* program;
        const char* exec;
    } rows[] = {
        {"plain path unquoted", "/opt/dedu/ve-reraraded", "Exec=/opt/dedu/ve-reraraded"},
        {"dots, dashes, underscores, plus, comma, at unquoted", "/a.b-c_d+e,f@g/p", "Exec=/a.b-c_d+e,f@g/p"},
        {"non-ASCII unquoted", "/opt/桌面/p", "Exec=/opt/桌面/p"},
        {"percent doubled unquoted", "/100%/p", "Exec=/100%%/p"},
        {"blank", "/a b/p", R"(Exec="/a b/p")"},
        {"quote, dollar, backtick", "/a\"b$c`d", R"(Exec="/a\\"b\\$c\\`d")"},
        {"backslash becomes four", "/a\\b", R"(Exec="/a\\\\b")"},
        {"percent doubled inside quotes", "/1 00%/p", R"(Exec="/1 00%%/p")"},
        {"line break escaped", "/a\nb", R"(Exec="/a\nb")"},
        {"tab escaped", "/a\tb", R"(Exec="/a\tb")"},
        {"single quote", "/it's/p", R"(Exec="/it's/p")"},
        {"tilde", "/~x/p", R"(Exec="/~x/p")"},
        {"hash", "/a#b/p", R"(Exec="/a#b/p")"},
        {"parentheses", "/x (1)/p", R"(Exec="/x (1)/p")"},
        {"shell characters", "/a;b&c|d<e>f*g?h/p", R"(Exec="/a;b&c|d<e>f*g?h/p")"},
        {"equals sign", "/a=b/p", R"(Exec="/a=b/p")"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A copy of the fixture's entry, so that only the program differs.
        LoginEntry e = entry;
        e.program = row.program;
        ASSERT_TRUE(enable_login_entry(e));
        const std::string login = read_file(file());
        // The search includes the surrounding line breaks, so the whole Exec line must match and
        // not just a prefix of it.
        EXPECT_NE(login.find(std::string("\n") + row.exec + "\n"), std::string::npos) << login;
        ASSERT_TRUE(register_url_scheme("qvhelper", e));
        const std::string handler = read_file(home / "data/applications/com.vexo.ve-reraraded-url-handler.desktop");
        // The URL handler entry uses the same quoting, followed by %u for the URL.
        EXPECT_NE(handler.find(std::string("\n") + row.exec + " %u\n"), std::string::npos) << handler;
    }
}

TEST_F(DesktopOs, HiddenEntryCountsAsDisabled) {
    // Only Hidden=true inside the [Desktop Entry] group disables the entry. Blanks around = are
    // allowed, and the same key in an action group does not count.
    struct Row {
        const char* name;
        const char* content;
        bool enabled;
    } rows[] = {
        {"Hidden=true", "[Desktop Entry]\nType=Application\nHidden=true\nExec=x\n", false},
        {"Hidden = true with blanks", "[Desktop Entry]\nHidden = true\n", false},
        {"Hidden=false", "[Desktop Entry]\nHidden=false\n", true},
        {"Hidden in another group", "[Desktop Entry]\nExec=x\n[Desktop Action a]\nHidden=true\n", true},
        {"no Hidden", "[Desktop Entry]\nExec=x\n", true},
    };
    // The folder is made once, and write_file replaces the entry's content for each row.
    fs::create_directories(file().parent_path());
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        write_file(file(), row.content);
        auto q = login_entry_enabled(entry);
        ASSERT_TRUE(q);
        EXPECT_EQ(*q, row.enabled);
    }
}

TEST_F(DesktopOs, LoginEntryFailuresCarryTheOsText) {
    fs::create_directories(home / "config");
    // A file standing where the autostart folder belongs makes creating the folder fail with
    // EEXIST, and reading the entry fail with ENOTDIR.
    write_file(home / "config/autostart", "a file where the folder belongs");
    auto e = enable_login_entry(entry);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().code, EEXIST);
    // The message carries the OS text with its "(os error N)" suffix.
    EXPECT_NE(e.error().message.find("(os error"), std::string::npos);
    auto q = login_entry_enabled(entry);
    ASSERT_FALSE(q);
    EXPECT_EQ(q.error().code, ENOTDIR);

    fs::remove(home / "config/autostart");
    fs::create_directories(file());  // a folder under the entry's name
    q = login_entry_enabled(entry);
    ASSERT_FALSE(q);
    EXPECT_EQ(q.error().code, EISDIR);
    // Disabling reports failure here instead of treating the name as absent.
    EXPECT_FALSE(disable_login_entry(entry));
}

TEST_F(DesktopOs, UrlSchemeHandlerEntryBecomesTheDefault) {
    fs::create_directories(home / "config");
    // This mimeapps.list holds other groups and an earlier handler for the scheme. Registering
    // must change only that one line and keep the order, the blank line and the other keys.
    write_file(home / "config/mimeapps.list", "[Added Associations]\ntext/plain=a.desktop;\n\n[Default Applications]\n"
                                              "x-scheme-handler/qvhelper=old.desktop\ntext/html=b.desktop\n");
    ASSERT_TRUE(register_url_scheme("qvhelper", entry));
    // Exec is followed by %u for the URL, and NoDisplay keeps the handler entry out of application
    // menus.
    EXPECT_EQ(read_file(home / "data/applications/com.vexo.ve-reraraded-url-handler.desktop"),
              "[Desktop Entry]\n"
              "Type=Application\n"
              "Version=1.0\n"
              "Name=dedu\n"
              "Exec=\"/opt/de du/ve-reraraded\" %u\n"
              "MimeType=x-scheme-handler/qvhelper;\n"
              "NoDisplay=true\n"
              "Terminal=false\n");
    EXPECT_EQ(read_file(home / "config/mimeapps.list"),
              "[Added Associations]\ntext/plain=a.desktop;\n\n[Default Applications]\n"
              "x-scheme-handler/qvhelper=com.vexo.ve-reraraded-url-handler.desktop\ntext/html=b.desktop\n");

    fs::remove(home / "config/mimeapps.list");
    // With no mimeapps.list, registering creates one that holds just the Default Applications
    // group.
    ASSERT_TRUE(register_url_scheme("qvhelper", entry));
    EXPECT_EQ(read_file(home / "config/mimeapps.list"),
              "[Default Applications]\nx-scheme-handler/qvhelper=com.vexo.ve-reraraded-url-handler.desktop\n");
}

TEST(PrivateRuntimeDir, OnlyAFolderOfTheUserThatOthersCannotEnter) {
    TempDir run;
    ScopedEnv xdg("XDG_RUNTIME_DIR", run.path().c_str());
    auto d = private_runtime_dir("com.example.app");
    ASSERT_TRUE(d);
    // The folder is named after the application id, directly under XDG_RUNTIME_DIR.
    EXPECT_EQ(*d, run / "com.example.app");
    struct stat st {};
    ASSERT_EQ(::stat(d->c_str(), &st), 0);
    // The folder is created with mode 0700, so only its owner can enter it.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(private_runtime_dir("com.example.app"));  // existing and fine

    ::chmod(d->c_str(), 0755);
    // An existing folder that others can enter is refused with EACCES.
    auto open = private_runtime_dir("com.example.app");
    ASSERT_FALSE(open);
    EXPECT_EQ(open.error().code, EACCES);

    fs::create_directory_symlink(run / "com.example.app", run / "link");
    ::chmod(d->c_str(), 0700);
    // The mode is back to 0700, so the link is the only problem left, and a link to a valid folder
    // is still refused.
    EXPECT_FALSE(private_runtime_dir("link"));

    TempDir tmp;
    ScopedEnv no_xdg("XDG_RUNTIME_DIR", nullptr);
    ScopedEnv tmpdir("TMPDIR", tmp.path().c_str());
    auto fallback = private_runtime_dir("com.example.app");
    ASSERT_TRUE(fallback);
    // Without XDG_RUNTIME_DIR the folder goes under TMPDIR with the uid appended, which keeps
    // users apart in a shared temporary folder.
    EXPECT_EQ(*fallback, tmp / ("com.example.app-" + std::to_string(::getuid())));
}

TEST(LockFile, OneHolderAtATime) {
    TempDir dir;
    // On success the value is a descriptor (>= 0) when the lock was taken, or -1 when someone else
    // holds it.
    auto first = try_lock_file(dir / "lock");
    ASSERT_TRUE(first);
    ASSERT_GE(*first, 0);
    // The second attempt is refused even within the same process, so the lock belongs to the open
    // file and not to the process.
    auto second = try_lock_file(dir / "lock");
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, -1);
    ::close(static_cast<int>(*first));
    // Closing the first descriptor released the lock, so it can be taken again.
    auto third = try_lock_file(dir / "lock");
    ASSERT_TRUE(third);
    EXPECT_GE(*third, 0);
    ::close(static_cast<int>(*third));
}

TEST(LocalPeer, SameUserOnlyWhenTheUidMatches) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // Both ends of a socketpair belong to this process, so the peer's uid matches.
    EXPECT_TRUE(local_peer_is_same_user(sv[0]));
    ::close(sv[0]);
    ::close(sv[1]);

    // Connecting as another uid needs setuid, which only root may call.
    if (::getuid() != 0) GTEST_SKIP() << "a peer of another user needs root";
    TempDir dir;
    ::chmod(dir.path().c_str(), 0777);
    const fs::path path = dir / "s";
    const int srv = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(srv, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::chmod(path.c_str(), 0777);
    ASSERT_EQ(::listen(srv, 1), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        // Exit codes 2 and 3 show where the child failed, for the status check below.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        const int c = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(3);
        char b;
        (void)::read(c, &b, 1);
        ::_exit(0);
    }
    const int peer = ::accept(srv, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    EXPECT_FALSE(local_peer_is_same_user(peer));
    ::close(peer);
    int status = 0;
    ::waitpid(child, &status, 0);
    // Status 0 means the child changed its ids and connected.
    EXPECT_EQ(WEXITSTATUS(status), 0);
    ::close(srv);
}

}  // namespace
}  // namespace dedu::os
#endif

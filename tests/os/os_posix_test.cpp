// The POSIX side of the OS layer: strerror texts, XDG user dirs, invalid
// UTF-8 in paths, the fatal stop, the limit of open files.
#include "os/os.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>

#include "support/temp_dir.hpp"

namespace dedu::os {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

TEST(OsError, TextEndsWithTheErrorNumber) {
    // The message is the system's error text followed by "(os error N)", and code keeps the errno
    // value.
    EXPECT_EQ(os_error(ENOENT).message, "No such file or directory (os error 2)");
    EXPECT_EQ(os_error(ENOENT).code, 2);
    EXPECT_EQ(os_error(EEXIST).message, "File exists (os error 17)");
}

TEST(PathText, InvalidSequencesBecomeReplacementCharacters) {
    // The literal is split after \xFF because b is a hex digit and would otherwise extend the
    // escape. The invalid byte becomes U+FFFD, and the valid UTF-8 around it is kept.
    EXPECT_EQ(path_to_text(fs::path("/tmp/a\xFF"
                                    "b/中")),
              "/tmp/a\uFFFDb/中");
    EXPECT_EQ(path_from_utf8("a/中"), fs::path("a/中"));
}

// Points HOME and XDG_CONFIG_HOME into a temporary folder, and SetUp makes sure both folders exist
// before each test.
class KnownFolders : public ::testing::Test {
protected:
    TempDir tmp;
    fs::path home = tmp / "home";
    fs::path config = tmp / "config";
    ScopedEnv home_env{"HOME", home};
    ScopedEnv config_env{"XDG_CONFIG_HOME", config};

    void SetUp() override {
        fs::create_directories(home / ".config");
        fs::create_directories(config);
    }
};

TEST_F(KnownFolders, ReadsUserDirsLines) {
    // The rules these cases check: leading blanks and blanks around = are allowed, and the value
    // must be in double quotes. $HOME counts only as a whole prefix, and \" is an escaped quote.
    // The last valid line wins, and a later invalid line is ignored. Relative paths, comments,
    // other keys and longer key names give nothing.
    struct Case {
        std::string file;
        std::optional<fs::path> want;
    } cases[] = {
        {"XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n", home / "Downloads"},
        {"# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"$HOME/下载\"\n", home / "下载"},
        {"XDG_DOWNLOAD_DIR=\"/srv/dl\"", fs::path("/srv/dl")},
        {"  XDG_DOWNLOAD_DIR = \"$HOME/a b\"\n", home / "a b"},
        {"XDG_DOWNLOAD_DIR=\"$HOME/a\\\"b\"\n", home / "a\"b"},
        {"XDG_DOWNLOAD_DIR=\"$HOME\"\n", home},
        {"XDG_DOWNLOAD_DIR=\"/first\"\nXDG_DOWNLOAD_DIR=\"/second\"\n", fs::path("/second")},
        {"XDG_DOWNLOAD_DIR=\"/first\"\nXDG_DOWNLOAD_DIR=\"relative\"\n", fs::path("/first")},
        {"# XDG_DOWNLOAD_DIR=\"/x\"\n", std::nullopt},
        {"XDG_DOWNLOAD_DIR=\"relative/dl\"\n", std::nullopt},
        {"XDG_DOWNLOAD_DIR=/unquoted\n", std::nullopt},
        {"XDG_DOWNLOAD_DIR=\"$HOMEX/dl\"\n", std::nullopt},
        {"XDG_DOWNLOAD_DIRX=\"/x\"\n", std::nullopt},
        {"XDG_PICTURES_DIR=\"$HOME/Pictures\"\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        // The file is rewritten for each case, and known_folder reads it again on each call.
        write_file(config / "user-dirs.dirs", c.file);
        EXPECT_EQ(known_folder(KnownFolder::Downloads), c.want) << c.file;
    }
}

// Pictures: the user dirs' value, else ~/Pictures, else the home folder.
TEST_F(KnownFolders, PicturesHasItsOwnKeyAndFallsBackToHome) {
    enum class At { Nothing, Folder, File };  // what stands at ~/Pictures
    struct Row {
        const char* name;
        std::optional<std::string> file;  // user-dirs.dirs
        At pictures;
        fs::path want;
    } rows[] = {
        {"named", "XDG_PICTURES_DIR=\"$HOME/图片\"\n", At::Folder, home / "图片"},
        {"named, though missing", "XDG_PICTURES_DIR=\"/srv/pics\"\n", At::Nothing, "/srv/pics"},
        {"no user dirs", std::nullopt, At::Folder, home / "Pictures"},
        {"not named there", "XDG_DOWNLOAD_DIR=\"$HOME/dl\"\n", At::Folder, home / "Pictures"},
        {"no user dirs, no ~/Pictures", std::nullopt, At::Nothing, home},
        {"no user dirs, a file at ~/Pictures", std::nullopt, At::File, home},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row starts with no user-dirs file and nothing at ~/Pictures.
        fs::remove(config / "user-dirs.dirs");
        fs::remove_all(home / "Pictures");
        if (row.file) write_file(config / "user-dirs.dirs", *row.file);
        if (row.pictures == At::Folder) fs::create_directories(home / "Pictures");
        if (row.pictures == At::File) write_file(home / "Pictures", "");
        // A named folder is returned even when it is missing. The ~/Pictures fallback needs a real
        // folder there, otherwise the home folder is returned.
        EXPECT_EQ(known_folder(KnownFolder::Pictures), row.want);
    }
}

TEST_F(KnownFolders, DownloadsIsNotFoundWithoutUserDirs) {
    fs::create_directories(home / "Downloads");
    // Unlike Pictures, Downloads has no fallback: ~/Downloads exists, yet nothing is found without
    // user dirs.
    EXPECT_EQ(known_folder(KnownFolder::Downloads), std::nullopt);
}

TEST_F(KnownFolders, ConfigHomeDefaultsToDotConfig) {
    write_file(home / ".config/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/dl\"\n");
    {
        ScopedEnv unset("XDG_CONFIG_HOME", nullptr);
        // With XDG_CONFIG_HOME unset, the file is read from $HOME/.config.
        EXPECT_EQ(known_folder(KnownFolder::Downloads), home / "dl");
    }
    {
        ScopedEnv relative("XDG_CONFIG_HOME", "relative/config");  // not absolute: ignored
        EXPECT_EQ(known_folder(KnownFolder::Downloads), home / "dl");
    }
}

TEST_F(KnownFolders, ProfileIsHomeElseThePasswordDatabase) {
    EXPECT_EQ(known_folder(KnownFolder::Profile), home);
    ScopedEnv unset("HOME", nullptr);
    // With HOME unset, the profile comes from the user's password database entry, which is not the
    // temporary home.
    auto profile = known_folder(KnownFolder::Profile);
    ASSERT_TRUE(profile);
    EXPECT_TRUE(profile->is_absolute());
    EXPECT_NE(*profile, home);
}

// What is no regular file is refused at once, without waiting for a writer
// or reading without end.
TEST(ReadRegularFile, AFifoOrADeviceIsRefusedWithoutWaiting) {
    TempDir tmp;
    ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
    // /dev/zero never reaches an end, and opening a FIFO can block waiting for a writer. Both are
    // refused with EINVAL.
    for (const fs::path& p : {tmp / "fifo", fs::path("/dev/zero")}) {
        SCOPED_TRACE(p.string());
        auto got = read_regular_file(p, 1024);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().code, EINVAL);
    }
    write_file(tmp / "file", "x");
    fs::create_symlink(tmp / "file", tmp / "link");
    // A link to a regular file is followed and read.
    auto linked = read_regular_file(tmp / "link", 1024);
    ASSERT_TRUE(linked);
    EXPECT_EQ(*linked, "x");
}

TEST(FatalStop, WritesTheMessageAndAborts) {
    // The message goes to stderr with a trailing line break, and the process dies by SIGABRT. The
    // anchored pattern allows no other output.
    EXPECT_EXIT(fatal_stop("dedu 启动失败: no display"), ::testing::KilledBySignal(SIGABRT),
                "^dedu 启动失败: no display\n$");
}

TEST(OpenFileLimit, TheSoftLimitIsRaisedToTheHardOne) {
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    // The check runs in a death-test child, so lowering the limit there leaves the other tests
    // alone. Exit code 0 means both the soft and the hard limit now equal the original hard limit.
    if (limit.rlim_max <= 64) GTEST_SKIP() << "a hard limit of " << limit.rlim_max << " leaves nothing to raise";
    // In a child process, from a soft limit of 64.
    EXPECT_EXIT(
        {
            rlimit low = limit;
            low.rlim_cur = 64;
            if (::setrlimit(RLIMIT_NOFILE, &low) != 0) std::_Exit(2);
            raise_open_file_limit();
            rlimit now{};
            ::getrlimit(RLIMIT_NOFILE, &now);
            std::_Exit(now.rlim_cur == limit.rlim_max && now.rlim_max == limit.rlim_max ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace dedu::os

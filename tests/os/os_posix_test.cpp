// The POSIX side of the OS layer: strerror texts, XDG user dirs, invalid
// UTF-8 in paths, the fatal stop, the limit of open files.
#include "os/os.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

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
    EXPECT_EQ(os_error(ENOENT).message, "No such file or directory (os error 2)");
    EXPECT_EQ(os_error(ENOENT).code, 2);
    EXPECT_EQ(os_error(EEXIST).message, "File exists (os error 17)");
}

TEST(PathText, InvalidSequencesBecomeReplacementCharacters) {
    EXPECT_EQ(path_to_text(fs::path("/tmp/a\xFF"
                                    "b/中")),
              "/tmp/a\uFFFDb/中");
    EXPECT_EQ(path_from_utf8("a/中"), fs::path("a/中"));
}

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
        write_file(config / "user-dirs.dirs", c.file);
        EXPECT_EQ(known_folder(KnownFolder::Downloads), c.want) << c.file;
    }
}

TEST_F(KnownFolders, PicturesHasItsOwnKey) {
    write_file(config / "user-dirs.dirs", "XDG_PICTURES_DIR=\"$HOME/图片\"\n");
    EXPECT_EQ(known_folder(KnownFolder::Pictures), home / "图片");
    EXPECT_EQ(known_folder(KnownFolder::Downloads), std::nullopt);
}

TEST_F(KnownFolders, MissingFileIsNotFound) {
    EXPECT_EQ(known_folder(KnownFolder::Downloads), std::nullopt);
    EXPECT_EQ(known_folder(KnownFolder::Pictures), std::nullopt);
}

TEST_F(KnownFolders, ConfigHomeDefaultsToDotConfig) {
    write_file(home / ".config/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/dl\"\n");
    {
        ScopedEnv unset("XDG_CONFIG_HOME", nullptr);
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
    auto profile = known_folder(KnownFolder::Profile);
    ASSERT_TRUE(profile);
    EXPECT_TRUE(profile->is_absolute());
    EXPECT_NE(*profile, home);
}

TEST(FatalStop, WritesTheMessageAndAborts) {
    EXPECT_EXIT(fatal_stop("dedu 启动失败: no display"), ::testing::KilledBySignal(SIGABRT),
                "^dedu 启动失败: no display\n$");
}

TEST(OpenFileLimit, TheSoftLimitIsRaisedToTheHardOne) {
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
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

// The OS layer on either system; os_posix_test.cpp and os_windows_test.cpp
// hold what only one of them has.
#include "platform/os/os.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/platform_expect.hpp"
#include "support/temp_dir.hpp"

namespace dedu::os {
namespace {

namespace fs = std::filesystem;
using testing::canonical_path;
using testing::OsFailure;
using testing::os_failure_text;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

TEST(CreateDirAll, CreatesParentsAndAcceptsWhatExists) {
    TempDir tmp;
    // An empty path, an existing folder and a trailing separator all count as success.
    EXPECT_TRUE(create_dir_all(""));
    EXPECT_TRUE(create_dir_all(tmp.path()));
    const fs::path deep = tmp / "a/b/c";
    ASSERT_TRUE(create_dir_all(deep));
    EXPECT_TRUE(fs::is_directory(deep));
    EXPECT_TRUE(create_dir_all(deep));
    EXPECT_TRUE(create_dir_all(tmp / "a/b/c/"));
}

TEST(CreateDirAll, RefusesAFileInTheWay) {
    TempDir tmp;
    write_file(tmp / "f", "x");
    // A file at the requested path itself gives Exists, while a file partway along a deeper path
    // gives FileInTheWay, each with its own message.
    auto same = create_dir_all(tmp / "f");
    ASSERT_FALSE(same);
    EXPECT_EQ(same.error().message, os_failure_text(OsFailure::Exists));
    auto below = create_dir_all(tmp / "f/sub/x");
    ASSERT_FALSE(below);
    EXPECT_EQ(below.error().message, os_failure_text(OsFailure::FileInTheWay));
}

// Eight threads race to make the same five-level tree. Every one of them must succeed, so a folder
// that another thread made in between has to count as success.
TEST(CreateDirAll, SameTreeFromManyThreadsAllSucceed) {
    TempDir tmp;
    const fs::path deep = tmp / "p/q/r/s/t";
    std::vector<int> ok(8, 0);
    std::vector<std::thread> threads;
    // Each thread writes only its own slot, so ok needs no lock; int is used rather than bool to
    // avoid the packed bits of vector<bool>.
    for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { ok[i] = create_dir_all(deep).has_value(); });
    for (auto& t : threads) t.join();
    for (int v : ok) EXPECT_EQ(v, 1);
    EXPECT_TRUE(fs::is_directory(deep));
}

TEST(Metadata, Kinds) {
    TempDir tmp;
    fs::create_directory(tmp / "d");
    write_file(tmp / "f", "x");
    EXPECT_EQ(metadata(tmp / "d")->kind, FileKind::Directory);
    EXPECT_EQ(metadata(tmp / "f")->kind, FileKind::File);
    // For a plain file, symlink_metadata agrees with metadata.
    EXPECT_EQ(symlink_metadata(tmp / "f")->kind, FileKind::File);
    auto missing = metadata(tmp / "nothing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, os_failure_text(OsFailure::NotFound));
}

TEST(Metadata, Links) {
    TempDir tmp;
    fs::create_directory(tmp / "d");
    // The system may refuse to make a link, and the test then skips.
    if (!testing::make_folder_link(tmp / "d", tmp / "link")) GTEST_SKIP() << testing::kNoLinksHere;
    EXPECT_EQ(metadata(tmp / "link")->kind, FileKind::Directory);
    // symlink_metadata describes the link itself as Other, while metadata follows it to the
    // directory.
    EXPECT_EQ(symlink_metadata(tmp / "link")->kind, FileKind::Other);
}

TEST(Canonicalize, ResolvesLinks) {
    TempDir tmp;
    // canonical_path resolves any links in the temp folder's own path, so expected values compare
    // against the real location.
    const fs::path real = canonical_path(tmp.path());
    fs::create_directories(tmp / "d/e");
    if (!testing::make_folder_link(tmp / "d", tmp / "link")) GTEST_SKIP() << testing::kNoLinksHere;
    // ".." applies after the link is resolved: link/e/.. is d, so the result is real/d/e.
    EXPECT_EQ(canonicalize(tmp / "link/e/../e")->native(), (real / "d" / "e").native());
}

TEST(Canonicalize, ResolvesDotsAndMakesAbsolute) {
    TempDir tmp;
    const fs::path real = canonical_path(tmp.path());
    fs::create_directories(tmp / "d/e");
    EXPECT_EQ(canonicalize(tmp / "d/./e/../e")->native(), (real / "d" / "e").native());

    const fs::path old_cwd = fs::current_path();
    fs::current_path(tmp / "d");
    auto rel = canonicalize("e");
    // The old folder is put back right after the call and before any check, so a failed
    // expectation cannot leave the process in tmp/d.
    fs::current_path(old_cwd);
    EXPECT_EQ(rel->native(), (real / "d" / "e").native());

    auto missing = canonicalize(tmp / "nothing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, os_failure_text(OsFailure::NotFound));
    // An empty path is its own failure, with a message distinct from NotFound.
    auto empty = canonicalize("");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message, os_failure_text(OsFailure::EmptyPath));
}

TEST(Env, UnsetAndInvalidUtf8AreNothing) {
    {
        // Passing nullptr asks for the variable to be unset.
        ScopedEnv e("DEDU_OS_TEST_VAR", nullptr);
        EXPECT_EQ(env_utf8("DEDU_OS_TEST_VAR"), std::nullopt);
    }
#ifndef _WIN32  // invalid UTF-16 on Windows: os_windows_test.cpp
    {
        // 0xFF is not valid UTF-8, so the value reads as nothing.
        ScopedEnv e("DEDU_OS_TEST_VAR", "a\xFF");
        EXPECT_EQ(env_utf8("DEDU_OS_TEST_VAR"), std::nullopt);
    }
#endif
    {
        ScopedEnv e("DEDU_OS_TEST_VAR", " 中文 ");
        // Leading and trailing spaces are kept; env_utf8 does no trimming.
        EXPECT_EQ(env_utf8("DEDU_OS_TEST_VAR"), " 中文 ");
    }
}

std::size_t entries(const fs::path& dir) {
    std::size_t n = 0;
    // (void)e marks the loop variable as used; only the count matters.
    for (auto& e : fs::directory_iterator(dir)) (void)e, ++n;
    return n;
}

TEST(TempFileTest, UncommittedFileLeavesNothingBehind) {
    testing::TempDir dir;
    {
        auto t = TempFile::create_in(dir.path());
        ASSERT_TRUE(t);
        ASSERT_TRUE(t->write("partial"));
        // While open, the temporary file is the folder's one entry; destroying it at the end of
        // the block without a commit must remove it.
        EXPECT_EQ(entries(dir.path()), 1u);
    }
    EXPECT_EQ(entries(dir.path()), 0u);
    // create_in fails when the folder does not exist.
    EXPECT_FALSE(TempFile::create_in(dir / "missing"));
}

TEST(TempFileTest, CommitReplaceSwapsTheWholeFile) {
    testing::TempDir dir;
    testing::write_file(dir / "a.png", "old content that is longer");
    auto t = TempFile::create_in(dir.path());
    ASSERT_TRUE(t->write("first"));
    // truncate after "first" leaves only "new" as content, so the longer old file must be replaced
    // whole with no tail, and no second entry may remain.
    ASSERT_TRUE(t->truncate());
    ASSERT_TRUE(t->write("new"));
    ASSERT_TRUE(t->commit_replace(dir / "a.png"));
    EXPECT_EQ(testing::read_file(dir / "a.png"), "new");
    EXPECT_EQ(entries(dir.path()), 1u);
}

TEST(TempFileTest, CommitNoReplaceRefusesATakenName) {
    testing::TempDir dir;
    testing::write_file(dir / "photo.jpg", "mine");
    auto t = TempFile::create_in(dir.path());
    ASSERT_TRUE(t->write("download"));
    // A refused commit_no_replace leaves the existing file untouched, and the same TempFile can
    // then be committed under another name.
    auto taken = t->commit_no_replace(dir / "photo.jpg");
    ASSERT_FALSE(taken);
    EXPECT_TRUE(TempFile::is_already_exists(taken.error()));
    EXPECT_EQ(testing::read_file(dir / "photo.jpg"), "mine");
    ASSERT_TRUE(t->commit_no_replace(dir / "photo (1).jpg"));
    EXPECT_EQ(testing::read_file(dir / "photo (1).jpg"), "download");
    EXPECT_EQ(entries(dir.path()), 2u);
}

// Uses about `bytes` of stack, touching every page so that a short stack faults.
std::size_t use_stack(std::size_t bytes) {
    // The frame is 256 KiB, and one byte in every 4096 is written. volatile keeps the writes, so
    // each page is touched and a short stack faults.
    volatile char frame[256 * 1024];
    for (std::size_t i = 0; i < sizeof frame; i += 4096) frame[i] = static_cast<char>(i);
    if (bytes <= sizeof frame) return frame[0];
    // Each call takes another 256 KiB, 96 frames for 24 MiB. Reading frame[4096] after the call
    // keeps every frame alive until the recursion returns.
    return use_stack(bytes - sizeof frame) + frame[4096];
}

TEST(RunThreadWithStack, RunsOnItsOwnThreadWithTheRequestedStack) {
    const auto caller = std::this_thread::get_id();
    std::thread::id ran_on;
    std::string name;
    // More than the usual 8 MiB default of new threads.
    auto r = run_thread_with_stack("stack-check", 64u << 20, [&] {
        ran_on = std::this_thread::get_id();
        use_stack(24u << 20);
#ifdef __linux__
        // On Linux a thread's name can be read from /proc/thread-self/comm.
        std::getline(std::ifstream("/proc/thread-self/comm"), name);
#endif
    });
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_NE(ran_on, caller);
    EXPECT_NE(ran_on, std::thread::id());
#ifdef __linux__
    EXPECT_EQ(name, "stack-check");
    run_thread_with_stack("a-name-longer-than-fifteen", 1u << 20, [&] {
        std::getline(std::ifstream("/proc/thread-self/comm"), name);
    }).value();
    // Linux thread names hold fifteen characters, so the longer name comes back cut to
    // "a-name-longer-t".
    EXPECT_EQ(name, "a-name-longer-t");
#endif
}

TEST(RunThreadWithStack, AStackThatCannotBeHadIsAnErrorAndNothingRuns) {
    bool ran = false;
    // 1 << 46 bytes is 64 TiB, far beyond any stack the system can give, so the thread must not
    // start.
    auto r = run_thread_with_stack("too-big", std::size_t{1} << 46, [&] { ran = true; });
    ASSERT_FALSE(r);
    EXPECT_FALSE(ran);
    EXPECT_NE(r.error().code, 0);
    // The error message must carry the "(os error N)" suffix that os_error builds.
    EXPECT_NE(r.error().message.find("(os error "), std::string::npos) << r.error().message;
}

TEST(RunThreadWithStack, AnExceptionOfTheJobReachesTheCaller) {
    // An exception thrown inside the job must reach the caller as the same type when value() is
    // called on the result.
    EXPECT_THROW(run_thread_with_stack("thrower", 1u << 20, [] { throw std::runtime_error("x"); }).value(),
                 std::runtime_error);
}

}  // namespace
}  // namespace dedu::os

// The OS layer on either system; os_posix_test.cpp and os_windows_test.cpp
// hold what only one of them has.
#include "os/os.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <iostream>
#include <optional>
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
    // An empty path counts as success and makes nothing.
    EXPECT_TRUE(create_dir_all(""));
    EXPECT_TRUE(create_dir_all(tmp.path()));
    const fs::path deep = tmp / "a/b/c";
    ASSERT_TRUE(create_dir_all(deep));
    EXPECT_TRUE(fs::is_directory(deep));
    EXPECT_TRUE(create_dir_all(deep));
    // A trailing separator is accepted as well.
    EXPECT_TRUE(create_dir_all(tmp / "a/b/c/"));
}

TEST(CreateDirAll, RefusesAFileInTheWay) {
    TempDir tmp;
    write_file(tmp / "f", "x");
    // A file at the target itself gives Exists, while a file along the way gives FileInTheWay, so
    // the two cases stay apart.
    auto same = create_dir_all(tmp / "f");
    ASSERT_FALSE(same);
    EXPECT_EQ(same.error().message, os_failure_text(OsFailure::Exists));
    auto below = create_dir_all(tmp / "f/sub/x");
    ASSERT_FALSE(below);
    EXPECT_EQ(below.error().message, os_failure_text(OsFailure::FileInTheWay));
}

TEST(CreateDirAll, SameTreeFromManyThreadsAllSucceed) {
    TempDir tmp;
    const fs::path deep = tmp / "p/q/r/s/t";
    // This is a vector of int and not of bool, so each thread writes its own element without
    // racing on shared packed bits.
    std::vector<int> ok(8, 0);
    std::vector<std::thread> threads;
    // Eight threads race to create the same five levels. A level that another thread made first
    // must count as success.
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
    EXPECT_EQ(symlink_metadata(tmp / "f")->kind, FileKind::File);
    auto missing = metadata(tmp / "nothing");
    ASSERT_FALSE(missing);
    // A missing path maps to the NotFound failure text.
    EXPECT_EQ(missing.error().message, os_failure_text(OsFailure::NotFound));
}

TEST(Metadata, Links) {
    TempDir tmp;
    fs::create_directory(tmp / "d");
    // make_folder_link can be refused where links need extra rights, and the test is skipped then.
    if (!testing::make_folder_link(tmp / "d", tmp / "link")) GTEST_SKIP() << testing::kNoLinksHere;
    EXPECT_EQ(metadata(tmp / "link")->kind, FileKind::Directory);
    // metadata follows the link to the folder, while symlink_metadata reports the link itself as
    // Other.
    EXPECT_EQ(symlink_metadata(tmp / "link")->kind, FileKind::Other);
}

TEST(Canonicalize, ResolvesLinks) {
    TempDir tmp;
    // The temporary folder may itself sit behind a link, so expectations are built from its
    // canonical form.
    const fs::path real = canonical_path(tmp.path());
    fs::create_directories(tmp / "d/e");
    if (!testing::make_folder_link(tmp / "d", tmp / "link")) GTEST_SKIP() << testing::kNoLinksHere;
    // The link is resolved before .. is applied, so e/../e stays inside d.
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
    // The working folder is restored before the check, so a failing expectation cannot leave it
    // changed for later tests.
    fs::current_path(old_cwd);
    EXPECT_EQ(rel->native(), (real / "d" / "e").native());

    auto missing = canonicalize(tmp / "nothing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, os_failure_text(OsFailure::NotFound));
    auto empty = canonicalize("");
    ASSERT_FALSE(empty);
    // An empty path has its own failure text, separate from NotFound.
    EXPECT_EQ(empty.error().message, os_failure_text(OsFailure::EmptyPath));
}

TEST(Env, UnsetAndInvalidUtf8AreNothing) {
    {
        ScopedEnv e("DEDU_OS_TEST_VAR", nullptr);
        EXPECT_EQ(env_utf8("DEDU_OS_TEST_VAR"), std::nullopt);
    }
#ifndef _WIN32  // invalid UTF-16 on Windows: os_windows_test.cpp
    {
        ScopedEnv e("DEDU_OS_TEST_VAR", "a\xFF");
        // A value that is not UTF-8 counts as unset.
        EXPECT_EQ(env_utf8("DEDU_OS_TEST_VAR"), std::nullopt);
    }
#endif
    {
        ScopedEnv e("DEDU_OS_TEST_VAR", " 中文 ");
        // Blanks are kept, so the value is not trimmed.
        EXPECT_EQ(env_utf8("DEDU_OS_TEST_VAR"), " 中文 ");
    }
}

TEST(ReadRegularFile, ARegularFileUpToTheBound) {
    TempDir tmp;
    constexpr std::size_t bound = 64 * 1024;
    fs::create_directory(tmp / "folder");
    struct Row {
        const char* name;
        std::optional<std::string> content;  // none: a folder stands there
        bool read;
    } rows[] = {
        {"short", std::string("{\"k\":1}"), true},
        {"empty", std::string(), true},
        {"exactly the bound", std::string(bound, 'x'), true},
        {"one byte more", std::string(bound + 1, 'x'), false},
        {"a folder", std::nullopt, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Each file is named after its row, and the folder row reads the shared folder.
        const fs::path p = row.content ? tmp / row.name : tmp / "folder";
        if (row.content) write_file(p, *row.content);
        auto got = read_regular_file(p, bound);
        ASSERT_EQ(got.has_value(), row.read) << (got ? "" : got.error().message);
        if (row.read) {
            EXPECT_EQ(*got, *row.content);
        }
    }
#ifdef _WIN32
    constexpr int too_large = 223;  // ERROR_FILE_TOO_LARGE
#else
    constexpr int too_large = EFBIG;
#endif
    // The one-byte-over file is read again to get its error code, which differs between the
    // systems.
    EXPECT_EQ(read_regular_file(tmp / "one byte more", bound).error().code, too_large);
    auto missing = read_regular_file(tmp / "nothing", bound);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, os_failure_text(OsFailure::NotFound));
}

std::string repeat(std::string_view s, int n) {
    std::string out;
    while (n-- > 0) out += s;
    return out;
}

// Host names as DNS is asked for them: answers libidn2 and IdnToAscii share.
TEST(HostToAscii, IdnaForm) {
    using namespace std::string_literals;
    struct Row {
        const char* name;
        std::string in;
        std::optional<std::string> want;
    } rows[] = {
        {"chinese labels", "例子.测试", "xn--fsqu00a.xn--0zwm56d"},
        {"ideographic full stops", "例子。测试", "xn--fsqu00a.xn--0zwm56d"},
        {"trailing full stop kept", "例子.测试.", "xn--fsqu00a.xn--0zwm56d."},
        {"capitals lowered, in ASCII labels too", "Bücher.EXAMPLE", "xn--bcher-kva.example"},
        {"cyrillic capitals", "ПРИМЕР.РФ", "xn--e1afmkfd.xn--p1ai"},
        {"ACE label kept, lowered", "XN--BCHER-KVA.ü.com", "xn--bcher-kva.xn--tda.com"},
        {"full-width digits and full stops", "１２７．０．０．１", "127.0.0.1"},
        {"full-width letters", "ＡＢＣ.com", "abc.com"},
        {"compatibility forms", "ℌ.ﬁ.Ⅻ.com", "h.fi.xii.com"},
        {"capital sharp s", "ẞ.de", "ss.de"},
        {"soft hyphen dropped", "ü\u00ADx.com", "xn--x-dha.com"},
        {"label of 63 bytes", std::string(55, 'a') + "ü.com", "xn--" + std::string(55, 'a') + "-8yf.com"},
        {"empty", "", ""},
        {"hyphens third and fourth", "ab--ü.com", std::nullopt},
        {"label of 64 bytes", std::string(56, 'a') + "ü.com", std::nullopt},
        {"name over 255 bytes", repeat("ab.", 90) + "ü", std::nullopt},
        {"unassigned code point", "\u0378.com", std::nullopt},
        {"line separator", "ü\u2028.com", std::nullopt},
        {"replacement character", "ü\uFFFD.com", std::nullopt},
        {"control character", "ü\x01.com", std::nullopt},
        {"NUL inside", "ü\0.com"s, std::nullopt},
        {"invalid UTF-8", "\xFF.com", std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(host_to_ascii(row.in), row.want);
    }
}

// Where the two cannot agree (windows/idna_windows.cpp).
TEST(HostToAscii, WhereTheSystemsDiffer) {
    // Each row holds both systems' answers, and the build picks one of them.
    struct Row {
        const char* name;
        const char* in;
        std::optional<std::string> posix, windows;
    } rows[] = {
        {"sharp s", "faß.de", "xn--fa-hia.de", "fass.de"},
        {"final sigma", "ς.gr", "xn--3xa.gr", "xn--4xa.gr"},
        {"label begins with a hyphen", "-ü.com", std::nullopt, "xn----eha.com"},
        {"label ends with a hyphen", "ü-.com", std::nullopt, "xn----dha.com"},
        {"ASCII label, hyphens third and fourth", "ü.ab--c.com", std::nullopt, "xn--tda.ab--c.com"},
        {"empty label", "ü..com", "xn--tda..com", std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
#ifdef _WIN32
        EXPECT_EQ(host_to_ascii(row.in), row.windows);
#else
        EXPECT_EQ(host_to_ascii(row.in), row.posix);
#endif
    }
}

std::size_t entries(const fs::path& dir) {
    std::size_t n = 0;
    for (auto& e : fs::directory_iterator(dir)) (void)e, ++n;
    return n;
}

TEST(TempFileTest, UncommittedFileLeavesNothingBehind) {
    testing::TempDir dir;
    {
        // While it lives, the temporary file shows as one entry. Leaving the scope without a
        // commit removes it.
        auto t = TempFile::create_in(dir.path());
        ASSERT_TRUE(t);
        ASSERT_TRUE(t->write("partial"));
        EXPECT_EQ(entries(dir.path()), 1u);
    }
    EXPECT_EQ(entries(dir.path()), 0u);
    // A missing folder is an error and is not created.
    EXPECT_FALSE(TempFile::create_in(dir / "missing"));
}

TEST(TempFileTest, CommitReplaceSwapsTheWholeFile) {
    testing::TempDir dir;
    testing::write_file(dir / "a.png", "old content that is longer");
    auto t = TempFile::create_in(dir.path());
    ASSERT_TRUE(t->write("first"));
    // truncate drops what was written so far, so only the later write reaches the target.
    ASSERT_TRUE(t->truncate());
    ASSERT_TRUE(t->write("new"));
    ASSERT_TRUE(t->commit_replace("a.png"));
    // The old, longer content leaves no tail behind: the file is exactly "new".
    EXPECT_EQ(testing::read_file(dir / "a.png"), "new");
    EXPECT_EQ(entries(dir.path()), 1u);
}

// Into another folder held open: a link there is replaced, never followed.
TEST(TempFileTest, CommitReplaceIntoAnotherFolder) {
    testing::TempDir dir;
    fs::create_directories(dir / "from");
    fs::create_directories(dir / "to");
    write_file(dir / "victim", "precious");
    std::error_code ec;
    // The link is made through ec, so a system without links does not stop the test; the name is
    // then simply free.
    fs::create_symlink(dir / "victim", dir / "to/a.png", ec);
    auto to = OpenDir::open(dir / "to");
    ASSERT_TRUE(to);
    auto t = TempFile::create_in(dir / "from");
    ASSERT_TRUE(t);
    ASSERT_TRUE(t->write("new"));
    // The commit is relative to the folder handle. The link at a.png is replaced as a name, so
    // victim keeps its content.
    ASSERT_TRUE(t->commit_replace(*to, "a.png"));
    EXPECT_EQ(testing::read_file(dir / "to/a.png"), "new");
    EXPECT_FALSE(fs::is_symlink(dir / "to/a.png"));
    EXPECT_EQ(testing::read_file(dir / "victim"), "precious");
    EXPECT_EQ(entries(dir / "from"), 0u);
}

TEST(TempFileTest, CommitNoReplaceRefusesATakenName) {
    testing::TempDir dir;
    testing::write_file(dir / "photo.jpg", "mine");
    auto t = TempFile::create_in(dir.path());
    ASSERT_TRUE(t->write("download"));
    // commit_as does not replace an existing name. The error is recognised by is_already_exists,
    // and the temporary file stays usable for another name.
    auto taken = t->commit_as("photo.jpg");
    ASSERT_FALSE(taken);
    EXPECT_TRUE(TempFile::is_already_exists(taken.error()));
    EXPECT_EQ(testing::read_file(dir / "photo.jpg"), "mine");
    ASSERT_TRUE(t->commit_as("photo (1).jpg"));
    EXPECT_EQ(testing::read_file(dir / "photo (1).jpg"), "download");
    // Only photo.jpg and photo (1).jpg remain.
    EXPECT_EQ(entries(dir.path()), 2u);
}

// A folder held open while its path changes under it: the temporary file is
// neither named elsewhere nor left anywhere.
TEST(OpenDirTest, ATemporaryFileIsNotNamedOnceItsFolderIsElsewhere) {
    // Each row moves the batch folder to moved, then puts nothing, another folder, a link
    // elsewhere, or a link back to moved at the old path, and names the failure expected.
    struct Row {
        const char* name;
        // Puts something at `path` after the folder went to `moved`, or
        // leaves it empty; false when the file system cannot.
        bool (*replace)(const fs::path& path, const fs::path& other);
        OsFailure failure;
    } rows[] = {
        {"moved away", [](const fs::path&, const fs::path&) { return true; }, OsFailure::NotFound},
        {"another folder in its place",
         [](const fs::path& path, const fs::path&) { return fs::create_directory(path); }, OsFailure::Replaced},
        {"a link to another folder in its place",
         [](const fs::path& path, const fs::path& other) { return testing::make_folder_link(other, path); },
         OsFailure::Replaced},
        {"a link to where it went in its place",
         [](const fs::path& path, const fs::path&) {
             // Even a link that leads back to the opened folder counts as Replaced, so the path
             // must name the folder itself and not merely lead to it.
             return testing::make_folder_link(path.parent_path() / "moved", path);
         },
         OsFailure::Replaced},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir tmp;
        const fs::path batch = tmp / "batch", moved = tmp / "moved", other = tmp / "other";
        fs::create_directories(batch);
        fs::create_directories(other);
        auto dir = OpenDir::open(batch);
        ASSERT_TRUE(dir) << dir.error().message;
        // Before anything moves, the path still names the opened folder.
        EXPECT_TRUE(dir->check_at_path());
        {
            auto t = TempFile::create_in(*dir);
            ASSERT_TRUE(t);
            ASSERT_TRUE(t->write("picture"));
            std::error_code ec;
            fs::rename(batch, moved, ec);
            // Systems that refuse to move a folder holding an open file skip the test.
            if (ec) GTEST_SKIP() << "a folder with an open file cannot be moved here: " << ec.message();
            if (!row.replace(batch, other)) {
                std::cout << "skipped: " << testing::kNoLinksHere << "\n";
                // continue leaves the block, which destroys the temporary file, and skips this
                // row's later checks.
                continue;
            }
            const auto check = dir->check_at_path();
            ASSERT_FALSE(check);
            EXPECT_EQ(check.error().message, os_failure_text(row.failure));
            // Naming fails with the same failure as the check, and it is not mistaken for a taken
            // name.
            const auto named = t->commit_as("a.png");
            ASSERT_FALSE(named);
            EXPECT_EQ(named.error().message, os_failure_text(row.failure));
            EXPECT_FALSE(TempFile::is_already_exists(named.error()));
        }
        // Wine removes a file by the path it was opened by, so the file
        // stays in the moved folder there (Windows removes it by handle).
        if (!testing::under_wine()) {
            EXPECT_EQ(entries(moved), 0u);
        }
        // The temporary file must not show up in the folder at the other path either, nor under
        // the name a.png at the old path.
        EXPECT_EQ(entries(other), 0u);
        EXPECT_FALSE(fs::exists(batch / "a.png"));
    }
}

// What a folder was opened as is read from the handle: links resolved, and
// where it is now once it moved.
TEST(OpenDirTest, ThePathIsReadFromWhatWasOpened) {
    TempDir tmp;
    fs::create_directories(tmp / "real");
    // The ./ and the trailing separator do not appear in path().
    auto dir = OpenDir::open(tmp / "real/./");
    ASSERT_TRUE(dir) << dir.error().message;
    EXPECT_EQ(dir->path(), canonical_path(tmp / "real"));
    EXPECT_FALSE(OpenDir::open(tmp / "missing"));
    write_file(tmp / "file", "x");
    EXPECT_FALSE(OpenDir::open(tmp / "file"));
    if (testing::make_folder_link(tmp / "real", tmp / "link")) {
        auto followed = OpenDir::open(tmp / "link");
        ASSERT_TRUE(followed);
        EXPECT_EQ(followed->path(), canonical_path(tmp / "real"));
        EXPECT_TRUE(followed->check_at_path());
    }
    std::error_code ec;
    fs::rename(tmp / "real", tmp / "moved", ec);
    if (ec) GTEST_SKIP() << "an open folder cannot be moved here: " << ec.message();
    // After the move, path() still gives the name the folder was opened by, and check_at_path
    // fails. current_path asks the handle where the folder is now.
    EXPECT_EQ(dir->path(), canonical_path(tmp.path()) / "real");
    EXPECT_FALSE(dir->check_at_path());
    // Wine keeps the final path a handle was opened by.
    if (testing::under_wine()) GTEST_SKIP() << "Wine does not follow a moved folder";
    EXPECT_EQ(dir->current_path().value(), canonical_path(tmp / "moved"));
}

// A folder in a folder held open: made when missing, a link followed, and
// nothing made through a name that leads nowhere.
TEST(OpenDirTest, OpenOrCreateChild) {
    TempDir tmp;
    fs::create_directories(tmp / "parent/there");
    fs::create_directories(tmp / "elsewhere");
    write_file(tmp / "parent/file", "x");
    const bool links = testing::make_folder_link(tmp / "elsewhere", tmp / "parent/link") &&
                       testing::make_folder_link(tmp / "elsewhere/missing", tmp / "parent/dangling");
    auto parent = OpenDir::open(tmp / "parent");
    ASSERT_TRUE(parent);
    struct Row {
        const char* name;
        bool needs_links;
        std::optional<fs::path> lands;  // the child's path(), or none: refused
        bool created;
        std::optional<OsFailure> failure;
    } rows[] = {
        {"new", false, tmp / "parent/new", true, {}},       {"there", false, tmp / "parent/there", false, {}},
        {"file", false, {}, false, OsFailure::Exists},      {"link", true, tmp / "elsewhere", false, {}},
        {"dangling", true, {}, false, OsFailure::NotFound},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.needs_links && !links) continue;
        // created starts as the opposite of the expected value, so the check below fails if the
        // call never sets it.
        bool created = !row.created;
        auto child = parent->open_or_create_child(row.name, &created);
        if (!row.lands) {
            ASSERT_FALSE(child);
            EXPECT_EQ(child.error().message, os_failure_text(*row.failure));
            continue;
        }
        ASSERT_TRUE(child) << child.error().message;
        EXPECT_EQ(child->path(), canonical_path(*row.lands));
        EXPECT_EQ(created, row.created);
        EXPECT_TRUE(fs::is_directory(*row.lands));
    }
    // The dangling link did not lead to a folder being made at its target.
    EXPECT_FALSE(fs::exists(tmp / "elsewhere/missing"));
    // In the folder held open, wherever it went.
    std::error_code ec;
    fs::rename(tmp / "parent", tmp / "moved", ec);
    if (ec) GTEST_SKIP() << "an open folder cannot be moved here: " << ec.message();
    if (testing::under_wine()) GTEST_SKIP() << "Wine does not follow a moved folder";
    // A new folder at the old path must not receive the child. The child goes into the moved
    // folder that is held open.
    fs::create_directories(tmp / "parent");
    auto later = parent->open_or_create_child("later");
    ASSERT_TRUE(later) << later.error().message;
    EXPECT_EQ(later->path(), canonical_path(tmp / "moved/later"));
    EXPECT_FALSE(fs::exists(tmp / "parent/later"));
}

TEST(OpenDirTest, CanonicalOfANameFollowsLinks) {
    TempDir tmp;
    fs::create_directories(tmp / "dir/sub");
    write_file(tmp / "outside.txt", "x");
    auto dir = OpenDir::open(tmp / "dir");
    ASSERT_TRUE(dir);
    // canonical_of resolves a name inside the opened folder to its full canonical path.
    EXPECT_EQ(dir->canonical_of("sub").value(), canonical_path(tmp / "dir/sub"));
    EXPECT_EQ(dir->canonical_of("missing").error().message, os_failure_text(OsFailure::NotFound));
    std::error_code ec;
    fs::create_symlink(tmp / "outside.txt", tmp / "dir/link.txt", ec);
    if (ec) GTEST_SKIP() << testing::kNoLinksHere;
    // A link to a file outside the folder resolves to its target.
    EXPECT_EQ(dir->canonical_of("link.txt").value(), canonical_path(tmp / "outside.txt"));
}

TEST(OpenDirTest, ExistsLooksAtTheNameItself) {
    TempDir tmp;
    write_file(tmp / "file", "x");
    fs::create_directories(tmp / "sub");
    auto dir = OpenDir::open(tmp.path());
    ASSERT_TRUE(dir);
    auto state = [&dir](const char* name) -> std::string {
        auto e = dir->exists(name);
        // Maps an error to its message, and a result to "taken" or "free".
        return !e ? e.error().message : *e ? "taken" : "free";
    };
    EXPECT_EQ(state("file"), "taken");
    EXPECT_EQ(state("sub"), "taken");
    EXPECT_EQ(state("missing"), "free");
    if (testing::make_folder_link(tmp / "gone", tmp / "dangling")) {
        // A dangling link still takes the name, because exists looks at the name and not at its
        // target.
        EXPECT_EQ(state("dangling"), "taken");
    }
}

// Temporary files of ours older than the limit go; fresh ones, other names
// and folders stay.
TEST(OpenDirTest, StaleTemporaryFilesAreRemoved) {
    TempDir tmp;
    const auto now = fs::file_time_type::clock::now();
    struct Row {
        const char* name;
        bool folder;
        std::chrono::minutes age;
        bool removed;
    } rows[] = {
        {".dedu-tmp-old12345", false, std::chrono::minutes(61), true},
        {".dedu-tmp-Days0ld9", false, std::chrono::minutes(3 * 24 * 60), true},
        {".dedu-tmp-fresh123", false, std::chrono::minutes(0), false},
        {".dedu-tmp-almost59", false, std::chrono::minutes(59), false},
        {".dedu-tmp-short", false, std::chrono::minutes(120), false},
        {".dedu-tmp-too-long-1", false, std::chrono::minutes(120), false},
        {"photo.jpg", false, std::chrono::minutes(120), false},
        {".dedu-tmp-folder12", true, std::chrono::minutes(120), false},
    };
    for (const Row& row : rows) {
        if (row.folder)
            fs::create_directories(tmp / row.name);
        else
            write_file(tmp / row.name, "x");
        std::error_code ec;
        // Sets the modification time back by the row's age.
        fs::last_write_time(tmp / row.name, now - row.age, ec);
        // Windows' C runtime cannot set the time of a folder: it stays fresh.
        if (!row.folder) {
            ASSERT_FALSE(ec) << row.name << ": " << ec.message();
        }
    }
    auto dir = OpenDir::open(tmp.path());
    ASSERT_TRUE(dir);
    // The count removed is the two old files with eight characters after the prefix.
    EXPECT_EQ(dir->remove_stale_temp_files(), 2u);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(fs::exists(tmp / row.name), !row.removed);
    }
}

// Uses about `bytes` of stack, touching every page so that a short stack faults.
std::size_t use_stack(std::size_t bytes) {
    // Each call uses a 256 KiB frame, so 24 MiB takes 24 MiB / 256 KiB = 96 nested calls. volatile
    // keeps the writes and the frame from being dropped.
    volatile char frame[256 * 1024];
    for (std::size_t i = 0; i < sizeof frame; i += 4096) frame[i] = static_cast<char>(i);
    if (bytes <= sizeof frame) return frame[0];
    // frame[4096] is read after the deeper call returns, which keeps this frame alive during the
    // recursion.
    return use_stack(bytes - sizeof frame) + frame[4096];
}

TEST(RunThreadWithStack, RunsOnItsOwnThreadWithTheRequestedStack) {
    const auto caller = std::this_thread::get_id();
    std::thread::id ran_on;
    std::string name;
    // More than the usual 8 MiB default of new threads.
    auto r = run_thread_with_stack("stack-check", 64u << 20, [&] {
        ran_on = std::this_thread::get_id();
        // 24 MiB of stack would overflow an 8 MiB default but fits in the 64 MiB asked for.
        use_stack(24u << 20);
#ifdef __linux__
        // On Linux the thread's name is readable from its comm file.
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
    // Linux thread names hold at most 15 bytes, so the name is cut to its first 15.
    EXPECT_EQ(name, "a-name-longer-t");
#endif
}

TEST(RunThreadWithStack, AStackThatCannotBeHadIsAnErrorAndNothingRuns) {
    bool ran = false;
    // 2^46 bytes (64 TiB) of stack cannot be had, so starting the thread fails and the job never
    // runs.
    auto r = run_thread_with_stack("too-big", std::size_t{1} << 46, [&] { ran = true; });
    ASSERT_FALSE(r);
    EXPECT_FALSE(ran);
    EXPECT_NE(r.error().code, 0);
    EXPECT_NE(r.error().message.find("(os error "), std::string::npos) << r.error().message;
}

TEST(RunThreadWithStack, AnExceptionOfTheJobReachesTheCaller) {
    // The job's exception reaches the calling thread through the call and its value() instead of
    // being lost in the worker.
    EXPECT_THROW(run_thread_with_stack("thrower", 1u << 20, [] { throw std::runtime_error("x"); }).value(),
                 std::runtime_error);
}

}  // namespace
}  // namespace dedu::os

/*
 * Table-driven tests for the path rules. validate_relative_path turns user text into a relative
 * path, sanitize_name turns text into a single name cut to a character limit, and the device-name
 * checks decide which names get an underscore. The SaveRoot fixture points HOME, XDG_CONFIG_HOME
 * and the save-root variable into a temporary folder, so resolve_save_root and ensure_save_root
 * only see values each test sets. The UnderRoot fixture builds a canonical root, a folder outside
 * it and, where the file system allows, folder links between them. It then checks
 * ensure_under_root and open_folder_under_root against that tree. Every table row goes through
 * expect_result, which compares values and exact errors.
 */
#include "core/paths.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "os/os.hpp"
#include "support/platform_expect.hpp"
#include "support/temp_dir.hpp"

namespace dedu::paths {
namespace {

namespace fs = std::filesystem;
using testing::canonical_path;
using testing::OsFailure;
using testing::os_failure_text;
using testing::ScopedCwd;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// A path written with '/' between its components, in the platform's form.
std::string native_form(std::string s) {
    // Only '/' is replaced, so on a platform whose preferred separator is '/' the text comes back
    // unchanged; the tables write every expected path with '/' and rely on this conversion.
    std::replace(s.begin(), s.end(), '/', static_cast<char>(fs::path::preferred_separator));
    return s;
}

// Expected outcome: a value, or an error of a kind with a message.
struct Want {
    // Set for a case that must succeed; when empty, kind and message give the exact error expected
    // instead.
    std::optional<std::string> value;
    ApiErrorKind kind = ApiErrorKind::BadRequest;
    std::string message;
};
// ok leaves kind and message at their defaults, which expect_result ignores because value is set.
Want ok(std::string v) { return {std::move(v)}; }
// bad and denied differ only in the error kind the function under test must report.
Want bad(std::string m) { return {std::nullopt, ApiErrorKind::BadRequest, std::move(m)}; }
Want denied(std::string m) { return {std::nullopt, ApiErrorKind::PathDenied, std::move(m)}; }

// Each failure message names the input, so a failing row in a large table can be found.
template <class T>
void expect_result(const ApiResult<T>& got, const Want& want, const std::string& input) {
    if (want.value) {
        // An ASSERT here returns only from this helper before *got is read on an error, so the
        // caller's loop still checks the remaining cases.
        ASSERT_TRUE(got.has_value()) << "input [" << input << "] failed: " << got.error().message;
        // A path result is compared as text against the expected '/' form converted to native
        // separators, so one table holds on every platform; other result types are compared
        // directly.
        if constexpr (std::is_same_v<T, fs::path>)
            EXPECT_EQ(os::path_to_text(*got), native_form(*want.value)) << "input [" << input << "]";
        else
            EXPECT_EQ(*got, *want.value) << "input [" << input << "]";
    } else {
        ASSERT_FALSE(got.has_value()) << "input [" << input << "] passed";
        // Kind and message must both match, so any change to the wording of an error message fails
        // these tables.
        EXPECT_EQ(got.error(), (ApiError{want.kind, want.message})) << "input [" << input << "]";
    }
}

// Worked examples from the rows: "  a//b/  " loses its outer blanks, the empty component and the
// trailing separator to give "a/b". "Downloads/DEdu/2024" loses its leading folder names to give
// "2024". "../a|b" is denied rather than rejected for its character, because the first failing
// component decides.
TEST(ValidateRelativePath, Table) {
    const struct {
        std::string in;
        Want want;
    } cases[] = {
        // separators, blanks, dots
        {"a/b", ok("a/b")},
        {"a\\b", ok("a/b")},
        {"  a//b/  ", ok("a/b")},
        {"\u3000a\\\\b\\\t", ok("a/b")},
        {"./a/./b", ok("a/b")},
        {"a/ b /c", ok("a/ b /c")},  // inner blanks are kept
        {"中文/目录", ok("中文/目录")},
        {"", bad("path 不能为空")},
        {" \t\u3000 ", bad("path 不能为空")},
        {".", bad("path 解析后为空")},
        {"././/", bad("path 解析后为空")},
        // absolute and drive paths
        {"/a", bad("不允许绝对路径")},
        {"\\a", bad("不允许绝对路径")},
        {"  /a", bad("不允许绝对路径")},
        {"\\\\server\\share", bad("不允许绝对路径")},
        {"c:x", bad("不允许盘符路径")},
        {"C:/x", bad("不允许盘符路径")},
        {"z:", bad("不允许盘符路径")},
        {"ab:c", ok("ab:c")},
        {"1:x", ok("1:x")},
        // a drive in any component: joined on Windows it would leave the root
        {"a/c:x", bad("不允许盘符路径")},
        {"下载/c:x", bad("不允许盘符路径")},
        {"a/Z:", bad("不允许盘符路径")},
        {"a/c:x/../b", bad("不允许盘符路径")},
        {"a/b:/..", bad("不允许盘符路径")},
        {"x/ab:c", ok("x/ab:c")},
        // two dots
        {"a/../b", denied("路径不允许包含 ..")},
        {"..", denied("路径不允许包含 ..")},
        {"a\\..", denied("路径不允许包含 ..")},
        {"...", ok("...")},
        {"..a", ok("..a")},
        // illegal and control characters; the first failing component decides
        {"a|b", bad("路径含非法字符: a|b")},
        {"x/a\tb", bad("路径含非法字符: a\tb")},
        {"x/a<b/../c", bad("路径含非法字符: a<b")},
        {"a|b/../c", bad("路径含非法字符: a|b")},
        {"../a|b", denied("路径不允许包含 ..")},
        {"q?", bad("路径含非法字符: q?")},
        {"s*", bad("路径含非法字符: s*")},
        {"d\"q", bad("路径含非法字符: d\"q")},
        {"g>", bad("路径含非法字符: g>")},
        {"del\x7F", bad("路径含非法字符: del\x7F")},
        {"a\u0085b", bad("路径含非法字符: a\u0085b")},
        {"a\u009Fb", bad("路径含非法字符: a\u009Fb")},
        // components are not cleaned
        {"CON/x.", ok("CON/x.")},
        {"x /y.", ok("x /y.")},
        // leading folder names
        {"Downloads/DEdu/2024", ok("2024")},
        {"下载", bad("path 解析后为空")},
        {"downloads/dedu", bad("path 解析后为空")},
        {"DOWNLOADS\\DeDu\\下载\\x", ok("x")},
        {"./Downloads/./shop", ok("shop")},
        {"shop/downloads", ok("shop/downloads")},
        {"x/Downloads/DEdu", ok("x/Downloads/DEdu")},
        {"Downloadsx/a", ok("Downloadsx/a")},
        {"dedu /a", ok("dedu /a")},
    };
    // Each input is validated on its own, with no state carried from one row to the next.
    for (const auto& c : cases) expect_result(validate_relative_path(c.in), c.want, c.in);
}

TEST(ValidateRelativePath, ResultIsRelativeAndJoinsUnderARoot) {
    // A backslash input shows the result is split into components on every platform; as a single
    // POSIX component, it would not join to /root/a/b.
    auto p = validate_relative_path("a\\b");
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->is_relative());
    // Joining with '/' only stays under /root because the result is relative.
    EXPECT_EQ(fs::path("/root") / *p, fs::path("/root/a/b"));
}

TEST(SanitizeName, Table) {
    // a250 and cjk250 both hold 250 characters, but each CJK character takes three UTF-8 bytes, so
    // matching cut lengths show the limit counts characters.
    const std::string a250(250, 'a');
    std::string cjk250;
    for (int i = 0; i < 250; ++i) cjk250 += "中";
    std::string dots_and_blanks;  // " . . ." of 300 characters
    // Each pass appends a blank and a dot, giving 300 characters that trailing-dot and blank
    // trimming removes entirely once they end the name.
    for (int i = 0; i < 150; ++i) dots_and_blanks += " .";
    // Traced cut: "CON" plus the dots and blanks plus "x", at limit 200, keeps "CON" and 197 dots
    // and blanks. Trimming leaves "CON", and the device rule then gives "CON_". Both
    // FOLDER_NAME_MAX_CHARS rows expect 233 characters: 699 bytes of CJK or 233 'a'.
    const struct {
        std::string in;
        std::size_t max;
        Want want;
    } cases[] = {
        // device names
        {"con.png", 200, ok("con_.png")},
        {"CON", 200, ok("CON_")},
        {"Con.tar.gz", 200, ok("Con_.tar.gz")},
        {"nul", 200, ok("nul_")},
        {"Lpt9.log", 200, ok("Lpt9_.log")},
        {"LPT\u00B9.txt", 200, ok("LPT\u00B9_.txt")},
        {"com\u00B2", 200, ok("com\u00B2_")},
        {"COM\u00B3.x", 200, ok("COM\u00B3_.x")},
        {"aux.", 200, ok("aux_")},  // trailing dot goes first
        {"COM0.txt", 200, ok("COM0.txt")},
        {"LPT0", 200, ok("LPT0")},
        {"CON .txt", 200, ok("CON .txt")},
        {"CONSOLE", 200, ok("CONSOLE")},
        {"COM\u2074", 200, ok("COM\u2074")},  // only ¹ ² ³ are folded
        // illegal and control characters
        {"a?b:c*", 200, ok("a_b_c_")},
        {"<>:\"/\\|?*", 200, ok("_________")},
        {"a/b\\c", 200, ok("a_b_c")},
        {"a\nb", 200, ok("a_b")},
        {"a\tb\u0085c\u009F", 200, ok("a_b_c_")},
        {"\x01", 200, ok("_")},
        {"a\xFF"
         "b",
         200, ok("a\uFFFDb")},
        // trimming, trailing dots and blanks
        {"  x  ", 200, ok("x")},
        {"\u3000名字\u3000", 200, ok("名字")},
        {"name. . .", 200, ok("name")},
        {".hidden", 200, ok(".hidden")},
        {"a. b", 200, ok("a. b")},
        {"...", 200, bad("名称清洗后为空")},
        {"   ", 200, bad("名称清洗后为空")},
        {"", 200, bad("名称清洗后为空")},
        {". .\u3000", 200, bad("名称清洗后为空")},
        // cutting counts characters, not bytes
        {a250, 200, ok(std::string(200, 'a'))},
        {std::string(199, 'a') + ".txt", 200, ok(std::string(199, 'a'))},
        {std::string(198, 'a') + " .txt", 200, ok(std::string(198, 'a'))},
        {std::string(199, 'a') + "bc", 200, ok(std::string(199, 'a') + "b")},
        {cjk250, 200, ok(cjk250.substr(0, 600))},
        {cjk250, FOLDER_NAME_MAX_CHARS, ok(cjk250.substr(0, 699))},
        {a250, FOLDER_NAME_MAX_CHARS, ok(std::string(233, 'a'))},
        {".a", 1, bad("名称清洗后为空")},
        // a device name left behind by the cut still gets its underscore
        {"CON" + dots_and_blanks + "x", 200, ok("CON_")},
        {"lpt\u00B9" + dots_and_blanks + ".txt", FOLDER_NAME_MAX_CHARS, ok("lpt\u00B9_")},
        {"aux" + std::string(197, ' ') + ".png", 200, ok("aux_")},
        {"aux" + std::string(195, ' ') + ".png", 200, ok("aux" + std::string(195, ' ') + ".p")},
    };
    // The limit comes from the row, so the same input can be checked against both the file and
    // folder limits.
    for (const auto& c : cases) expect_result(sanitize_name(c.in, c.max), c.want, c.in);
}

// The plain check matches ASCII device names only, with no trailing blank and no COM0 or LPT0. The
// folded variant also accepts one superscript digit, but not two.
TEST(DeviceNames, FoldingOnlyInTheFoldedVariant) {
    EXPECT_TRUE(is_reserved_device_name("con"));
    EXPECT_TRUE(is_reserved_device_name("Com7"));
    EXPECT_FALSE(is_reserved_device_name("COM0"));
    EXPECT_FALSE(is_reserved_device_name("COM\u00B9"));
    EXPECT_FALSE(is_reserved_device_name("CON "));
    EXPECT_TRUE(is_reserved_device_name_folded("COM\u00B9"));
    EXPECT_TRUE(is_reserved_device_name_folded("lpt\u00B3"));
    EXPECT_FALSE(is_reserved_device_name_folded("COM\u00B9\u00B9"));
}

// Members are built in declaration order. tmp exists before home and config are derived from it,
// and the save-root variable is unset last, so each test starts from the default unless it sets a
// value.
class SaveRoot : public ::testing::Test {
protected:
    TempDir tmp;
#ifdef _WIN32
    // The default comes from the Downloads known folder of the user.
    fs::path default_root = os::known_folder(os::KnownFolder::Downloads).value() / "DEdu";
#else
    fs::path home = tmp / "home";
    fs::path config = tmp / "config";
    // Both variables hold the fixture's folders for its whole life, so lookups never read the real
    // user profile.
    ScopedEnv home_env{"HOME", home};
    ScopedEnv config_env{"XDG_CONFIG_HOME", config};
    // With no Downloads folder configured, the default is under the profile.
    fs::path default_root = home / "Downloads" / "DEdu";

    // The folders must exist before a test writes user-dirs.dirs or canonicalises a root below
    // home.
    void SetUp() override {
        fs::create_directories(home);
        fs::create_directories(config);
    }
    // Writes the XDG user-dirs file in the folder that XDG_CONFIG_HOME names, where the Downloads
    // lookup reads it.
    void user_dirs(const std::string& content) { write_file(config / "user-dirs.dirs", content); }
#endif
    // nullptr unsets the variable, so resolve_save_root falls back to default_root.
    ScopedEnv root_env{SAVE_ROOT_ENV, nullptr};
};

#ifndef _WIN32  // the XDG user dirs; Windows: paths_windows_test.cpp
TEST_F(SaveRoot, UnsetUsesDownloadsFolder) {
    // $HOME in the configured value stands for the fixture's home, and ensure_save_root creates
    // the folder and returns its canonical path.
    user_dirs("XDG_DOWNLOAD_DIR=\"$HOME/下载\"\n");
    EXPECT_EQ(resolve_save_root(), home / "下载" / "DEdu");
    auto root = ensure_save_root();
    ASSERT_TRUE(root) << root.error().message;
    EXPECT_EQ(root->path(), fs::canonical(home / "下载/DEdu"));
}

TEST_F(SaveRoot, UnconfiguredDownloadsFallsBackToProfile) {
    // Checked with no user-dirs file, then with one that configures only another folder; both give
    // the profile's Downloads.
    EXPECT_EQ(resolve_save_root(), home / "Downloads" / "DEdu");
    user_dirs("XDG_PICTURES_DIR=\"$HOME/Pictures\"\n");
    EXPECT_EQ(resolve_save_root(), home / "Downloads" / "DEdu");
}
#endif

// Blanks, including the ideographic space, are trimmed from both ends, then trailing '/' and '\'
// are removed on every platform. A value of only separators becomes an empty path, and a blank or
// undecodable value gives the default root.
TEST_F(SaveRoot, VariableIsTrimmedAndLosesTrailingSeparators) {
    const struct {
        const char* value;
        fs::path want;
    } cases[] = {
        {"  /data/pics\\  ", "/data/pics"},
        {"\u3000/data/pics\u3000", "/data/pics"},
        {"\t/data/pics//\\/\n", "/data/pics"},
        {"D:\\Pics\\", "D:\\Pics"},
        {"/", ""},
        {" \\ ", ""},
        {"//\\\\", ""},
        {"saves", "saves"},
        // blank: the default
        {"", default_root},
        {" \t\u3000", default_root},
#ifndef _WIN32  // a Windows environment holds UTF-16, never invalid UTF-8
        {"/data/\xFF", default_root},
#endif
    };
    for (const auto& c : cases) {
        ScopedEnv env(SAVE_ROOT_ENV, c.value);
        // Compared as native strings, because path equality would ignore differences in separators
        // that these rows must catch.
        EXPECT_EQ(resolve_save_root().native(), c.want.native()) << "[" << c.value << "]";
    }
}

// The second value is set between calls, and each result follows the value current at its own
// call, so nothing is cached.
TEST_F(SaveRoot, VariableIsReadOnEveryCall) {
    const fs::path a = tmp / "a", b = tmp / "b";
    ScopedEnv first(SAVE_ROOT_ENV, a);
    const auto ra = ensure_save_root();
    ScopedEnv second(SAVE_ROOT_ENV, b);
    const auto rb = ensure_save_root();
    ASSERT_TRUE(ra && rb);
    EXPECT_EQ(ra->path().native(), canonical_path(a).native());
    EXPECT_EQ(rb->path().native(), canonical_path(b).native());
}

TEST_F(SaveRoot, SeparatorsOnlyGiveEmptyRootThatCannotBeCanonicalised) {
    ScopedEnv env(SAVE_ROOT_ENV, "\\");
    // The lone backslash is trimmed away, leaving an empty path rather than the default.
    EXPECT_TRUE(resolve_save_root().empty());
    auto r = ensure_save_root();
    ASSERT_FALSE(r);
    // The empty path fails canonicalisation, and this is reported as an internal error carrying
    // the empty-path failure text.
    EXPECT_EQ(r.error(), ApiError::internal("canonicalize 根目录失败: " + os_failure_text(OsFailure::EmptyPath)));
}

// The value is trimmed to "saves", then resolved and created against the current folder that
// ScopedCwd sets.
TEST_F(SaveRoot, RelativeRootIsMadeUnderTheCurrentFolder) {
    fs::create_directory(tmp / "cwd");
    ScopedCwd cwd(tmp / "cwd");
    ScopedEnv env(SAVE_ROOT_ENV, " saves ");
    auto r = ensure_save_root();
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->path().native(), canonical_path(tmp / "cwd/saves").native());
    EXPECT_TRUE(fs::is_directory(tmp / "cwd/saves"));
}

// Each call creates the root and any missing parents again, so removing the tree between calls
// does not leave the root missing.
TEST_F(SaveRoot, DeletedRootIsMadeAgain) {
    const fs::path root = tmp / "x/y";
    ScopedEnv env(SAVE_ROOT_ENV, root);
    ASSERT_TRUE(ensure_save_root());
    fs::remove_all(tmp / "x");
    auto r = ensure_save_root();
    ASSERT_TRUE(r);
    EXPECT_TRUE(fs::is_directory(root));
}

// A regular file where a parent folder should be makes creation fail, reported with the
// file-in-the-way text.
TEST_F(SaveRoot, RootThatCannotBeCreated) {
    write_file(tmp / "file", "x");
    const fs::path root = tmp / "file/sub";
    ScopedEnv env(SAVE_ROOT_ENV, root);
    auto r = ensure_save_root();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ApiError::internal("创建保存根目录失败: " + os_failure_text(OsFailure::FileInTheWay)));
}

// A canonical root held open, with links inside it that lead outside where
// the file system has links.
class UnderRoot : public ::testing::Test {
protected:
    TempDir tmp;
    // Both hold canonical paths, so expected denials can be built from them and compared exactly.
    fs::path root, outside;
    // Optional so it can be filled in SetUp, after the tree it opens exists.
    std::optional<os::OpenDir> dir;
    // True only if all three links were made; tests and table rows that need links skip when it is
    // false.
    bool links = false;

    void SetUp() override {
        fs::create_directories(tmp / "root/sub");
        fs::create_directories(tmp / "outside/inner");
        fs::create_directories(tmp / "rootb");
        root = canonical_path(tmp / "root");
        outside = canonical_path(tmp / "outside");
        // link points outside, dangling points to an outside folder that does not exist, and
        // inward points to sub inside the root; && stops at the first link that cannot be made.
        links = testing::make_folder_link(outside, root / "link") &&
                testing::make_folder_link(outside / "missing", root / "dangling") &&
                testing::make_folder_link(root / "sub", root / "inward");
        write_file(root / "file", "x");
        // The root is opened last, once all its entries exist.
        dir.emplace(os::OpenDir::open(root).value());
    }
    // The exact denial both functions give for a canonical path that is outside the root.
    ApiError outside_error(const fs::path& canonical) const {
        return ApiError::path_denied("路径越出白名单根: " + os::path_to_text(canonical) + " 不在 " +
                                     os::path_to_text(root) + " 下");
    }
    ApiError cannot_create(OsFailure f) const { return ApiError::internal("创建目录失败: " + os_failure_text(f)); }
};

TEST_F(UnderRoot, AcceptsRootAndWhatLiesInside) {
    // With no name, the open folder itself is checked. A name may be a folder or a file, and a
    // folder opened below the root is accepted too.
    EXPECT_EQ(*ensure_under_root(root, *dir), root);
    EXPECT_EQ(*ensure_under_root(root, *dir, "sub"), root / "sub");
    EXPECT_EQ(*ensure_under_root(root, *dir, "file"), root / "file");
    auto sub = os::OpenDir::open(root / "sub").value();
    EXPECT_EQ(*ensure_under_root(root, sub), root / "sub");
}

TEST_F(UnderRoot, RefusesLinkLeadingOutside) {
    if (!links) GTEST_SKIP() << testing::kNoLinksHere;
    // The denial names the canonical target of the link, both for the link itself and for a folder
    // opened through it.
    auto r = ensure_under_root(root, *dir, "link");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), outside_error(outside));
    auto deeper = ensure_under_root(root, os::OpenDir::open(root / "link" / "inner").value());
    ASSERT_FALSE(deeper);
    EXPECT_EQ(deeper.error(), outside_error(outside / "inner"));
}

TEST_F(UnderRoot, SiblingWithRootAsTextPrefixIsOutside) {
    // tmp/rootb begins with the text of tmp/root, so only a comparison of whole components can put
    // it outside.
    auto rootb = os::OpenDir::open(tmp / "rootb").value();
    auto r = ensure_under_root(root, rootb);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), outside_error(canonical_path(tmp / "rootb")));
}

TEST_F(UnderRoot, MissingCandidateCannotBeCanonicalised) {
    // A missing name fails canonicalisation, which is an internal error, not a denial.
    EXPECT_EQ(ensure_under_root(root, *dir, "missing").error(),
              ApiError::internal("canonicalize 失败: " + os_failure_text(OsFailure::NotFound)));
}

// A folder moved out of the root after it was opened is outside: the check
// reads where it is now.
TEST_F(UnderRoot, AFolderMovedOutAfterOpeningIsOutside) {
    // Opened before the move, so a check that trusted the path the folder was opened with would
    // still pass.
    auto sub = os::OpenDir::open(root / "sub").value();
    std::error_code ec;
    fs::rename(root / "sub", outside / "sub", ec);
    // Some platforms refuse to move a folder that is open.
    if (ec) GTEST_SKIP() << "an open folder cannot be moved here: " << ec.message();
    if (testing::under_wine()) GTEST_SKIP() << "Wine does not follow a moved folder";
    EXPECT_EQ(ensure_under_root(root, sub).error(), outside_error(outside / "sub"));
}

TEST_F(UnderRoot, OpenFolderUnderRoot) {
    // Builds an expected path below root from a relative path written with '/'.
    auto under = [this](const char* rel) { return root / os::path_from_utf8(native_form(rel)); };
    struct Row {
        const char* name;
        const char* rel;
        bool needs_links;
        std::optional<fs::path> lands;  // the folder's path, or refused with `error`
        bool created = false;
        std::optional<ApiError> error = std::nullopt;
    } rows[] = {
        {"new levels", "a/b/c", false, under("a/b/c"), true},
        {"existing", "sub", false, root / "sub", false},
        {"new below existing", "sub/x/y", false, under("sub/x/y"), true},
        {"a file in the way", "file", false, {}, false, cannot_create(OsFailure::Exists)},
        {"below a file", "file/x", false, {}, false, cannot_create(OsFailure::Exists)},
        {"a link that stays inside", "inward/z", true, under("sub/z"), true},
        {"a link out of the root", "link", true, {}, false, outside_error(outside)},
        {"below a link out of the root", "link/new/deeper", true, {}, false, outside_error(outside)},
        {"a link that leads nowhere", "dangling/x", true, {}, false, cannot_create(OsFailure::NotFound)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Rows that need links are skipped when SetUp could not make them.
        if (row.needs_links && !links) continue;
        // Starts at the opposite of the expected value, so the check below shows that
        // open_folder_under_root wrote it.
        bool created = !row.created;
        auto r = open_folder_under_root(*dir, os::path_from_utf8(native_form(row.rel)), &created);
        if (!row.lands) {
            ASSERT_FALSE(r);
            // A file blocks creation with Exists, a link out of the root is denied at the link
            // before anything is made below it, and a dangling link fails with NotFound.
            EXPECT_EQ(r.error(), *row.error);
            continue;
        }
        ASSERT_TRUE(r) << r.error().message;
        // The inward row lands under sub, so the link is followed and the result is reported by
        // its real path.
        EXPECT_EQ(r->path(), *row.lands);
        EXPECT_EQ(created, row.created);
        EXPECT_TRUE(fs::is_directory(*row.lands));
    }
    // Nothing was made outside, and nowhere the dangling link points.
    EXPECT_FALSE(fs::exists(outside / "new"));
    // dangling points to outside/missing, so this shows the dangling row did not create the link's
    // target.
    EXPECT_FALSE(fs::exists(outside / "missing"));
}

}  // namespace
}  // namespace dedu::paths

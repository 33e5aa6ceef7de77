// The save root on Windows: the Downloads known folder, drive-relative and
// UNC values, and canonical roots in their \\?\ form.
#include "core/paths.hpp"

#include <gtest/gtest.h>

#include <windows.h>

#include <optional>
#include <utility>

#include "os/os.hpp"
#include "support/platform_expect.hpp"
#include "support/temp_dir.hpp"

namespace dedu::paths {
namespace {

namespace fs = std::filesystem;
using testing::canonical_path;
using testing::ScopedCwd;
using testing::ScopedEnv;
using testing::TempDir;

// Whether two paths name the same file: same volume, same file index.
bool same_file(const fs::path& a, const fs::path& b) {
    // A volume serial number and 64-bit file index identify a file whatever path, form or letter
    // case reaches it.
    auto id = [](const fs::path& p) -> std::optional<std::pair<DWORD, ULONGLONG>> {
        // Access 0 with every sharing mode opens without disturbing other handles, and backup
        // semantics are needed to open a folder.
        HANDLE h = CreateFileW(p.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (h == INVALID_HANDLE_VALUE) return std::nullopt;
        BY_HANDLE_FILE_INFORMATION info{};
        const BOOL ok = GetFileInformationByHandle(h, &info);
        // The handle is closed before ok is checked, so a failed query does not leak it.
        CloseHandle(h);
        if (!ok) return std::nullopt;
        // The index comes in high and low 32-bit halves, joined here into one 64-bit value.
        return std::pair{info.dwVolumeSerialNumber, (ULONGLONG{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
    };
    const auto ia = id(a);
    // ia is tested first so that two paths which both fail to open are not counted as the same
    // file.
    return ia && ia == id(b);
}

bool extended(const fs::path& p) { return p.native().starts_with(L"\\\\?\\"); }

TEST(WindowsSaveRoot, UnsetUsesTheDownloadsKnownFolder) {
    ScopedEnv unset(SAVE_ROOT_ENV, nullptr);
    const fs::path downloads = os::known_folder(os::KnownFolder::Downloads).value();
    EXPECT_EQ(resolve_save_root().native(), (downloads / "DEdu").native());

    // The real Downloads folder is used, so DEdu is removed afterwards only if this test created
    // it.
    const bool existed = fs::exists(downloads / "DEdu");
    auto root = ensure_save_root();
    ASSERT_TRUE(root) << root.error().message;
    // The root comes back in extended form, so it is compared with the Downloads path by file
    // identity, not by text.
    EXPECT_TRUE(extended(root->path())) << os::path_to_text(root->path());
    EXPECT_TRUE(same_file(root->path(), downloads / "DEdu"));
    if (!existed) fs::remove(downloads / "DEdu");
}

// Ends are trimmed and trailing separators removed. A drive root therefore becomes a bare drive
// letter, and UNC and extended prefixes keep their leading backslashes.
TEST(WindowsSaveRoot, VariableValues) {
    const struct {
        const char* name;
        const char* value;
        const wchar_t* want;
    } cases[] = {
        {"drive root", " D:\\ ", L"D:"},
        {"drive root with slashes", "D://", L"D:"},
        {"folder on a drive", "D:\\Pics\\", L"D:\\Pics"},
        {"UNC share", "\\\\server\\share\\dedu\\\\", L"\\\\server\\share\\dedu"},
        {"extended form", "\\\\?\\C:\\dedu\\", L"\\\\?\\C:\\dedu"},
        {"CJK", "C:\\图片\\", L"C:\\图片"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv env(SAVE_ROOT_ENV, c.value);
        EXPECT_EQ(resolve_save_root().native(), c.want);
    }
}

TEST(WindowsSaveRoot, DriveRootNamesTheCurrentFolderOfTheDrive) {
    TempDir tmp;
    // A bare drive letter names that drive's current folder, so after this change of folder the
    // root canonicalises to the temporary folder.
    ScopedCwd cwd(tmp.path());
    const std::string drive = os::path_to_text(tmp.path()).substr(0, 2);  // "C:"
    ScopedEnv env(SAVE_ROOT_ENV, (drive + "\\").c_str());
    EXPECT_EQ(os::path_to_text(resolve_save_root()), drive);
    auto root = ensure_save_root();
    ASSERT_TRUE(root) << root.error().message;
    EXPECT_EQ(root->path().native(), canonical_path(tmp.path()).native());
}

// Folders are compared by component without regard to letter case, and results are reported in the
// letters stored for the canonical root.
TEST(WindowsSaveRoot, CanonicalRootsComparedByComponents) {
    TempDir tmp;
    fs::create_directories(tmp / "root" / "a");
    fs::create_directories(tmp / "rootb");
    const fs::path root = canonical_path(tmp / "root");
    ASSERT_TRUE(extended(root));
    auto dir = os::OpenDir::open(tmp / "root").value();
    EXPECT_EQ(dir.path().native(), root.native());
    EXPECT_EQ(ensure_under_root(root, dir, "a")->native(), root.native() + L"\\a");
    // A folder opened in other letters is the same folder, reported as stored.
    auto upper = os::OpenDir::open(tmp / "ROOT" / "A").value();
    // Opened through "ROOT" and "A", yet reported with the stored lowercase letters.
    EXPECT_EQ(ensure_under_root(root, upper)->native(), root.native() + L"\\a");
    // "A" finds the existing folder a instead of being made as a second folder.
    auto made = open_folder_under_root(dir, L"A");
    ASSERT_TRUE(made) << made.error().message;
    EXPECT_EQ(made->path().native(), root.native() + L"\\a");
    auto sibling = ensure_under_root(root, os::OpenDir::open(tmp / "rootb").value());
    ASSERT_FALSE(sibling);
    // A sibling whose name starts with the root's text is still denied in the extended form.
    EXPECT_EQ(sibling.error().kind, ApiErrorKind::PathDenied);
}

}  // namespace
}  // namespace dedu::paths

/*
 * Checks the settings store through its public calls. SettingsStores gives out one store per file
 * name inside its folder. A FileSettingsStore reads its file when built, set changes the values in
 * memory, and save writes the whole object as compact JSON. Content that is not a JSON object, or
 * a file that is not a regular file within MAX_SETTINGS_FILE_BYTES, makes the store start empty
 * instead of failing. The tests also cover a failed save, names that would leave the folder, and
 * file_url_to_path, which turns only local file URLs into paths.
 */
#include "desktop/settings_store.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "os/os.hpp"
#include "support/temp_dir.hpp"
#ifndef _WIN32
#include <sys/stat.h>

#include "support/unwritable_dir.hpp"
#endif

namespace dedu {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

TEST(SettingsStore, SavedValuesSurviveAReopenAndLeaveNoTemporaryFile) {
    TempDir dir;
    {
        // Nothing in the test creates app/, so the store has to make that folder by the time it
        // saves.
        SettingsStores stores(dir.path() / "app");
        // open yields a result that holds a handle: (*s)-> reaches the store itself, and s->
        // reaches the handle's get(), which the identity check below compares.
        auto s = stores.open("settings.json");
        ASSERT_TRUE(s);
        (*s)->set("last_download_dir", "/home/u/图片");
        ASSERT_TRUE((*s)->save());
        auto again = stores.open("settings.json");
        EXPECT_EQ(again->get(), s->get());  // one store per file name
    }
    EXPECT_EQ(read_file(dir / "app/settings.json"), R"({"last_download_dir":"/home/u/图片"})");
    std::size_t files = 0;
    // Counting every entry shows that whatever temporary file the save used is gone.
    for (auto& e : std::filesystem::directory_iterator(dir / "app")) (void)e, ++files;
    EXPECT_EQ(files, 1u);

    // The first SettingsStores went out of scope, so this fresh one must read the value back from
    // disk.
    SettingsStores reopened(dir.path() / "app");
    auto s = reopened.open("settings.json");
    EXPECT_EQ((*s)->get("last_download_dir"), Json("/home/u/图片"));
    // An absent key gives nullopt, not a null Json value.
    EXPECT_EQ((*s)->get("missing"), std::nullopt);
}

TEST(SettingsStore, UnreadableOrForeignContentStartsEmpty) {
    // Malformed JSON, an array, a bare string and an empty file are each not a JSON object, so
    // each must load as an empty store.
    for (const char* content : {"{not json", "[1,2]", "\"text\"", ""}) {
        TempDir dir;
        write_file(dir / "settings.json", content);
        FileSettingsStore s(dir / "settings.json");
        EXPECT_EQ(s.get("last_download_dir"), std::nullopt) << content;
        s.set("k", 1);
        ASSERT_TRUE(s.save());
        // The old content is replaced as a whole, not merged, so only k remains.
        EXPECT_EQ(read_file(dir / "settings.json"), R"({"k":1})");
    }
}

// Only a regular file of at most 1 MiB is read: anything else starts the
// store empty at once, and a save puts a file in its place.
TEST(SettingsStore, OnlyARegularFileWithinTheBoundIsRead) {
    // The start of a JSON object whose pad string is filled out to the wanted size.
    const std::string value = R"({"last_download_dir":"/p","pad":")";
    // sized(n) is the prefix, then n minus the prefix minus 2 'x' bytes, then the two closing
    // bytes "}, which makes exactly n bytes. sized(MAX_SETTINGS_FILE_BYTES + 1) is therefore one
    // byte over the bound.
    auto sized = [&](std::size_t n) { return value + std::string(n - value.size() - 2, 'x') + "\"}"; };
    struct Row {
        const char* name;
        std::function<void(const std::filesystem::path&)> make;
        bool read;
    } rows[] = {
        {"1 MiB", [&](const auto& p) { write_file(p, sized(MAX_SETTINGS_FILE_BYTES)); }, true},
        {"a byte more", [&](const auto& p) { write_file(p, sized(MAX_SETTINGS_FILE_BYTES + 1)); }, false},
        {"a folder", [](const auto& p) { std::filesystem::create_directory(p); }, false},
#ifndef _WIN32
        {"a FIFO", [](const auto& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, false},
#endif
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        row.make(dir / "settings.json");
        FileSettingsStore s(dir / "settings.json");
        EXPECT_EQ(s.get("last_download_dir"), row.read ? std::optional<Json>("/p") : std::nullopt);
        // For the folder row only the load is checked. The save part runs where a file or a FIFO
        // stands at the name.
        if (std::filesystem::is_directory(dir / "settings.json")) continue;
        s.set("k", 1);
        ASSERT_TRUE(s.save());
        // The result is parsed instead of compared as text. The 1 MiB row was loaded, so its save
        // also keeps last_download_dir and pad, while the other rows hold only k.
        EXPECT_EQ(Json::parse(read_file(dir / "settings.json"))["k"], Json(1));
    }
}

#ifndef _WIN32  // Windows has no read-only folders to make the save fail
TEST(SettingsStore, FailedSaveKeepsThePreviousFile) {
    TempDir dir;
    // sub does not exist yet, so the first save must create it.
    FileSettingsStore s(dir / "sub" / "settings.json");
    s.set("k", "old");
    ASSERT_TRUE(s.save());
    s.set("k", "new");
    testing::UnwritableDir locked(dir / "sub");
    // The test skips when UnwritableDir reports error_code() 0, which the skip message ties to a
    // folder that stays writable.
    if (locked.error_code() == 0) GTEST_SKIP() << "this file system cannot make a folder unwritable for root";
    // With sub locked the save reports failure, and the previous content must still be readable in
    // full.
    EXPECT_FALSE(s.save());
    EXPECT_EQ(read_file(dir / "sub/settings.json"), R"({"k":"old"})");
}
#endif

TEST(SettingsStore, StoreNamesStayInsideTheFolder) {
    TempDir dir;
    SettingsStores stores(dir.path());
    // Empty names, parent escapes, absolute paths and any subfolder are refused, so a name can
    // only pick a file directly in the folder.
    for (const char* bad : {"", "../x.json", "/etc/x.json", "a/b.json"}) EXPECT_FALSE(stores.open(bad)) << bad;
}

TEST(FileUrl, ConvertsLocalFileUrlsOnly) {
    // Each case pairs a URL with the expected path text, or with none for a refusal. Only no host
    // or localhost is accepted. Percent escapes decode to UTF-8, a query and fragment are dropped,
    // and on Windows a bare drive becomes its root while a drive-relative or rootless path is
    // refused.
    struct Case {
        std::string url;
        std::optional<std::string> path;
    } cases[] = {
#ifdef _WIN32
        {"file:///C:/Users/u/pics", "C:\\Users\\u\\pics"},
        {"file://localhost/d:/a%20b/%E5%9B%BE", "d:\\a b\\图"},
        {"file:///C:", "C:\\"},
        {"file:///C:x", std::nullopt},
        {"file:///home/u", std::nullopt},
#else
        {"file:///home/u/pics", "/home/u/pics"},
        {"file://localhost/home/u", "/home/u"},
        {"FILE:///a%20b/%E5%9B%BE", "/a b/图"},
        {"file:///a?query#frag", "/a"},
#endif
        {"file://server/share", std::nullopt},
        {"https://example.com/a", std::nullopt},
        {"file:", std::nullopt},
        {"file:///a%00b", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto r = file_url_to_path(c.url);
        if (c.path) {
            ASSERT_TRUE(r) << c.url;
            // The comparison goes through path_to_text, so one expectation string fits both narrow
            // and wide native paths.
            EXPECT_EQ(os::path_to_text(*r), *c.path);
        } else {
            ASSERT_FALSE(r) << c.url;
            // Every refusal carries this same message.
            EXPECT_EQ(r.error(), "URL is not a valid path");
        }
    }
}

}  // namespace
}  // namespace dedu

/*
 * Runs check_for_updates, install_update and the silent check against releases that the UpdateTest
 * fixture publishes on its local HTTPS server. It also checks the updater settings built from
 * configuration. Each case passes an UpdaterFactory; failing_factory returns an error instead of
 * an updater. The fixture records served request lines, exit codes and downloads. The tests use
 * these records to show that only a correctly signed newer release is fetched and installed, and
 * that the silent check never installs.
 */
#include "shell/updates.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <future>

#include "config/identity.hpp"
#include "support/updates/update_fixture.hpp"

namespace dedu::shell {
namespace {

using testing::UpdateTest;
using namespace std::chrono_literals;

// Every operation must pass this creation error through unchanged, as the expected texts in each
// test show.
UpdaterFactory failing_factory() {
    return [] { return Result<std::unique_ptr<Updater>, std::string>(unexpected(std::string("更新配置无效: x"))); };
}

// Turns a result into one comparable string: "ok " plus compact JSON, or "error " plus the
// message.
std::string text_of(const Result<Json, std::string>& r) { return r ? "ok " + to_json_text(*r) : "error " + r.error(); }

class UpdatesTest : public UpdateTest {
protected:
    // The silent check's output.
    std::string silent(UpdaterFactory f) {
        // tmpfile gives a real FILE* for the check to write to; the position after the run is the
        // byte count, read back after rewinding.
        std::FILE* out = std::tmpfile();
        // 10ms keeps the wait before the check short; the last test shows the check waits that
        // long before making an updater.
        run(silent_update_check(std::move(f), 10ms, out));
        std::string text(static_cast<std::size_t>(std::ftell(out)), '\0');
        std::rewind(out);
        // Shrinks the text to the number of bytes fread actually returned.
        text.resize(std::fread(text.data(), 1, text.size(), out));
        std::fclose(out);
        return text;
    }
};

TEST_F(UpdatesTest, CheckForUpdatesAnswersUpdateInfo) {
    const auto with_notes = publish("notes", "1.2.0", "修复 \"下载\" 问题\n");
    // 1.10.0 must count as newer than 1.1.0, so versions compare part by part as numbers, not as
    // text.
    const auto without_notes = publish("plain", "1.10.0");
    // 1.0.9 is older than the current 1.1.0, so available is false and version and notes are null.
    const auto older = publish("older", "1.0.9");
    struct Case {
        const char* name;
        UpdaterFactory factory;
        std::string want;
    };
    const Case cases[] = {
        {"no newer release", factory(older.manifest_url),
         R"(ok {"available":false,"current_version":"1.1.0","version":null,"notes":null})"},
        {"release with notes", factory(with_notes.manifest_url),
         R"(ok {"available":true,"current_version":"1.1.0","version":"1.2.0","notes":"修复 \"下载\" 问题\n"})"},
        {"release without notes", factory(without_notes.manifest_url),
         R"(ok {"available":true,"current_version":"1.1.0","version":"1.10.0","notes":null})"},
        {"check fails", factory(server.https_url("/none/latest.json")), "error 获取更新清单失败: 404 Not Found"},
        {"updater cannot be created", failing_factory(), "error 更新配置无效: x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(text_of(run(check_for_updates(c.factory))), c.want);
    }
    // No request path contains /package: checking only fetches the manifest, never the package.
    for (const auto& line : server.requests()) EXPECT_EQ(line.find("/package"), std::string::npos) << line;
}

TEST_F(UpdatesTest, InstallUpdateInstallsOnlyAVerifiedNewerRelease) {
    // 1.1.0 equals the current version, so it is not newer; foreign is signed with other_key
    // instead of the configured key.
    const auto older = publish("older", "1.1.0");
    const auto foreign = publish("foreign", "1.2.0", std::nullopt, {}, &other_key);
    struct Case {
        const char* name;
        UpdaterFactory factory;
        std::string want;
    };
    const Case cases[] = {
        {"no newer release", factory(older.manifest_url), "error 当前已是最新版本"},
        {"check fails", factory(server.https_url("/status/500")), "error 获取更新清单失败: 500 Internal Server Error"},
        {"updater cannot be created", failing_factory(), "error 更新配置无效: x"},
        {"signed by another key", factory(foreign.manifest_url),
         "error 更新包签名校验失败: 签名不是由配置的公钥签发的"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(text_of(run(install_update(c.factory))), c.want);
        // In every failing case, no exit was requested and nothing was downloaded.
        EXPECT_TRUE(exit_codes().empty());
        EXPECT_TRUE(downloads().empty());
    }
    // With no marker file, no installer ran.
    EXPECT_FALSE(std::filesystem::exists(marker()));

    const auto good = publish("good", "1.2.0");
    // A newer, correctly signed release resolves to JSON null and requests exit with code 0. The
    // installer then writes the marker, whose content ends with the --passive argument.
    EXPECT_EQ(text_of(run(install_update(factory(good.manifest_url)))), "ok null");
    EXPECT_EQ(exit_codes(), std::vector<int>{0});
    const auto ran = wait_for_marker();
    ASSERT_TRUE(ran);
    EXPECT_TRUE(ran->ends_with("\n--passive\n")) << *ran;
}

// A newer release produces one announcement line, a failure produces one line with its reason, and
// no newer release produces no output.
TEST_F(UpdatesTest, SilentCheckWritesAtMostOneLine) {
    const auto newer = publish("newer", "1.2.0", "notes");
    const auto same = publish("same", "1.1.0");
    struct Case {
        const char* name;
        UpdaterFactory factory;
        std::string want;
    };
    const Case cases[] = {
        {"release offered", factory(newer.manifest_url),
         "[qvzu] 发现新版本 1.2.0（当前 1.1.0）——endpoint 上线后接静默安装\n"},
        {"no newer release", factory(same.manifest_url), ""},
        {"check fails", factory(server.https_url("/none/latest.json")),
         "[qvzu] 静默更新检查未完成: 获取更新清单失败: 404 Not Found\n"},
        {"updater cannot be created", failing_factory(), "[qvzu] 静默更新检查未完成: 更新配置无效: x\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(silent(c.factory), c.want);
    }
    // It never installs.
    for (const auto& line : server.requests()) EXPECT_EQ(line.find("/package"), std::string::npos) << line;
    EXPECT_TRUE(exit_codes().empty());
    EXPECT_TRUE(downloads().empty());
}

// XDG_DATA_HOME points at a temporary folder, so the expected download folder is that folder, then
// the app's id folder, then updates.
TEST(UpdaterSettings, ComeFromTheConfigurationAndMakeAnUpdater) {
    testing::TempDir data;
    testing::ScopedEnv xdg("XDG_DATA_HOME", data.path().c_str());
    UpdaterConfig config;
    config.active = true;
    config.endpoints = {std::string(UPDATE_ENDPOINT)};
    config.pubkey = std::string(UPDATE_PUBKEY);
    config.windows_install_mode = "passive";
    int exited = -1;
    // The exit callback is stored in the settings; calling s.exit(3) shows it is passed through
    // with its code.
    UpdaterSettings s = updater_settings(config, [&](int code) { exited = code; });
    EXPECT_EQ(s.endpoint, UPDATE_ENDPOINT);
    EXPECT_EQ(s.public_key, UPDATE_PUBKEY);
    EXPECT_EQ(s.install_mode, InstallMode::Passive);
    EXPECT_EQ(s.current_version, APP_VERSION);
    EXPECT_EQ(s.download_dir, data.path() / "com.vexo.ve-reraraded" / "updates");
    // ca_file stays empty unless the configuration sets one.
    EXPECT_FALSE(s.ca_file);
    s.exit(3);
    EXPECT_EQ(exited, 3);
    Runtime rt{1};
    const auto u = Updater::create(std::move(s), rt);
    EXPECT_TRUE(u) << u.error();

    config.ca_file = (data.path() / "ca.pem").string();
    EXPECT_EQ(updater_settings(config, [](int) {}).ca_file, data.path() / "ca.pem");

    // With no endpoints, settings still build, but Updater::create rejects the empty endpoint as
    // not an https address.
    config.endpoints.clear();
    const auto none = Updater::create(updater_settings(config, [](int) {}), rt);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "更新配置无效: 更新地址不是 https 地址: ");
}

// On a one-thread runtime, a check delayed by an hour must not block. Another coroutine completes
// on the same worker, and the factory is never called, not even after shutdown ends the wait.
TEST_F(UpdatesTest, SilentCheckWaitsWithoutHoldingAThread) {
    Runtime one{1};
    std::atomic<int> made{0};
    const UpdaterFactory counting = [&made] {
        ++made;
        return Result<std::unique_ptr<Updater>, std::string>(unexpected(std::string("x")));
    };
    one.spawn(silent_update_check(counting, 1h, stdout));
    // The only worker still runs other tasks while the check waits.
    auto other = []() -> asio::awaitable<int> { co_return 7; };
    EXPECT_EQ(asio::co_spawn(one.io(), other(), asio::use_future).get(), 7);
    EXPECT_EQ(made.load(), 0);
    one.shutdown();
    EXPECT_EQ(made.load(), 0);
}

}  // namespace
}  // namespace dedu::shell

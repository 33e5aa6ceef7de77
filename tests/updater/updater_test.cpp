/*
 * Drives Updater end to end against a local test server from the UpdateTest fixture: publish puts
 * a signed package and manifest on the server, settings builds UpdaterSettings aimed at it, and
 * each test runs check or download_and_install through run. Checks must offer only a strictly
 * newer version and turn each failure into a single display text. Installs must download into a
 * private folder, verify the minisign signature and only then start the installer and call exit.
 * The fixture's exit codes, marker file and download list show whether anything started, so
 * failing cases assert all three stayed untouched.
 */
#include "updater/updater.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "core/base64.hpp"
#include "support/updates/update_fixture.hpp"
#include "updater/manifest.hpp"

namespace dedu {
namespace {

namespace fs = std::filesystem;
using testing::base64_encode;
using testing::RefusingPort;
using testing::UpdateTest;

// Manifest entries are keyed by updater::CURRENT_PLATFORM, so cases build an entry for this
// platform or, to miss it, for a different one.
const std::string PLATFORM(updater::CURRENT_PLATFORM);

class UpdaterTest : public UpdateTest {
protected:
    // A failed create is recorded as a test failure and returned as nullptr, so callers can stop
    // early.
    std::unique_ptr<Updater> make(UpdaterSettings s) {
        auto u = Updater::create(std::move(s), rt);
        EXPECT_TRUE(u) << (u ? "" : u.error());
        return u ? std::move(*u) : nullptr;
    }

    // Builds a fresh Updater for every call, so no state carries over from one check to the next.
    Result<std::optional<Release>, std::string> check(UpdaterSettings s) {
        auto u = make(std::move(s));
        if (!u) return unexpected(std::string("<not created>"));
        return run(u->check());
    }

    Status<std::string> install(const Release& r, UpdaterSettings s) {
        auto u = make(std::move(s));
        if (!u) return unexpected(std::string("<not created>"));
        // Passes empty progress and completion callbacks; only the outcome is checked.
        return run(u->download_and_install(r, {}, {}));
    }

    // A Release for version 1.2.0, no notes and running version 1.1.0, built without check so
    // install cases can tamper with its fields.
    static Release release_of(const Published& p) {
        return {"1.2.0", std::nullopt, "1.1.0", p.package_url, p.signature};
    }

    // Nothing ran, nothing stayed behind.
    void expect_nothing_started() {
        EXPECT_TRUE(exit_codes().empty());
        EXPECT_FALSE(fs::exists(marker()));
        EXPECT_TRUE(downloads().empty());
    }
};

// Offered against running versions follows semver precedence: a pre-release of a newer version is
// offered, a pre-release or build-metadata variant of the running version is not, and a release is
// offered over its own pre-release.
TEST_F(UpdaterTest, OffersOnlyANewerRelease) {
    struct Case {
        const char* name;
        std::string offered;
        std::string running;
        std::optional<std::string> notes;
        bool available;
    };
    const Case cases[] = {
        {"newer minor", "1.2.0", "1.1.0", "修复若干问题", true},
        {"same version", "1.1.0", "1.1.0", std::nullopt, false},
        {"older patch", "1.0.9", "1.1.0", std::nullopt, false},
        {"numbers compare as numbers", "1.10.0", "1.9.0", std::nullopt, true},
        {"pre-release of a newer version", "1.2.0-beta.1", "1.1.0", std::nullopt, true},
        {"pre-release of the running version", "1.1.0-rc.1", "1.1.0", std::nullopt, false},
        {"build metadata only", "1.1.0+20250601", "1.1.0", std::nullopt, false},
        {"release of a running pre-release", "1.1.0", "1.1.0-rc.2", "", true},
    };
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case publishes under its own prefix r0, r1 and so on, so the manifests of earlier
        // cases stay unchanged on the server.
        const auto p = publish("r" + std::to_string(i++), c.offered, c.notes);
        auto s = settings(p.manifest_url);
        s.current_version = c.running;
        const auto r = check(std::move(s));
        ASSERT_TRUE(r) << r.error();
        ASSERT_EQ(r->has_value(), c.available);
        if (!c.available) continue;
        const Release& rel = **r;
        EXPECT_EQ(rel.version, c.offered);
        EXPECT_EQ(rel.current_version, c.running);
        // Notes pass through as given: absent stays nullopt, and an empty string stays an empty
        // string.
        EXPECT_EQ(rel.notes, c.notes);
        EXPECT_EQ(rel.package_url, p.package_url);
        EXPECT_EQ(rel.signature, p.signature);
    }
    // Checking never fetches a package, even when a release is offered.
    EXPECT_TRUE(downloads().empty());
}

TEST_F(UpdaterTest, FollowsRedirectsWithinHttps) {
    const auto p = publish("moved", "1.2.0");
    // The /to-https/ prefix answers with a redirect to an https address; check must follow it and
    // still find the release.
    const auto r = check(settings(server.https_url("/to-https/moved/latest.json")));
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->has_value());
}

TEST_F(UpdaterTest, CheckFailuresAreDisplayTexts) {
    const auto good = publish("good", "1.2.0");
    const std::string sig = good.signature;
    // Stores a body under its own prefix and returns its https address, so each malformed manifest
    // gets a separate endpoint.
    const auto put = [&](const std::string& name, const std::string& body) {
        server.put("/" + name + "/latest.json", body);
        return server.https_url("/" + name + "/latest.json");
    };
    RefusingPort refusing;
    struct Case {
        const char* name;
        std::string endpoint;
        std::string want;  // the whole text, or its beginning when prefix
        bool prefix = false;
        bool other_ca = false;
        std::uint64_t manifest_cap = 1 << 20;
    };
    // The signature's base64 cut before its first '=', if any; with a leading '*' it is no longer
    // base64 text.
    const std::string unpadded = sig.substr(0, sig.find('='));
    // Manifest errors keep the reader's position text after a fixed prefix, and transport errors
    // carry the HTTP status line or libcurl's message; texts holding variable details are compared
    // only by their start.
    const Case cases[] = {
        {"malformed manifest", put("m1", R"({"version":"1.2.0","platforms":)"),
         "更新清单格式错误: EOF while parsing a value at line 1 column 31"},
        {"not JSON", put("m2", "<html>hello</html>"), "更新清单格式错误: expected value at line 1 column 1"},
        {"version not semantic", put("m3", R"({"version":"latest","platforms":{}})"),
         "更新清单格式错误: 版本号不是语义化版本: latest"},
        {"no package of this platform",
         put("m4", UpdateTest::manifest_json("1.2.0", std::nullopt,
                                             PLATFORM == "linux-x86_64" ? "windows-x86_64" : "linux-x86_64",
                                             good.package_url, sig)),
         "更新清单中没有本平台（" + PLATFORM + "）的安装包"},
        {"package over http",
         put("m5", UpdateTest::manifest_json("1.2.0", std::nullopt, PLATFORM, server.http_url("/good/package"), sig)),
         "更新清单格式错误: 安装包地址不是 https 地址: " + server.http_url("/good/package")},
        {"malformed signature",
         put("m6",
             UpdateTest::manifest_json("1.2.0", std::nullopt, PLATFORM, good.package_url, base64_encode("RWQ..."))),
         "更新清单格式错误: 安装包签名无效: 不是 minisign 签名文件"},
        {"signature not base64",
         put("m7", UpdateTest::manifest_json("1.2.0", std::nullopt, PLATFORM, good.package_url, "*" + unpadded)),
         "更新清单格式错误: 安装包签名无效: 不是 base64 文本"},
        {"404", server.https_url("/missing/latest.json"), "获取更新清单失败: 404 Not Found"},
        {"500", server.https_url("/status/500"), "获取更新清单失败: 500 Internal Server Error"},
        {"redirect to http", server.https_url("/to-http/good/latest.json"),
         "获取更新清单失败: Protocol \"http\" not supported", true},
        {"connection refused", "https://127.0.0.1:" + std::to_string(refusing.port()) + "/latest.json",
         "获取更新清单失败: Failed to connect to 127.0.0.1 port " + std::to_string(refusing.port()), true},
        {"untrusted certificate", good.manifest_url, "获取更新清单失败: SSL certificate problem: ", true, true},
        {"manifest over the cap", good.manifest_url, "更新清单过大（超过 100 字节）", false, false, 100},
        {"name under .invalid", "https://updates.dedu.invalid/latest.json",
         "获取更新清单失败: Could not resolve host: updates.dedu.invalid (a name under .invalid never resolves, RFC "
         "6761; it was not looked up)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = settings(c.endpoint);
        // Makes the updater trust a different CA file from the one behind the server's
        // certificate, so the TLS check fails.
        if (c.other_ca) s.ca_file = server.other_ca_file();
        // Every case sets the cap; 1 << 20 (1048576 bytes) is far above these manifests, and only
        // the over-the-cap case lowers it to 100.
        s.limits.manifest_max_bytes = c.manifest_cap;
        const auto r = check(std::move(s));
        ASSERT_FALSE(r);
        if (c.prefix)
            EXPECT_TRUE(r.error().starts_with(c.want)) << r.error();
        else
            EXPECT_EQ(r.error(), c.want);
    }
    // Nothing was downloaded: only manifests were asked for.
    for (const auto& line : server.requests()) EXPECT_EQ(line.find("/package"), std::string::npos) << line;
    expect_nothing_started();
}

// Each case breaks one field of otherwise valid settings; create must refuse it with a text naming
// that field, and the empty request log at the end shows no request was made.
TEST_F(UpdaterTest, RefusesUnusableSettings) {
    const std::string endpoint = server.https_url("/latest.json");
    struct Case {
        const char* name;
        std::function<void(UpdaterSettings&)> change;
        std::string want;
    };
    // The fixture's release.pub; the key-line case cuts its 56-character base64 line out of it.
    const std::string pub = testing::read_file(dir / "release.pub");
    const Case cases[] = {
        {"http endpoint", [&](auto& s) { s.endpoint = server.http_url("/latest.json"); },
         "更新配置无效: 更新地址不是 https 地址: " + server.http_url("/latest.json")},
        {"endpoint without scheme", [](auto& s) { s.endpoint = "updates.example.com/latest.json"; },
         "更新配置无效: 更新地址不是 https 地址: updates.example.com/latest.json"},
        {"key not base64", [](auto& s) { s.public_key = "untrusted comment: minisign public key"; },
         "更新配置无效: 公钥无效: 不是 base64 文本"},
        {"key line instead of the key file", [&](auto& s) { s.public_key = pub.substr(pub.find('\n') + 1, 56); },
         "更新配置无效: 公钥无效: 不是 minisign 公钥文件"},
        {"running version not semantic", [](auto& s) { s.current_version = "1.1"; },
         "更新配置无效: 当前版本号不是语义化版本: 1.1"},
        {"relative download folder", [](auto& s) { s.download_dir = "updates"; },
         "更新配置无效: 下载文件夹不是绝对路径: updates"},
        {"no exit", [](auto& s) { s.exit = nullptr; }, "更新配置无效: 没有结束程序的方法"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = settings(endpoint);
        c.change(s);
        const auto u = Updater::create(std::move(s), rt);
        ASSERT_FALSE(u);
        EXPECT_EQ(u.error(), c.want);
    }
    EXPECT_TRUE(server.requests().empty());
}

// Runs the whole path twice, with a prehashed and then a legacy signature, in the same fixture, so
// some state builds up between the two passes.
TEST_F(UpdaterTest, InstallsAVerifiedPackageFromItsOwnFolder) {
    for (const bool legacy : {false, true}) {
        SCOPED_TRACE(legacy ? "legacy signature" : "prehashed signature");
        // Removes the marker left by the previous pass, so wait_for_marker sees only this pass's
        // installer.
        fs::remove(marker());
        const auto p = publish(legacy ? "legacy" : "prehashed", "1.2.0", "notes", {}, nullptr, legacy);
        auto u = make(settings(p.manifest_url));
        ASSERT_TRUE(u);
        // The install uses the Release that check produced, the same path from manifest to
        // installer that a real client takes.
        auto checked = run(u->check());
        ASSERT_TRUE(checked && *checked);
        std::uint64_t received = 0;
        std::vector<std::optional<std::uint64_t>> totals;
        int done = 0;
        // Progress reports each chunk size with an optional total, and completion is counted; both
        // are checked after the install returns.
        const auto r = run(u->download_and_install(
            **checked,
            [&](std::size_t n, std::optional<std::uint64_t> total) {
                received += n;
                totals.push_back(total);
            },
            [&] { ++done; }));
        ASSERT_TRUE(r) << r.error();
        // Exit calls are recorded without clearing between passes, so the second pass expects two
        // zero codes.
        EXPECT_EQ(exit_codes(), std::vector<int>(legacy ? 2 : 1, 0));

        // The marker holds the path the installer ran from and its arguments; it must have run
        // from the download folder with the single argument --passive.
        const auto ran = wait_for_marker();
        ASSERT_TRUE(ran) << "the installer did not run";
        const std::string path = ran->substr(0, ran->find('\n'));
        EXPECT_EQ(*ran, path + "\n--passive\n");
        EXPECT_EQ(fs::path(path).parent_path(), download_dir());
        // The file that ran is byte for byte the published package.
        EXPECT_EQ(testing::read_file(path), testing::read_file(p.package));

        // The chunk sizes add up to the package size, so every byte went through the progress
        // callback, and the first call already reports that size as the total.
        const std::uint64_t size = fs::file_size(p.package);
        EXPECT_EQ(received, size);
        ASSERT_FALSE(totals.empty());
        EXPECT_EQ(totals.front(), size);
        EXPECT_EQ(done, 1);
        struct stat folder {
        }, file{};
        ASSERT_EQ(::stat(download_dir().c_str(), &folder), 0);
        ASSERT_EQ(::stat(path.c_str(), &file), 0);
        // Both the download folder and the saved installer must be limited to the owner, mode
        // 0700.
        EXPECT_EQ(folder.st_mode & 07777, 0700u);
        EXPECT_EQ(file.st_mode & 07777, 0700u);
    }
}

// Each case gives install a Release that check never vetted, so the signature, size and download
// checks inside download_and_install are exercised directly; none may run an installer or leave a
// download behind.
TEST_F(UpdaterTest, RefusesPackagesThatDoNotVerify) {
    const auto good = publish("good", "1.2.0");
    struct Case {
        const char* name;
        std::function<Release()> release;
        std::string want;
        std::uint64_t package_cap = 512ull << 20;
    };
    // Publishes a package under its own name, optionally with given content, another signer or a
    // legacy signature, and returns its Release.
    const auto variant = [&](const std::string& name, const std::string& content, const testing::MinisignKey* signer,
                             bool legacy = false) {
        return release_of(publish(name, "1.2.0", {}, content, signer, legacy));
    };
    // Publishes a correctly signed package, then serves the installer script with bit 0x20 of its
    // second-to-last byte flipped, so the signature no longer matches the downloaded bytes.
    const auto changed_byte = [&](const std::string& name, bool legacy) {
        Release r = variant(name, {}, nullptr, legacy);
        std::string body = installer_script();
        body[body.size() - 2] ^= 0x20;
        server.put("/" + name + "/package", body);
        return r;
    };
    // Inserts 'x' right after "\ntrusted comment: " (18 characters), so the comment text changes
    // while the file still parses.
    const auto edited_comment = [&] {
        Release r = release_of(good);
        std::string text = *base64::decode(r.signature);
        const auto at = text.find("\ntrusted comment: ") + 18;
        text.insert(at, "x");
        r.signature = base64_encode(text);
        return r;
    };
    const Case cases[] = {
        {"one byte changed", [&] { return changed_byte("changed", false); }, "更新包签名校验失败: 签名与文件内容不符"},
        {"one byte changed, legacy signature", [&] { return changed_byte("changed-legacy", true); },
         "更新包签名校验失败: 签名与文件内容不符"},
        {"signed by another key", [&] { return variant("other", {}, &other_key); },
         "更新包签名校验失败: 签名不是由配置的公钥签发的"},
        {"trusted comment edited", edited_comment, "更新包签名校验失败: 可信注释的签名无效"},
        {"malformed signature",
         [&] {
             Release r = release_of(good);
             r.signature = base64_encode("untrusted comment: x\n");
             return r;
         },
         "更新包签名格式无效: 不是 minisign 签名文件"},
        {"package over the cap", [&] { return release_of(good); }, "更新包过大（超过 20 字节）", 20},
        {"package missing",
         [&] {
             Release r = release_of(good);
             r.package_url = server.https_url("/gone/package");
             return r;
         },
         "下载更新失败: 404 Not Found"},
        {"package redirected to http",
         [&] {
             Release r = release_of(good);
             r.package_url = server.https_url("/to-http/good/package");
             return r;
         },
         "下载更新失败: Protocol \"http\" not supported or disabled in libcurl"},
        {"signed, but not a program",
         [&] {
             // A correctly signed 15-byte file that only begins like an executable: verification
             // passes, launching fails with the system's exec format error, and still nothing is
             // left in downloads.
             return variant("binary",
                            std::string("\x7f"
                                        "ELF-not-really",
                                        15),
                            nullptr);
         },
         "启动安装程序失败: Exec format error (os error 8)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = settings(good.manifest_url);
        // The cap defaults to 512 MiB (512ull << 20); only the over-the-cap case lowers it to 20
        // bytes.
        s.limits.package_max_bytes = c.package_cap;
        const auto r = install(c.release(), std::move(s));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.want);
        expect_nothing_started();
    }
}

// A valid manifest, then a package server that stops sending: the download
// ends at the low-speed bound, whether the head came or not.
TEST_F(UpdaterTest, AStalledPackageDownloadEndsWithTheDownloadText) {
    const auto good = publish("good", "1.2.0");
    struct Case {
        const char* name;
        testing::TestReply reply;
    } cases[] = {
        {"no answer", testing::TestReply{.never_answer = true}},
        {"stall in the body", testing::TestReply{.generated_bytes = 1u << 20, .stall_after = 4000}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // &c - cases is the case index, 0 or 1, so the cases use the separate paths stalled0 and
        // stalled1.
        const std::string name = "stalled" + std::to_string(&c - cases);
        // The package comes from the backend under /backend/ with the case's reply behaviour; the
        // manifest reuses the good package's signature, which verification never reaches.
        server.backend().set("/" + name + "/package", c.reply);
        server.put("/" + name + "/latest.json",
                   manifest_json("1.2.0", std::nullopt, PLATFORM, server.https_url("/backend/" + name + "/package"),
                                 good.signature));
        auto s = settings(server.https_url("/" + name + "/latest.json"));
        // With a one-second period the low-speed abort comes after about a second; the expected
        // text shows the bound as fewer than 1024 bytes per second over that period.
        s.limits.package_stall_period = std::chrono::seconds(1);
        auto u = make(std::move(s));
        ASSERT_TRUE(u);
        const auto checked = run(u->check());
        ASSERT_TRUE(checked && *checked) << (checked ? "no release" : checked.error());
        const auto r = run(u->download_and_install(**checked, {}, {}));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(),
                  "下载更新失败: Operation too slow. Less than 1024 bytes/sec transferred the last 1 seconds");
        expect_nothing_started();
    }
    // The backend saw exactly one request per case, so a stalled download is not retried.
    EXPECT_EQ(server.backend().requests().size(), 2u);
}

// The download folder must be a real directory owned by the current user: one that is only too
// open is tightened to 0700 and used, while a symbolic link, a plain file or another user's folder
// is refused.
TEST_F(UpdaterTest, DownloadFolderMustBePrivate) {
    const auto p = publish("pkg", "1.2.0");
    const fs::path elsewhere = dir / "elsewhere";
    fs::create_directories(elsewhere);
    struct Case {
        const char* name;
        std::function<void()> prepare;
        std::string error;  // empty: installs
        bool needs_root = false;
    };
    const std::string not_private = "保存更新包失败: " + download_dir().string() + " 不是当前用户专用的文件夹";
    const Case cases[] = {
        {"a folder open to others is closed first",
         [&] {
             fs::create_directories(download_dir());
             fs::permissions(download_dir(), fs::perms(0777));
         },
         ""},
        {"a symbolic link", [&] { fs::create_directory_symlink(elsewhere, download_dir()); }, not_private},
        {"a file", [&] { testing::write_file(download_dir(), "x"); }, not_private},
        {"another user's folder",
         [&] {
             fs::create_directories(download_dir());
             ASSERT_EQ(::chown(download_dir().c_str(), 65534, 65534), 0);
         },
         not_private, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Changing the owner needs root, so that case is skipped for other users.
        if (c.needs_root && ::geteuid() != 0) continue;
        // Each case recreates an empty data folder and removes the marker before preparing its own
        // folder state.
        fs::remove_all(dir / "data");
        fs::create_directories(dir / "data");
        fs::remove(marker());
        c.prepare();
        const auto r = install(release_of(p), settings(p.manifest_url));
        if (!c.error.empty()) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), c.error);
            // The link's target must stay empty: nothing was written through the symbolic link.
            EXPECT_TRUE(fs::is_empty(elsewhere));
            continue;
        }
        ASSERT_TRUE(r) << r.error();
        EXPECT_TRUE(wait_for_marker());
        // The folder left at 0777 is 0700 after the successful install.
        struct stat st {};
        ASSERT_EQ(::stat(download_dir().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700u);
    }
}

}  // namespace
}  // namespace dedu

// Faults around the server: a disk that fills up, the process killed in the
// middle of a batch, a broken settings file, download peers that misbehave.
//
// As root the program runs in a private mount and network namespace of its
// own (entered in main, before any thread exists), so the tests can mount
// small file systems and bind fixed ports without touching the machine, and
// without the capabilities that override file permissions; otherwise the
// disk tests are skipped.
#include <gtest/gtest.h>

#include <linux/capability.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <thread>

#include "core/http_client.hpp"
#include "os/os.hpp"
#include "server_process.hpp"
#include "support/api_fixture.hpp"
#include "support/fake_app_handle.hpp"
#include "support/minisign_tool.hpp"
#include "support/test_http_server.hpp"
#include "support/wait.hpp"

namespace dedu {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace testing;

// Why the namespace could not be entered; empty when it was.
std::string isolation_error = "not tried";

using testing::wait_until;

// Every entry under a folder: files with their content (or "<unreadable>"),
// folders as "<dir>".
std::map<std::string, std::string> tree(const fs::path& dir) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        const std::string rel = fs::relative(e.path(), dir).string();
        if (e.is_directory())
            out[rel] = "<dir>";
        else
            out[rel] = std::ifstream(e.path()).is_open() ? read_file(e.path()) : "<unreadable>";
    }
    return out;
}

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// ".dedu-tmp-" and eight letters or digits.
bool is_temporary_name(const std::string& name) {
    const std::string_view prefix = ".dedu-tmp-";
    return name.size() == prefix.size() + 8 && name.starts_with(prefix) &&
           std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

ProbeResponse post(std::uint16_t port, const std::string& target, const Json& body) {
    return http_request(port, {"POST", target, {{"Origin", kAllowedOrigin}}, to_json_text(body)});
}

Json items_of(const TestHttpServer& peer, const std::vector<std::pair<std::string, std::string>>& items) {
    Json list = Json::array();
    for (const auto& [path, name] : items) list.push_back(Json{{"url", peer.url(path)}, {"filename", name}});
    return list;
}

std::string start_batch(std::uint16_t port, const std::string& name, const Json& items) {
    const ProbeResponse r = post(port, "/api/downloads", Json{{"folder_name", name}, {"items", items}});
    EXPECT_EQ(r.status, 200) << r.body;
    return json_of(r)["data"]["task_id"];
}

// The last snapshot of a batch's event stream, read to its end.
Json final_snapshot(std::uint16_t port, const std::string& id) {
    HttpProbe p(port);
    p.send_raw("GET /api/downloads/" + id + "/events HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: " + kAllowedOrigin +
               "\r\n\r\n");
    p.read_head();
    std::string body;
    while (auto piece = p.read_body_some(60s)) body += *piece;
    const std::size_t at = body.rfind("data: ");
    if (at == std::string::npos) return Json();
    return Json::parse(body.substr(at + 6, body.find('\n', at) - at - 6));
}

Json failed_item(const std::string& name, const std::string& reason) {
    return Json{{"filename", name}, {"reason", reason}};
}

const std::string kNoSpace = "写文件失败: " + os::os_error(ENOSPC).message;
const std::string kNetwork = "网络错误（超时/连接失败）";

// ---------------------------------------------------------------- a disk that fills up

// A tmpfs of 4 MiB mounted on a temporary folder for the test.
class SmallDisk : public ::testing::Test {
protected:
    void SetUp() override {
        if (!isolation_error.empty())
            GTEST_SKIP() << "needs a private mount namespace (run as root): " << isolation_error;
        fs::create_directories(disk);
        if (::mount("dedu-test", disk.c_str(), "tmpfs", 0, "size=4m") != 0)
            GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
        mounted_ = true;
    }
    void TearDown() override {
        if (mounted_) ::umount2(disk.c_str(), MNT_DETACH);
    }

    // Writes a file that takes all the space left.
    void fill_up() {
        std::ofstream out(disk / "filler", std::ios::binary);
        const std::string block(64 * 1024, 'f');
        while (out.write(block.data(), static_cast<std::streamsize>(block.size())) && out.flush()) {
        }
    }

    TempDir dir;
    fs::path disk = dir / "disk";
    TestHttpServer peer;

private:
    bool mounted_ = false;
};

Json data_save(const std::string& name, const std::string& bytes) {
    return Json{{"mode", "data"}, {"data_url", "data:image/png;base64," + base64_encode(bytes)}, {"filename", name}};
}

TEST_F(SmallDisk, APictureThatDoesNotFitLeavesNoPartAndKeepsTheOldFile) {
    const fs::path root = disk / "save-root";
    ScopedEnv env("QV_ASSISTANT_SAVE_ROOT", root.c_str());
    TestApiServer server;
    const std::string old_picture = generated_body(1 << 20);
    ASSERT_EQ(post(server.port(), "/api/images/save", data_save("keep.png", old_picture)).status, 200);

    const std::string big = generated_body(3500 * 1024);
    for (const std::string name : {"big.png", "keep.png"}) {
        SCOPED_TRACE(name);
        const ProbeResponse r = post(server.port(), "/api/images/save", data_save(name, big));
        EXPECT_EQ(r.status, 500);
        EXPECT_EQ(r.body, to_json_text(Json{{"code", 104}, {"data", nullptr}, {"message", kNoSpace}}));
        EXPECT_EQ(names_in(root), std::vector<std::string>{"keep.png"});
        EXPECT_TRUE(read_file(root / "keep.png") == old_picture);
    }
    // The space of the failed write is free again.
    EXPECT_EQ(post(server.port(), "/api/images/save", data_save("small.png", generated_body(500 * 1024))).status, 200);
}

TEST_F(SmallDisk, ABatchThatFillsTheDiskKeepsWhatFitsAndTheSettingsFileWhole) {
    const fs::path pick = disk / "pick", pick2 = disk / "pick2", store = disk / "data";
    fs::create_directories(pick);
    fs::create_directories(pick2);
    auto app = std::make_shared<FakeAppHandle>(store);
    TestApiServer server(app);
    peer.set("/a", TestReply::generated(1 << 20));
    peer.set("/b", TestReply::generated(1 << 20));
    peer.set("/c", TestReply::generated(3 << 20));
    peer.set("/d", TestReply::generated(100 * 1024));

    // The third file does not fit; the fourth does again once its part is gone.
    app->push_answer(pick);
    const std::string id = start_batch(
        server.port(), "full", items_of(peer, {{"/a", "a.bin"}, {"/b", "b.bin"}, {"/c", "c.bin"}, {"/d", "d.bin"}}));
    const Json last = final_snapshot(server.port(), id);
    EXPECT_EQ(last["state"], "done");
    EXPECT_EQ(last["succeeded"], Json({"a.bin", "b.bin", "d.bin"}));
    EXPECT_EQ(last["failed"], Json::array({failed_item("c.bin", kNoSpace)}));
    const fs::path batch = last["folder"].get<std::string>();
    EXPECT_EQ(batch.parent_path(), pick);
    EXPECT_EQ(names_in(batch), (std::vector<std::string>{"a.bin", "b.bin", "d.bin"}));
    EXPECT_TRUE(read_file(batch / "d.bin") == generated_body(100 * 1024));
    const std::string settings = to_json_text(Json{{"last_download_dir", pick.string()}});
    EXPECT_EQ(read_file(store / "settings.json"), settings);

    // With the disk full, the next batch remembers nothing new, and the
    // settings file stays as it was.
    fill_up();
    app->push_answer(pick2);
    const std::string id2 = start_batch(server.port(), "after", items_of(peer, {{"/d", "d.bin"}}));
    const Json last2 = final_snapshot(server.port(), id2);
    EXPECT_EQ(last2["state"], "done");
    EXPECT_EQ(last2["failed"], Json::array({failed_item("d.bin", kNoSpace)}));
    EXPECT_TRUE(names_in(last2["folder"].get<std::string>()).empty());
    EXPECT_EQ(names_in(store), std::vector<std::string>{"settings.json"});
    EXPECT_EQ(read_file(store / "settings.json"), settings);
}

// ---------------------------------------------------------------- killed in the middle of a batch

TEST(Killed, InTheMiddleOfABatchLeavesTheWholeFilesAndTheTemporaryFilesInFlight) {
    TempDir dir;
    const fs::path save = dir / "save", pick = dir / "pick", data = dir / "data";
    fs::create_directories(save);
    fs::create_directories(pick);
    TestHttpServer peer;
    for (int k = 1; k <= 3; ++k) peer.set("/" + std::to_string(k) + ".bin", TestReply::generated(50000 + k));
    TestReply stalled = TestReply::generated(1 << 20);
    stalled.stall_after = 200000;
    peer.set("/4.bin", stalled);
    peer.set("/5.bin", TestReply::generated(1000));
    TestReply stalled_picture = TestReply::generated(100000);
    stalled_picture.stall_after = 1000;
    peer.set("/pic.png", stalled_picture);

    const std::vector<std::string> args = {"--pick", pick.string(), "--data", data.string()};
    const std::vector<std::pair<std::string, std::string>> env = {{"QV_ASSISTANT_SAVE_ROOT", save.string()}};
    auto server = std::make_unique<ServerProcess>(DEDU_RELIABILITY_SERVER, args, env, dir / "server.log");
    const std::uint16_t port = server->port();
    const std::string id = start_batch(
        port, "spring",
        items_of(
            peer,
            {{"/1.bin", "1.bin"}, {"/2.bin", "2.bin"}, {"/3.bin", "3.bin"}, {"/4.bin", "4.bin"}, {"/5.bin", "5.bin"}}));
    // A picture save in flight too.
    auto picture = std::async(std::launch::async, [&] {
        try {
            return post(port, "/api/images/save",
                        Json{{"mode", "url"}, {"url", peer.url("/pic.png")}, {"filename", "pic.png"}})
                .status;
        } catch (const std::exception&) {
            return 0u;  // the connection ended without an answer
        }
    });

    // Killed while the fourth item and the picture are arriving, each in a
    // temporary file.
    ASSERT_TRUE(peer.wait_for_requests(5));
    const ProbeResponse running =
        http_request(port, {"GET", "/api/downloads/" + id, {{"Origin", kAllowedOrigin}}, std::nullopt});
    const fs::path batch = json_of(running)["data"]["folder"].get<std::string>();
    auto has_part = [](const fs::path& dir, std::uintmax_t size) {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(dir, ec))
            if (is_temporary_name(e.path().filename().string()) && fs::file_size(e.path(), ec) == size) return true;
        return false;
    };
    ASSERT_TRUE(wait_until([&] { return has_part(batch, 200000) && has_part(save, 1000); }));
    server->kill_now();
    EXPECT_EQ(picture.get(), 0u);

    // The three whole files, and the part of the fourth under a temporary name.
    std::vector<std::string> whole, temporary;
    for (const std::string& n : names_in(batch)) (is_temporary_name(n) ? temporary : whole).push_back(n);
    EXPECT_EQ(whole, (std::vector<std::string>{"1.bin", "2.bin", "3.bin"}));
    for (int k = 1; k <= 3; ++k)
        EXPECT_TRUE(read_file(batch / (std::to_string(k) + ".bin")) == generated_body(50000 + k)) << k;
    ASSERT_EQ(temporary.size(), 1u);
    EXPECT_TRUE(read_file(batch / temporary[0]) == generated_body(200000));
    // Of the picture, only its part under a temporary name; the remembered
    // folder whole; nothing else.
    EXPECT_EQ(names_in(pick), std::vector<std::string>{batch.filename().string()});
    const std::vector<std::string> in_save = names_in(save);
    ASSERT_EQ(in_save.size(), 1u);
    EXPECT_PRED1(is_temporary_name, in_save[0]);
    EXPECT_TRUE(read_file(save / in_save[0]) == generated_body(1000));
    EXPECT_EQ(names_in(data), std::vector<std::string>{"settings.json"});
    EXPECT_EQ(read_file(data / "settings.json"), to_json_text(Json{{"last_download_dir", pick.string()}}));
    EXPECT_EQ(server->error_output(), "");

    // Started again on the same port, it serves, knows nothing of the batch,
    // and changes nothing on disk.
    fs::remove(dir / "server.log");
    const auto before = tree(dir.path());
    std::vector<std::string> again = args;
    again.insert(again.end(), {"--port", std::to_string(port)});
    server = std::make_unique<ServerProcess>(DEDU_RELIABILITY_SERVER, again, env, dir / "restart.log");
    EXPECT_EQ(http_request(port, {"GET", "/health", {}, std::nullopt}).status, 200);
    const ProbeResponse status =
        http_request(port, {"GET", "/api/downloads/" + id, {{"Origin", kAllowedOrigin}}, std::nullopt});
    EXPECT_EQ(status.status, 404);
    EXPECT_EQ(json_of(status)["message"], "下载任务不存在: " + id);
    EXPECT_EQ(server->stop(), 0);
    fs::remove(dir / "restart.log");
    EXPECT_EQ(tree(dir.path()), before);
}

// ---------------------------------------------------------------- a broken settings file

TEST(SettingsFile, BrokenOrUnreadableTheBatchGoesOn) {
    struct Row {
        std::string name;
        std::function<void(const fs::path&)> make;
        bool replaced;  // by the folder picked afterwards
    };
    std::vector<Row> rows = {
        {"cut short", [](const fs::path& f) { write_file(f, R"({"last_download_dir":"/somewh)"); }, true},
        {"not an object", [](const fs::path& f) { write_file(f, R"(["/somewhere"])"); }, true},
        {"a folder in its place",
         [](const fs::path& f) {
             fs::create_directories(f);
             write_file(f / "inside", "kept");
         },
         false},
    };
    rows.push_back({"unreadable",
                    [](const fs::path& f) {
                        write_file(f, R"({"last_download_dir":"/somewhere"})");
                        fs::permissions(f, fs::perms::none);
                    },
                    true});
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        const fs::path store = dir / "data", pick = dir / "pick", file = store / "settings.json";
        fs::create_directories(store);
        fs::create_directories(pick);
        row.make(file);
        if (row.name == "unreadable" && std::ifstream(file).is_open()) {
            ADD_FAILURE() << "a file without permissions can be read here";
            continue;
        }
        const auto made = tree(store);
        auto app = std::make_shared<FakeAppHandle>(store);
        TestApiServer server(app);
        TestHttpServer peer;
        peer.set("/a", TestReply::text(200, "a"));

        // A dismissed dialog leaves the file as it is.
        app->push_answer(FolderDismissed{});
        EXPECT_EQ(
            final_snapshot(server.port(), start_batch(server.port(), "b", items_of(peer, {{"/a", "a"}})))["state"],
            "cancelled");
        EXPECT_EQ(tree(store), made);

        // A picked folder: the dialog started where it starts without a
        // remembered folder, and the batch is done.
        app->push_answer(pick);
        const Json last = final_snapshot(server.port(), start_batch(server.port(), "b", items_of(peer, {{"/a", "a"}})));
        EXPECT_EQ(last["state"], "done");
        EXPECT_EQ(last["succeeded"], Json({"a"}));
        ASSERT_EQ(app->dialogs().size(), 2u);
        EXPECT_EQ(app->dialogs()[1].start, os::known_folder(os::KnownFolder::Pictures));
        if (row.replaced) {
            EXPECT_EQ(names_in(store), std::vector<std::string>{"settings.json"});
            EXPECT_EQ(read_file(file), to_json_text(Json{{"last_download_dir", pick.string()}}));
        } else {
            EXPECT_EQ(tree(store), made);
        }
    }
}

// ---------------------------------------------------------------- download peers that misbehave

struct PeerFault {
    std::string name;
    TestReply reply;
};

// Stalls after part of the body, resets the connection in the middle of it,
// sends more than it announced, redirects to itself.
std::vector<PeerFault> peer_faults() {
    TestReply stall = TestReply::generated(100000);
    stall.stall_after = 5000;
    TestReply reset = TestReply::generated(100000);
    reset.reset_after = 5000;
    TestReply more = TestReply::text(200, generated_body(3000));
    more.headers = {{"Content-Length", "1000"}};
    return {{"stall", stall}, {"reset", reset}, {"more", more}, {"loop", TestReply::redirect("/loop")}};
}

TEST(PeerFaults, PictureSave) {
    ApiEnv env(nullptr, [](ServerConfig& c) { c.fetch_timeout = 500ms; });
    TestHttpServer peer;
    for (const auto& f : peer_faults()) peer.set("/" + f.name, f.reply);
    const std::map<std::string, std::string> prefix = {
        {"stall", "读取下载内容失败: "}, {"reset", "读取下载内容失败: "}, {"loop", "下载失败: "}};
    for (const auto& f : peer_faults()) {
        SCOPED_TRACE(f.name);
        const ProbeResponse r = env.post(
            "/api/images/save",
            to_json_text(Json{{"mode", "url"}, {"url", peer.url("/" + f.name)}, {"filename", f.name + ".png"}}));
        if (f.name == "more") {
            // The body is what was announced.
            EXPECT_EQ(r.status, 200) << r.body;
            EXPECT_TRUE(read_file(env.root / "more.png") == generated_body(1000));
            continue;
        }
        EXPECT_EQ(r.status, 400);
        const Json j = json_of(r);
        EXPECT_EQ(j["code"], 103);
        const std::string message = j["message"];
        EXPECT_TRUE(message.starts_with(prefix.at(f.name)) && message.size() > prefix.at(f.name).size()) << message;
    }
    EXPECT_EQ(names_in(env.root), std::vector<std::string>{"more.png"});
}

TEST(PeerFaults, BatchItems) {
    TempDir dir;
    fs::create_directories(dir / "pick");
    auto app = std::make_shared<FakeAppHandle>(dir / "data");
    app->answer_all(dir / "pick");
    HttpClientOptions o;
    o.connect_timeout = o.total_timeout = 1s;
    o.redirect_limit = 5;
    auto client = HttpClient::create(o);
    ASSERT_TRUE(client);
    TestApiServer server(app, [&](ServerConfig& c) { c.download_client = *client; });
    TestHttpServer peer;
    std::vector<std::pair<std::string, std::string>> items;
    for (const auto& f : peer_faults()) {
        peer.set("/" + f.name, f.reply);
        items.emplace_back("/" + f.name, f.name + ".bin");
    }
    const Json last = final_snapshot(server.port(), start_batch(server.port(), "faults", items_of(peer, items)));
    EXPECT_EQ(last["state"], "done");
    EXPECT_EQ(last["succeeded"], Json({"more.bin"}));
    EXPECT_EQ(last["failed"], Json::array({failed_item("stall.bin", kNetwork), failed_item("reset.bin", kNetwork),
                                           failed_item("loop.bin", kNetwork)}));
    const fs::path batch = last["folder"].get<std::string>();
    EXPECT_EQ(names_in(batch), std::vector<std::string>{"more.bin"});
    EXPECT_TRUE(read_file(batch / "more.bin") == generated_body(1000));
    std::map<std::string, int> attempts;
    for (const auto& r : peer.requests()) ++attempts[r.target];
    EXPECT_EQ(attempts["/stall"], 3);
    EXPECT_EQ(attempts["/reset"], 3);
    EXPECT_EQ(attempts["/more"], 1);
    // Up to six requests an attempt (the first and five redirects), fewer
    // when the total time-out strikes first on a busy machine.
    EXPECT_GE(attempts["/loop"], 3);
    EXPECT_LE(attempts["/loop"], 3 * 6);
}

// ---------------------------------------------------------------- descriptors used up

// The descriptors of `pid` numbered below `below`. A new descriptor takes the
// lowest free number, so a limit of `below` leaves free what these do not
// fill; descriptors inherited with high numbers do not count against it.
std::size_t open_descriptors(pid_t pid, std::size_t below = SIZE_MAX) {
    std::error_code ec;
    std::size_t n = 0;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec))
        if (std::stoull(fd.path().filename().string()) < below) ++n;
    return n;
}

ProbeResponse save_picture(HttpProbe& p, const TestHttpServer& peer) {
    return p.send({"POST",
                   "/api/images/save",
                   {{"Origin", kAllowedOrigin}},
                   to_json_text(Json{{"mode", "url"}, {"url", peer.url("/a.png")}, {"filename", "a.png"}})});
}

// The median time of five picture saves from the peer, one after another.
std::chrono::steady_clock::duration median_save(HttpProbe& p, const TestHttpServer& peer) {
    std::vector<std::chrono::steady_clock::duration> took;
    for (int i = 0; i < 5; ++i) {
        const auto started = std::chrono::steady_clock::now();
        const ProbeResponse r = save_picture(p, peer);
        took.push_back(std::chrono::steady_clock::now() - started);
        EXPECT_EQ(r.status, 200) << r.body;
    }
    std::sort(took.begin(), took.end());
    return took[2];
}

// The process's first download is made while it has no descriptor to
// spare, so its HTTP client starts without curl's wake-up. Once descriptors
// are free again, downloads are as quick as in a server that never ran out,
// and nothing more is logged.
TEST(Descriptors, OnceFreeAgainDownloadsAreAsQuickAsEver) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "UndefinedBehaviorSanitizer checks a type in the server through a pipe of its own, and reports "
                    "a false invalid vptr when no descriptor is free";
#endif
    TempDir dir;
    const std::vector<std::pair<std::string, std::string>> env = {{"QV_ASSISTANT_SAVE_ROOT", (dir / "save").string()}};
    TestHttpServer peer;
    peer.set("/a.png", TestReply::text(200, "picture"));

    std::chrono::steady_clock::duration reference{};
    {
        ServerProcess fresh(DEDU_RELIABILITY_SERVER, {}, env, dir / "fresh.log");
        HttpProbe p(fresh.port());
        reference = median_save(p, peer);
    }

    ServerProcess server(DEDU_RELIABILITY_SERVER, {}, env, dir / "server.log");
    HttpProbe p(server.port());
    EXPECT_EQ(p.send({"GET", "/health", {}, std::nullopt}).status, 200);
    // A limit 40 descriptors above what it holds now, every number below it
    // then taken by connections.
    const std::size_t idle = open_descriptors(server.pid());
    const rlimit limit{idle + 40, idle + 40};
    ASSERT_EQ(::prlimit(server.pid(), RLIMIT_NOFILE, &limit, nullptr), 0) << std::strerror(errno);
    auto below_limit = [&] { return open_descriptors(server.pid(), limit.rlim_cur); };
    std::vector<std::unique_ptr<HttpProbe>> held;
    while (below_limit() < limit.rlim_cur) {
        const std::size_t before = below_limit();
        held.push_back(std::make_unique<HttpProbe>(server.port()));
        ASSERT_TRUE(wait_until([&] { return below_limit() > before; }, 10s));
    }
    // One descriptor let go at a time, until a save gets as far as its
    // download: the first of the process, with no descriptor to spare.
    const std::size_t served = peer.requests().size();
    auto downloaded = [&](const ProbeResponse& r) {
        return peer.requests().size() > served || r.body.find("下载失败: ") != std::string::npos;
    };
    for (ProbeResponse r = save_picture(p, peer); !downloaded(r); r = save_picture(p, peer)) {
        ASSERT_FALSE(held.empty()) << r.body;
        const std::size_t before = below_limit();
        held.pop_back();
        ASSERT_TRUE(wait_until([&] { return below_limit() < before; }, 10s));
    }
    ASSERT_NE(server.error_output().find("HTTP client: curl_multi_wakeup failed"), std::string::npos)
        << "the HTTP client found a descriptor for its wake-up: the case is not shown";

    const std::size_t in_use = open_descriptors(server.pid()), freed = held.size();
    held.clear();
    ASSERT_TRUE(wait_until([&] { return open_descriptors(server.pid()) <= in_use - freed; }, 10s));
    const std::string logged = server.error_output();
    const auto after = median_save(p, peer);
    EXPECT_LT(after, 10 * std::max<std::chrono::steady_clock::duration>(reference, 10ms))
        << "median save " << std::chrono::duration_cast<std::chrono::milliseconds>(after).count() << " ms, "
        << std::chrono::duration_cast<std::chrono::milliseconds>(reference).count() << " ms in a fresh server";
    EXPECT_EQ(server.error_output(), logged);
}

// Takes file permissions into account again for this process (as root):
// drops the capabilities that override them from the effective set.
void honour_file_permissions() {
    __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    if (::syscall(SYS_capget, &head, data) != 0) return;
    data[0].effective &= ~(1u << CAP_DAC_OVERRIDE | 1u << CAP_DAC_READ_SEARCH);
    ::syscall(SYS_capset, &head, data);
}

// Enters a private mount and network namespace, with the loopback interface up.
std::string isolate() {
    if (::geteuid() != 0) return "not running as root";
    if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) return std::string("unshare: ") + std::strerror(errno);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("mount: ") + std::strerror(errno);
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    const bool up =
        s >= 0 && ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0 && (ifr.ifr_flags |= IFF_UP, ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0);
    if (s >= 0) ::close(s);
    return up ? "" : std::string("loopback: ") + std::strerror(errno);
}

}  // namespace
}  // namespace dedu

int main(int argc, char** argv) {
    dedu::isolation_error = dedu::isolate();
    dedu::honour_file_permissions();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

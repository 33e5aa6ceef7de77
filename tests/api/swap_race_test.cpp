// The folder and picture routes while a folder inside the save root and a
// link out of it swap names as fast as the kernel lets them: whatever the
// names are at any moment, nothing is made or written outside the save root,
// and every path a success names is inside it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/api_fixture.hpp"
#include "support/test_http_server.hpp"

namespace dedu {
namespace {

namespace fs = std::filesystem;
using testing::ApiEnv;
using testing::HttpProbe;
using testing::TestHttpServer;
using testing::TestReply;

struct Answer {
    std::string kind;     // "url", "data" or "folder"
    std::string name;     // of the file or folder asked for
    std::string message;  // of a refusal
    int code = -1;
    fs::path path;  // of a success
};

TEST(SwapRace, NothingLandsOutsideTheSaveRootAndEverySuccessIsInside) {
    ApiEnv env;
    TestHttpServer http;
    http.set("/a.png", TestReply::text(200, "picture"));
    const fs::path outside = env.dir / "outside";
    fs::create_directories(env.root / "swap");
    fs::create_directories(outside);
    fs::create_directory_symlink(outside, env.root / "swap_link");
    const fs::path root = fs::canonical(env.root);

    std::atomic<bool> stop{false};
    std::atomic<long> swaps{0};
    std::thread swapper([&] {
        const std::string a = (env.root / "swap").string(), b = (env.root / "swap_link").string();
        while (!stop.load(std::memory_order_relaxed)) {
            if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) ++swaps;
            std::this_thread::yield();
        }
    });

    constexpr int clients = 8, requests = 150;
    std::vector<std::vector<Answer>> answers(clients);
    std::vector<std::thread> threads;
    for (int k = 0; k < clients; ++k) {
        threads.emplace_back([&, k] {
            HttpProbe probe(env.port());
            // The head and the body go in two writes: without this, each
            // request would wait for a delayed acknowledgement.
            probe.socket().set_option(boost::asio::ip::tcp::no_delay(true));
            for (int i = 0; i < requests; ++i) {
                Answer a;
                Json body;
                const std::string tag = std::to_string(k) + "_" + std::to_string(i);
                switch (i % 3) {
                    case 0:
                        a.kind = "url", a.name = "u" + tag + ".png";
                        body = {{"mode", "url"}, {"url", http.url("/a.png")}, {"filename", a.name}, {"folder", "swap"}};
                        break;
                    case 1:
                        a.kind = "data", a.name = "d" + tag + ".png";
                        body = {{"mode", "data"},
                                {"data_url", "data:image/png;base64,AAAA"},
                                {"filename", a.name},
                                {"folder", "swap"}};
                        break;
                    default: a.kind = "folder", a.name = "f" + tag; body = {{"path", "swap/" + a.name}};
                }
                const std::string target = a.kind == "folder" ? "/api/folders" : "/api/images/save";
                const auto r = probe.send({"POST", target, {{"Origin", testing::kAllowedOrigin}}, to_json_text(body)});
                const Json j = Json::parse(r.body);
                a.code = j["code"].get<int>();
                if (a.code == 0)
                    a.path = j["data"]["absolute_path"].get<std::string>();
                else
                    a.message = j["message"].get<std::string>();
                answers[k].push_back(std::move(a));
            }
        });
    }
    for (auto& t : threads) t.join();
    stop = true;
    swapper.join();

    EXPECT_GT(swaps.load(), 1000);
    EXPECT_TRUE(fs::is_empty(outside));
    // Where the folder is now, under either name.
    const fs::path real = fs::is_symlink(env.root / "swap") ? root / "swap_link" : root / "swap";
    int saved = 0, refused = 0;
    const std::string refusal =
        "路径越出白名单根: " + fs::canonical(outside).string() + " 不在 " + root.string() + " 下";
    for (const auto& list : answers) {
        for (const Answer& a : list) {
            SCOPED_TRACE(a.kind + " " + a.name);
            if (a.code != 0) {
                ++refused;
                EXPECT_EQ(a.code, 102);
                EXPECT_EQ(a.message, refusal);
                EXPECT_FALSE(fs::exists(real / a.name));
                continue;
            }
            ++saved;
            EXPECT_EQ(a.path.filename(), a.name);
            EXPECT_TRUE(a.path.parent_path() == root / "swap" || a.path.parent_path() == root / "swap_link") << a.path;
            const fs::path here = real / a.name;
            if (a.kind == "folder") {
                EXPECT_TRUE(fs::is_directory(here));
            } else if (fs::is_regular_file(here)) {
                EXPECT_EQ(testing::read_file(here), a.kind == "url" ? "picture" : std::string(3, '\0'));
            } else {
                ADD_FAILURE() << "not in the save root";
            }
        }
    }
    // Both outcomes were met: the race was run.
    EXPECT_GT(saved, 0);
    EXPECT_GT(refused, 0);
    // No temporary file was left behind anywhere.
    for (const auto& e : fs::recursive_directory_iterator(env.root))
        EXPECT_FALSE(e.path().filename().string().starts_with(".dedu-tmp-")) << e.path();
}

}  // namespace
}  // namespace dedu

// Addresses a browser would fetch, as pictures and as batch items: what the
// picture server receives as its request target.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "api/handlers/downloads.hpp"
#include "core/http_client.hpp"
#include "core/jobs.hpp"
#include "support/api_fixture.hpp"
#include "support/fake_app_handle.hpp"
#include "support/test_http_server.hpp"

namespace dedu {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using testing::ApiEnv;
using testing::json_of;
using testing::TestHttpServer;
using testing::TestReply;

struct Row {
    const char* name;
    std::string address;  // "{host}" and "{port}" stand for the picture server's
    std::string target;   // as received
};

// The rows live in a function-local static built on first call, so serve_rows and both tests see
// one vector in one order; the batch test depends on that order matching the order of requests.
// The NUL row uses the s suffix so the NUL and the bytes after it stay in the string instead of
// ending the literal.
const std::vector<Row>& rows() {
    static const std::vector<Row> r = {
        {"chinese and a space in the path", "http://{host}/图片/产品 1.png",
         "/%E5%9B%BE%E7%89%87/%E4%BA%A7%E5%93%81%201.png"},
        {"chinese and spaces in the query", "http://{host}/p.png?name=产品 1&size=a b",
         "/p.png?name=%E4%BA%A7%E5%93%81%201&size=a%20b"},
        {"a tab and a line break", "http://{host}/a\tb\r\n.png", "/ab.png"},
        {"backslashes", "http://{host}\\img\\c d.png", "/img/c%20d.png"},
        {"escapes kept", "http://{host}/e%20f.png?q=%2B", "/e%20f.png?q=%2B"},
        {"fragment not sent", "http://{host}/g.png#x y", "/g.png"},
        {"trailing blank", "http://{host}/i.png ", "/i.png"},
        {"full-width host", "http://１２７．０．０．１:{port}/h.png", "/h.png"},
        {"a NUL and other control bytes", "http://{host}/y\0z\x01?q=1\x7f"s, "/y%00z%01?q=1%7F"},
    };
    return r;
}

std::string fill(std::string s, const TestHttpServer& server) {
    const std::string port = std::to_string(server.port());
    for (auto [token, value] : {std::pair<std::string, std::string>{"{host}", "127.0.0.1:" + port}, {"{port}", port}})
        if (auto at = s.find(token); at != std::string::npos) s.replace(at, token.size(), value);
    return s;
}

// Every row's target answers a picture; anything else answers 404.
void serve_rows(TestHttpServer& server) {
    // Registers each target by the part before its first '?': "/p.png?name=...&size=a%20b" becomes
    // "/p.png". A target without '?' gives npos, and substr then keeps it whole.
    for (const Row& row : rows()) server.set(row.target.substr(0, row.target.find('?')), TestReply::text(200, "img"));
}

TEST(UrlFetch, PictureAddressesAreSentAsABrowserSendsThem) {
    ApiEnv env;
    TestHttpServer server;
    serve_rows(server);
    for (const Row& row : rows()) {
        SCOPED_TRACE(row.name);
        // The server's log grows across the loop, so counting before each post isolates that row's
        // single request.
        const auto before = server.requests().size();
        const Json body = {{"mode", "url"}, {"url", fill(row.address, server)}, {"filename", "p.png"}};
        const auto r = env.post("/api/images/save", to_json_text(body));
        EXPECT_EQ(r.status, 200) << r.body;
        const auto got = server.requests();
        // A fatal assert here stops the loop, so got.back() is never read as some earlier row's
        // request.
        ASSERT_EQ(got.size(), before + 1);
        EXPECT_EQ(got.back().target, row.target);
        EXPECT_EQ(got.back().header("Host"), "127.0.0.1:" + std::to_string(server.port()));
    }

    // An address that still cannot be parsed fails as before, with the
    // client's text, and nothing is fetched: not the address up to a NUL
    // either.
    const struct {
        const char* name;
        std::string address;
    } refused[] = {
        {"blank in the host", "http://a b/x.png"},
        {"NUL in the host", "http://{host}\0.example/x.png"s},
        {"control byte in the host", "http://{host}\x01/x.png"},
    };
    // "/" is answered too. Were an address cut at its NUL and fetched as the bare host, that fetch
    // would succeed, and only the unchanged request count below would show it.
    server.set("/", TestReply::text(200, "img"));
    for (const auto& row : refused) {
        SCOPED_TRACE(row.name);
        const auto before = server.requests().size();
        const Json body = {{"mode", "url"}, {"url", fill(row.address, server)}, {"filename", "p.png"}};
        const auto r = env.post("/api/images/save", to_json_text(body));
        // Every refused row must fail with status 400, code 103 and the same message text,
        // whatever part of the host is bad.
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(json_of(r)["code"], 103);
        EXPECT_EQ(json_of(r)["message"], "下载失败: URL using bad/illegal format or missing URL") << r.body;
        EXPECT_EQ(server.requests().size(), before);
    }
}

TEST(UrlFetch, BatchItemAddressesAreSentAsABrowserSendsThem) {
    testing::TempDir tmp;
    auto app = std::make_shared<testing::FakeAppHandle>(tmp.path() / "store");
    // The hook gives the download client 5-second connect and total timeouts. A failed ASSERT
    // inside the lambda returns from the lambda only, so *client is never read when creation
    // failed.
    ApiEnv env(app, [](ServerConfig& c) {
        auto client =
            HttpClient::create({.connect_timeout = std::chrono::seconds(5), .total_timeout = std::chrono::seconds(5)});
        ASSERT_TRUE(client.has_value());
        c.download_client = *client;
    });
    TestHttpServer server;
    serve_rows(server);
    Json items = Json::array();
    // Items are named p0.png, p1.png and so on in row order, all under the folder "urls".
    for (std::size_t i = 0; i < rows().size(); ++i)
        items.push_back({{"url", fill(rows()[i].address, server)}, {"filename", "p" + std::to_string(i) + ".png"}});
    const auto r = env.post("/api/downloads", to_json_text(Json{{"folder_name", "urls"}, {"items", items}}));
    ASSERT_EQ(r.status, 200) << r.body;
    fs::create_directories(tmp.path() / "pick");
    // A fresh pick folder is created and queued as the fake handle's answer before the test waits
    // for any fetch.
    app->push_answer(tmp.path() / "pick");

    // Waits until as many requests as rows have arrived; if they never do, the test stops before
    // indexing got.
    ASSERT_TRUE(server.wait_for_requests(rows().size()));
    const auto got = server.requests();
    ASSERT_EQ(got.size(), rows().size());
    for (std::size_t i = 0; i < rows().size(); ++i) {
        SCOPED_TRACE(rows()[i].name);
        // The comparison is by index, so the items must reach the server in the order they were
        // posted.
        EXPECT_EQ(got[i].target, rows()[i].target);
    }
    // Exactly one notification is awaited. With the nine rows its body must end in "：9
    // 个素材已全部下载完成", with a full-width colon.
    ASSERT_TRUE(app->wait_notifications(1));
    EXPECT_TRUE(app->notifications()[0].body.ends_with("：" + std::to_string(rows().size()) + " 个素材已全部下载完成"))
        << app->notifications()[0].body;
}

}  // namespace
}  // namespace dedu

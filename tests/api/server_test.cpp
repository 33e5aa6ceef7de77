// The loopback server over real sockets: routing, layers, origin guard,
// the reply envelope and the listener.
#include "api/server.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <future>

#include "core/json.hpp"
#include "core/runtime.hpp"
#include "support/api_server.hpp"
#include "support/http_probe.hpp"
#include "support/platform_expect.hpp"

namespace dedu {
namespace {

using testing::http_request;
using testing::HttpProbe;
using testing::ProbeRequest;
using testing::ProbeResponse;
using testing::TestApiServer;

constexpr const char* kOrigin = "http://localhost:5555";

// Builds a bodiless GET. The optional body is left empty, so the probe sends no body for these
// requests.
ProbeRequest get(std::string target, std::vector<std::pair<std::string, std::string>> headers = {}) {
    return {"GET", std::move(target), std::move(headers), std::nullopt};
}

// Each test gets a fresh TestApiServer. send() makes one request through http_request on that
// server's port. Tests that must reuse one connection, or write raw bytes, open an HttpProbe
// themselves.
class ServerTest : public ::testing::Test {
protected:
    TestApiServer server;
    ProbeResponse send(const ProbeRequest& r) { return http_request(server.port(), r); }
};

// Route matching uses the path exactly. A query string is ignored. A trailing slash, different
// letter case or a percent-encoded letter each give 404. Any method other than GET or HEAD on a
// known path gives 405.
TEST_F(ServerTest, RoutesMatchExactPathsOnly) {
    struct Case {
        std::string method, target;
        unsigned status;
    } cases[] = {
        {"GET", "/health", 200},   {"GET", "/health?x=1", 200}, {"GET", "/health/", 404},      {"GET", "/Health", 404},
        {"GET", "/%68ealth", 404}, {"GET", "/", 404},           {"GET", "/nothing/here", 404}, {"PUT", "/health", 405},
        {"POST", "/health", 405},  {"DELETE", "/health", 405},
    };
    for (const auto& c : cases) {
        const ProbeResponse r = send({c.method, c.target, {}, std::nullopt});
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
        // Both 404 and 405 have empty bodies. Only 405 names the allowed methods in an Allow
        // header.
        if (c.status == 404) {
            EXPECT_EQ(r.body, "") << c.target;
            EXPECT_FALSE(r.header("Allow")) << c.target;
        }
        if (c.status == 405) {
            EXPECT_EQ(r.body, "");
            EXPECT_EQ(r.header("Allow"), "GET,HEAD");
        }
    }
}

// All requests go over one probe, so the GET below also shows that the HEAD reply left no stray
// bytes on the connection.
TEST_F(ServerTest, HeadAnswersLikeGetWithoutBody) {
    HttpProbe p(server.port());
    const ProbeResponse head = p.send({"HEAD", "/health", {}, std::nullopt});
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.body, "");
    EXPECT_EQ(head.header("Content-Type"), "application/json");
    // The connection stays usable: nothing of a body was sent.
    const ProbeResponse next = p.send(get("/health"));
    EXPECT_EQ(next.status, 200);
    // HEAD reports the Content-Length the GET body really has, even though it sends no body.
    EXPECT_EQ(head.header("Content-Length"), std::to_string(next.body.size()));
}

// The body is compared byte for byte. The keys are alphabetical at both levels: code, data and
// message outside, and the data fields inside.
TEST_F(ServerTest, HealthEnvelopeHasDeclaredAndSortedOrder) {
    const ProbeResponse r = send(get("/health"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(
        r.body,
        R"({"code":0,"data":{"app":"ve-reraraded","running_since":"2025-03-07T09:30:00+08:00","version":"1.1.0"},"message":"ok"})");
}

TEST(ServerEnvelope, EscapesOnlyWhatJsonNeeds) {
    TestApiServer server(nullptr, nullptr, "引号\"反斜杠\\/换行\n\x01\x7f");
    const ProbeResponse r = http_request(server.port(), get("/health"));
    // The raw string cannot hold a \x7f escape, so that byte and the closing quote are joined on
    // as an ordinary literal.
    EXPECT_NE(r.body.find(R"("running_since":"引号\"反斜杠\\/换行\n\u0001)"
                          "\x7f\""),
              std::string::npos)
        << r.body;
}

// Three GETs on one connection each come back marked keep-alive.
TEST_F(ServerTest, KeepAliveServesRequestsInTurn) {
    HttpProbe p(server.port());
    for (int i = 0; i < 3; ++i) {
        const ProbeResponse r = p.send(get("/health"));
        EXPECT_EQ(r.status, 200);
        EXPECT_TRUE(r.keep_alive);
    }
    // A small body that no handler reads is consumed, so the next request
    // on the connection is parsed from its own first byte.
    EXPECT_EQ(p.send({"POST", "/health", {}, std::string(1000, 'x')}).status, 405);
    // A JSON body sent to an unknown path is also drained before the next request is read.
    EXPECT_EQ(p.send({"GET", "/nope", {}, std::string("{\"a\":1}")}).status, 404);
    EXPECT_EQ(p.send(get("/health")).status, 200);
}

// An explicit Connection: close is honoured after the reply. So is an HTTP/1.0 request with no
// Connection header, where the server closes once it has answered.
TEST_F(ServerTest, ConnectionCloseAndHttp10AreHonoured) {
    HttpProbe p(server.port());
    p.send_raw("GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    const ProbeResponse r = p.read_response();
    EXPECT_EQ(r.status, 200);
    EXPECT_FALSE(r.keep_alive);
    EXPECT_TRUE(p.closed_by_server());

    HttpProbe old(server.port());
    old.send_raw("GET /health HTTP/1.0\r\n\r\n");
    EXPECT_EQ(old.read_response().status, 200);
    EXPECT_TRUE(old.closed_by_server());
}

// The declared length is 5000000 but only 100000 bytes are sent. The 404 still arrives without the
// rest of the body, and it is marked not keep-alive, since the unread remainder would corrupt any
// next request.
TEST_F(ServerTest, UnreadLargeBodyClosesTheConnectionAfterTheReply) {
    HttpProbe p(server.port());
    p.send_raw("POST /nope HTTP/1.1\r\nHost: x\r\nContent-Length: 5000000\r\n\r\n" + std::string(100000, 'x'));
    const ProbeResponse r = p.read_response();
    EXPECT_EQ(r.status, 404);
    EXPECT_FALSE(r.keep_alive);
}

// A request line the server cannot parse gets a 400, then the connection is closed.
TEST_F(ServerTest, MalformedRequestIsRefusedAndClosed) {
    HttpProbe p(server.port());
    p.send_raw("GARBAGE\r\n\r\n");
    const ProbeResponse r = p.read_response();
    EXPECT_EQ(r.status, 400);
    EXPECT_TRUE(p.closed_by_server());
}

// ---------------------------------------------------------------- origin guard

TEST_F(ServerTest, PreflightFromWhitelistedOriginListsHeadersInOrder) {
    // The exact order of the CORS headers in a preflight reply. header_names() is compared against
    // lowercase names, while header() lookups elsewhere use mixed case.
    const std::vector<std::string> cors = {"access-control-allow-origin", "access-control-allow-methods",
                                           "access-control-allow-headers", "access-control-allow-private-network",
                                           "access-control-max-age"};
    for (const char* origin : {"http://localhost:5555", "http://127.0.0.1:5555", "dedu://localhost"}) {
        // On a route's path the framework's Allow header follows the guard's.
        const ProbeResponse on_route = send({"OPTIONS", "/health", {{"Origin", origin}}, std::nullopt});
        EXPECT_EQ(on_route.status, 204);
        EXPECT_EQ(on_route.body, "");
        // On a routed path the reply has one more header after the CORS set: "allow".
        auto names = on_route.header_names();
        std::vector<std::string> want = cors;
        want.push_back("allow");
        EXPECT_EQ(names, want) << origin;
        EXPECT_EQ(on_route.header("Access-Control-Allow-Origin"), origin);
        EXPECT_EQ(on_route.header("Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
        EXPECT_EQ(on_route.header("Access-Control-Allow-Headers"), "Content-Type");
        EXPECT_EQ(on_route.header("Access-Control-Allow-Private-Network"), "true");
        EXPECT_EQ(on_route.header("Access-Control-Max-Age"), "86400");

        // On an unknown path the reply is the same fixed set without "allow". The requested method
        // (DELETE) and the private-network request header do not change the allowed methods.
        const ProbeResponse off_route = send({"OPTIONS",
                                              "/no/such/path",
                                              {{"Origin", origin},
                                               {"Access-Control-Request-Method", "DELETE"},
                                               {"Access-Control-Request-Private-Network", "true"}},
                                              std::nullopt});
        EXPECT_EQ(off_route.status, 204);
        EXPECT_EQ(off_route.header_names(), cors);
    }
}

// Every refusal is a 403 JSON envelope with code 105, null data and no
// Access-Control-Allow-Origin. An OPTIONS without Origin is refused on any path. GET and POST need
// an Origin only on /api/ paths. Whitelist matching is exact: letter case, a trailing slash, an
// empty value and "null" all fail.
TEST_F(ServerTest, GuardRefusals) {
    struct Case {
        std::string method, target;
        std::optional<std::string> origin;
        std::string message;
    } cases[] = {
        {"OPTIONS", "/health", std::nullopt, "OPTIONS 缺少 Origin 头"},
        {"OPTIONS", "/api/folders", std::nullopt, "OPTIONS 缺少 Origin 头"},
        {"OPTIONS", "/health", "https://evil.example", "Origin 非白名单: https://evil.example"},
        {"OPTIONS", "/x", "HTTP://LOCALHOST:5555", "Origin 非白名单: HTTP://LOCALHOST:5555"},
        {"GET", "/api/anything", std::nullopt, "缺少 Origin 头（/api/* 要求白名单 Origin）"},
        {"POST", "/api/folders", std::nullopt, "缺少 Origin 头（/api/* 要求白名单 Origin）"},
        {"GET", "/api/x", "http://localhost:5555/", "Origin 非白名单: http://localhost:5555/"},
        {"GET", "/api/x", "http://Localhost:5555", "Origin 非白名单: http://Localhost:5555"},
        {"GET", "/api/x", "", "Origin 非白名单: "},
        {"GET", "/api/x", "null", "Origin 非白名单: null"},
        {"GET", "/api/x", "http://\xE4\xB8\xAD.cn", "缺少 Origin 头（/api/* 要求白名单 Origin）"},
        {"GET", "/api/x", "http://a\tb", "Origin 非白名单: http://a\tb"},
    };
    for (const auto& c : cases) {
        ProbeRequest req{c.method, c.target, {}, std::nullopt};
        // An empty optional leaves the header out entirely, which is not the same as the case that
        // sends an empty Origin value.
        if (c.origin) req.headers.push_back({"Origin", *c.origin});
        const ProbeResponse r = send(req);
        EXPECT_EQ(r.status, 403) << c.method << " " << c.target;
        EXPECT_EQ(r.header("Content-Type"), "application/json");
        EXPECT_FALSE(r.header("Access-Control-Allow-Origin"));
        EXPECT_EQ(r.body, to_json_text(Json{{"code", 105}, {"data", nullptr}, {"message", c.message}}))
            << c.method << " " << c.target;
    }
}

// When two Origin headers are sent, only the first is checked. Here it is not whitelisted, so the
// request is refused even though the second one would pass.
TEST_F(ServerTest, FirstOriginHeaderDecides) {
    const ProbeResponse r =
        send({"GET", "/api/x", {{"Origin", "https://evil.example"}, {"Origin", kOrigin}}, std::nullopt});
    EXPECT_EQ(r.status, 403);
    EXPECT_NE(r.body.find("Origin 非白名单: https://evil.example"), std::string::npos);
}

// Access-Control-Allow-Origin echoes the request's Origin only when that Origin is whitelisted.
// This holds for 200 and 404 alike. Outside /api/, a missing or foreign Origin is not refused; the
// reply just lacks the header.
TEST_F(ServerTest, AllowOriginIsAddedOnlyForWhitelistedOrigins) {
    struct Case {
        std::string target;
        std::optional<std::string> origin;
        unsigned status;
        bool acao;
    } cases[] = {
        {"/health", std::nullopt, 200, false},
        {"/health", "https://evil.example", 200, false},
        {"/health", kOrigin, 200, true},
        {"/api/unknown", kOrigin, 404, true},
        {"/nothing", "https://evil.example", 404, false},
        {"/api", std::nullopt, 404, false},          // not an API path
        {"/API/folders", std::nullopt, 404, false},  // nor this
    };
    for (const auto& c : cases) {
        ProbeRequest req = get(c.target);
        if (c.origin) req.headers.push_back({"Origin", *c.origin});
        const ProbeResponse r = send(req);
        EXPECT_EQ(r.status, c.status) << c.target;
        EXPECT_EQ(r.header("Access-Control-Allow-Origin").has_value(), c.acao) << c.target;
        if (c.acao) {
            EXPECT_EQ(r.header("Access-Control-Allow-Origin"), c.origin);
        }
        if (c.status == 404) {
            EXPECT_EQ(r.body, "");
        }
    }
    // A 405 on a routed path carries both the echoed origin and the framework's Allow.
    const ProbeResponse mismatch = send({"PUT", "/health", {{"Origin", kOrigin}}, std::nullopt});
    EXPECT_EQ(mismatch.status, 405);
    EXPECT_EQ(mismatch.header("Access-Control-Allow-Origin"), kOrigin);
    EXPECT_EQ(mismatch.header("Allow"), "GET,HEAD");
}

// ---------------------------------------------------------------- listener

TEST_F(ServerTest, ListensOnIpv4LoopbackOnly) {
    // A connection to the IPv6 loopback on the server's port is refused. SERVER_RUNNING is still
    // set, so the refusal comes from the bind address and not from a stopped server.
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket s(io);
    boost::system::error_code ec;
    s.connect({boost::asio::ip::address_v6::loopback(), server.port()}, ec);
    EXPECT_EQ(ec, boost::asio::error::connection_refused);
    EXPECT_TRUE(SERVER_RUNNING.load());
}

TEST(ServerListener, BindFailureIsReportedOnceAndServingEnds) {
    boost::asio::io_context io;
    // Without address reuse: the port is plainly taken, on every system.
    boost::asio::ip::tcp::acceptor holder(io, {boost::asio::ip::address_v4::loopback(), 0}, false);
    const auto port = holder.local_endpoint().port();

    ServerConfig cfg;
    cfg.endpoint.port(port);
    ::testing::internal::CaptureStderr();
    std::promise<void> done;
    // The completion handler runs whether serve returns or throws, so the promise is fulfilled
    // either way.
    boost::asio::co_spawn(runtime().io(), serve(cfg, nullptr, "t"), [&](std::exception_ptr) { done.set_value(); });
    // The ten-second bound makes a serve that never ends fail the test instead of hanging it.
    ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const std::string err = ::testing::internal::GetCapturedStderr();
    // stderr must hold exactly this one line. A second report, or any other output, fails the
    // comparison.
    EXPECT_EQ(err, "[qvzu] 本地服务启动失败（127.0.0.1:" + std::to_string(port) +
                       " 可能被占用）: " + testing::os_failure_text(testing::OsFailure::AddressInUse) + "\n");
    // After the failed bind, SERVER_RUNNING is left false.
    EXPECT_FALSE(SERVER_RUNNING.load());
}

TEST(ServerListener, RunningFlagIsSetBeforeTheFirstAccept) {
    std::atomic<bool> seen{false};
    TestApiServer server(nullptr, [&](ServerConfig& c) {
        // Wraps the fixture's own on_listening. It records SERVER_RUNNING at the moment listening
        // is reported, then calls the original so the fixture still receives the port.
        c.on_listening = [&, inner = c.on_listening](std::uint16_t p) {
            seen = SERVER_RUNNING.load();
            inner(p);
        };
    });
    // Checked after construction: the flag was already true when on_listening ran.
    EXPECT_TRUE(seen.load());
}

}  // namespace
}  // namespace dedu

/*
 * Tests HttpClient::get against local peers: TestHttpServer for scripted replies, LoopbackPeer for
 * raw bytes and proxy behaviour, and TlsTestServer for https. Each get runs as a coroutine on the
 * fixture's Runtime and reports to a BodySink: on_head with the final status and length, then
 * on_data with body chunks. GetResult's outcome distinguishes no response, stopped at the head, a
 * failed body, an abort by the sink, and completion. Covered: redirects and their limit, 1xx
 * heads, proxies from the environment, TLS trust and https-only, timeouts and the low-speed bound,
 * .invalid names, unusable URLs, StringSink, user agent, connection reuse, concurrency, server
 * shutdown, option checks and status_text.
 */
#include "core/http_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "core/runtime.hpp"
#include "support/test_http_server.hpp"
#include "support/tls_server.hpp"

namespace dedu {
namespace {

using namespace std::chrono_literals;
using testing::generated_body;
using testing::TestHttpServer;
using testing::TestReply;
using Outcome = GetResult::Outcome;
using tcp = asio::ip::tcp;
// as_tuple delivers the error code inside a tuple instead of throwing, so the peer coroutines
// below just return when a socket fails or closes.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// Converts outcomes to names, so a failed comparison prints which outcome was returned.
const char* outcome_name(Outcome o) {
    switch (o) {
        case Outcome::Complete: return "Complete";
        case Outcome::NoResponse: return "NoResponse";
        case Outcome::BodyFailed: return "BodyFailed";
        case Outcome::StoppedAtHead: return "StoppedAtHead";
        case Outcome::AbortedBySink: return "AbortedBySink";
    }
    return "?";
}

// Records what the client delivers; can stop at the head.
struct RecordingSink final : BodySink {
    // When true, on_head returns false, which the tests expect to end as StoppedAtHead without
    // reading the body.
    bool stop_at_head = false;
    std::vector<std::pair<unsigned, std::optional<std::uint64_t>>> heads;
    std::string body;

    // Records every head call, so tests can assert that exactly one head reached the sink.
    bool on_head(unsigned status, std::optional<std::uint64_t> length) override {
        heads.emplace_back(status, length);
        return !stop_at_head;
    }
    // Returns true to keep reading. Data arriving before the single head fails the test.
    bool on_data(std::string_view chunk) override {
        EXPECT_EQ(heads.size(), 1u) << "data before the head";
        body.append(chunk);
        return true;
    }
};

// A loopback peer for what the test server does not script: runs `session`
// for every connection, on a thread of its own.
class LoopbackPeer {
public:
    using Session = std::function<asio::awaitable<void>(tcp::socket)>;
    // The acceptor and port are already set up by member initializers, which run in declaration
    // order. The accept loop is spawned before the thread starts running io_.
    explicit LoopbackPeer(Session session) : session_(std::move(session)) {
        asio::co_spawn(io_, accept_loop(), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    // stop() makes run() return even with sessions still open, so join does not wait for the
    // client.
    ~LoopbackPeer() {
        io_.stop();
        thread_.join();
    }
    LoopbackPeer(const LoopbackPeer&) = delete;
    LoopbackPeer& operator=(const LoopbackPeer&) = delete;

    std::string url(std::string_view target) const {
        return "http://127.0.0.1:" + std::to_string(port_) + std::string(target);
    }

private:
    // An accept error ends the loop. Each connection is spawned separately, so sessions run
    // concurrently.
    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, sock] = co_await acceptor_.async_accept(kNoThrow);
            if (ec) co_return;
            asio::co_spawn(io_, session_(std::move(sock)), asio::detached);
        }
    }

    asio::io_context io_;
    // Port 0 lets the OS pick a free port, and port_ reads it back. This works only because
    // acceptor_ is declared before port_.
    tcp::acceptor acceptor_{io_, {asio::ip::make_address("127.0.0.1"), 0}};
    const std::uint16_t port_ = acceptor_.local_endpoint().port();
    Session session_;
    std::thread thread_;
};

// Answers the request with the bytes given for its target, as they stand, then closes.
asio::awaitable<void> answer_raw(tcp::socket sock, std::map<std::string, std::string> answers) {
    // Reads through the end of the head only; any request body is ignored.
    std::string head;
    if (auto [ec, n] = co_await asio::async_read_until(sock, asio::dynamic_buffer(head), "\r\n\r\n", kNoThrow); ec)
        co_return;
    // The target is the text between the first and second spaces of the request line.
    const auto from = head.find(' ') + 1;  // "GET <target> HTTP/1.1"
    const auto it = answers.find(head.substr(from, head.find(' ', from) - from));
    // An unknown target is closed without an answer.
    if (it == answers.end()) co_return;
    if (auto [ec, n] = co_await asio::async_write(sock, asio::buffer(it->second), kNoThrow); ec) co_return;
    boost::system::error_code ignored;
    // Half-closes the connection, so a reply without a length or chunking ends here for the
    // client.
    sock.shutdown(tcp::socket::shutdown_send, ignored);
}

// Copies one direction of a tunnel until it ends.
asio::awaitable<void> relay(tcp::socket& from, tcp::socket& to) {
    // 16 KiB buffer held in the coroutine frame.
    char buf[16384];
    for (;;) {
        auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), kNoThrow);
        if (ec) break;
        if (auto [wec, w] = co_await asio::async_write(to, asio::buffer(buf, n), kNoThrow); wec) break;
    }
    boost::system::error_code ignored;
    // Passes end of stream on, so the other direction's peer sees it too.
    to.shutdown(tcp::socket::shutdown_send, ignored);
}

// Tunnels a CONNECT to the loopback port it names, as an HTTP proxy does.
asio::awaitable<void> tunnel(tcp::socket client, std::atomic<int>& tunnels) {
    using namespace asio::experimental::awaitable_operators;
    std::string head;
    if (auto [ec, n] = co_await asio::async_read_until(client, asio::dynamic_buffer(head), "\r\n\r\n", kNoThrow); ec)
        co_return;
    constexpr std::string_view prefix = "CONNECT 127.0.0.1:";
    if (!head.starts_with(prefix)) co_return;
    const auto port = static_cast<std::uint16_t>(std::stoul(head.substr(prefix.size())));
    tcp::socket server(client.get_executor());
    if (auto [ec] = co_await server.async_connect({asio::ip::make_address("127.0.0.1"), port}, kNoThrow); ec) co_return;
    // The Via field gives the proxy's own 200 head a field that must not show up at the sink.
    const std::string established = "HTTP/1.1 200 Connection established\r\nVia: 1.1 test-proxy\r\n\r\n";
    if (auto [ec, n] = co_await asio::async_write(client, asio::buffer(established), kNoThrow); ec) co_return;
    // Counted only once the tunnel is set up; the proxy test expects one per request.
    ++tunnels;
    // && runs both directions concurrently and finishes only when both have ended.
    co_await (relay(client, server) && relay(server, client));
}

class HttpClientTest : public ::testing::Test {
protected:
    // Returns nullptr after recording the failure if create refused the options, so the test stops
    // there instead of using an empty result.
    std::shared_ptr<HttpClient> client(HttpClientOptions o = {}) {
        auto c = HttpClient::create(std::move(o));
        EXPECT_TRUE(c.has_value()) << (c ? "" : c.error());
        return c ? *c : nullptr;
    }

    template <class T>
    T run(asio::awaitable<T> a) {
        // Runs the coroutine on rt.io() and blocks until it ends. future.get() rethrows anything
        // the coroutine threw.
        return asio::co_spawn(rt.io(), std::move(a), asio::use_future).get();
    }

    GetResult get(HttpClient& c, const std::string& url, BodySink& sink) { return run(c.get(url, sink)); }

    Runtime rt{2};
    TestHttpServer server;
};

// Each case gets its own path, /case/<index>, with the index taken from the pointer difference. In
// the stopped-at-head case, the 4 MiB body is never read, but its length still reaches the sink.
TEST_F(HttpClientTest, FinalResponseIsDeliveredToTheSink) {
    struct Case {
        const char* name;
        TestReply reply;
        bool stop_at_head;
        Outcome outcome;
        unsigned status;
        std::string body;
        std::optional<std::uint64_t> length;
    } cases[] = {
        {"200 with body", TestReply::text(200, "hello"), false, Outcome::Complete, 200, "hello", 5},
        {"404 body read", TestReply::text(404, "missing"), false, Outcome::Complete, 404, "missing", 7},
        {"404 stopped at head", TestReply{.status = 404, .generated_bytes = 4u << 20}, true, Outcome::StoppedAtHead,
         404, "", 4u << 20},
        {"204 empty", TestReply{.status = 204}, false, Outcome::Complete, 204, "", std::nullopt},
        {"503", TestReply::text(503, "busy"), false, Outcome::Complete, 503, "busy", 4},
        {"chunked generated", TestReply{.generated_bytes = 300000, .chunked = true}, false, Outcome::Complete, 200,
         generated_body(300000), std::nullopt},
        {"302 without Location is final", TestReply::text(302, "here"), false, Outcome::Complete, 302, "here", 4},
    };
    auto c = client();
    for (auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        const std::string path = std::string("/case/") + std::to_string(&tc - cases);
        server.set(path, tc.reply);
        RecordingSink sink;
        sink.stop_at_head = tc.stop_at_head;
        const GetResult r = get(*c, server.url(path), sink);
        EXPECT_EQ(outcome_name(r.outcome), std::string(outcome_name(tc.outcome))) << r.error;
        EXPECT_EQ(r.status, tc.status);
        ASSERT_EQ(sink.heads.size(), 1u);
        EXPECT_EQ(sink.heads[0].first, tc.status);
        // A 204 carries no body, so its reported length is not checked.
        if (tc.status != 204) {
            EXPECT_EQ(sink.heads[0].second, tc.length);
        }
        EXPECT_EQ(sink.body.size(), tc.body.size());
        // Compared with ==, so a mismatch in the 300000-byte body reports only a bool instead of
        // printing it.
        EXPECT_TRUE(sink.body == tc.body);
        // An empty error is required only for these outcomes.
        if (tc.outcome == Outcome::Complete || tc.outcome == Outcome::StoppedAtHead) {
            EXPECT_EQ(r.error, "");
        }
    }
}

// The sink hears of the final head only, with that head's own fields: not a
// 1xx head's, nor a redirect's.
TEST_F(HttpClientTest, TheReportedHeadIsTheFinalOneWithItsOwnFields) {
    // Tail of a chunked reply whose body is "hello", added after several status lines below.
    const std::string chunked_hello = "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n5\r\nhello\r\n0\r\n\r\n";
    struct Case {
        const char* name;
        std::map<std::string, std::string> answers;  // by target; "/" is asked for
        std::optional<std::uint64_t> length;
    } cases[] = {
        {"1xx heads and their fields are passed over",
         {{"/", "HTTP/1.1 100 Continue\r\n\r\n"
                "HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\nContent-Length: 99\r\n\r\n"
                "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nhello"}},
         std::nullopt},
        {"a length beside chunked coding is no length",
         {{"/", "HTTP/1.1 200 OK\r\nContent-Length: 999\r\n" + chunked_hello}},
         std::nullopt},
        {"a head without fields", {{"/", "HTTP/1.0 200 OK\r\n\r\nhello"}}, std::nullopt},
        {"a redirect's length is not the final head's",
         {{"/", "HTTP/1.1 302 Found\r\nLocation: /final\r\nContent-Length: 5\r\nConnection: close\r\n\r\nmoved"},
          {"/final", "HTTP/1.1 200 OK\r\n" + chunked_hello}},
         std::nullopt},
        {"a redirect's chunked coding is not the final head's",
         {{"/", "HTTP/1.1 302 Found\r\nLocation: /final\r\n" + chunked_hello},
          {"/final", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello"}},
         5},
    };
    auto c = client();
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        // A fresh peer for each case, with answers taken by reference from the current case. The
        // peer stops when it goes out of scope at the end of the iteration.
        LoopbackPeer peer([&](tcp::socket s) { return answer_raw(std::move(s), tc.answers); });
        RecordingSink sink;
        const GetResult r = get(*c, peer.url("/"), sink);
        EXPECT_EQ(outcome_name(r.outcome), std::string("Complete")) << r.error;
        EXPECT_EQ(r.status, 200u);
        ASSERT_EQ(sink.heads.size(), 1u);
        EXPECT_EQ(sink.heads[0].first, 200u);
        EXPECT_EQ(sink.heads[0].second, tc.length);
        EXPECT_EQ(sink.body, "hello");
    }
}

// Through a proxy (named in the environment, as a user's may be), the head
// reported is the server's, never the proxy's answer to CONNECT.
TEST_F(HttpClientTest, AProxysAnswerToConnectIsNoHead) {
    // https_proxy sends the request through the tunnelling peer. Both spellings of no_proxy are
    // cleared, so loopback is not bypassed.
    testing::TlsTestServer tls;
    tls.put("/a.txt", "tls body");
    std::atomic<int> tunnels{0};
    LoopbackPeer proxy([&](tcp::socket s) { return tunnel(std::move(s), tunnels); });
    testing::ScopedEnv via("https_proxy", proxy.url("").c_str());
    testing::ScopedEnv no_bypass("no_proxy", nullptr);
    testing::ScopedEnv no_bypass_upper("NO_PROXY", nullptr);
    // With reuse off, each request opens its own tunnel, giving the count of 2 checked at the end.
    auto c = client({.reuse_connections = false, .ca_file = tls.ca_file().string()});
    struct Case {
        const char* target;
        unsigned status;
        std::optional<std::uint64_t> length;
    } cases[] = {{"/a.txt", 200, 8}, {"/status/500", 500, std::nullopt}};
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.target);
        RecordingSink sink;
        // The 500 case stops at the head and expects no length, so only its status is checked.
        sink.stop_at_head = tc.status != 200;
        const GetResult r = get(*c, tls.https_url(tc.target), sink);
        EXPECT_EQ(r.status, tc.status) << r.error;
        ASSERT_EQ(sink.heads.size(), 1u);
        EXPECT_EQ(sink.heads[0].first, tc.status);
        if (tc.length) {
            EXPECT_EQ(sink.heads[0].second, tc.length);
            EXPECT_EQ(sink.body, "tls body");
        }
    }
    EXPECT_EQ(tunnels, 2);  // both went through the proxy
}

// The request counts show that /redirect/N/ok takes N redirects. With a limit of 3, /redirect/3/ok
// makes 4 requests and ends at /redirect/0/ok, which answers "final". /redirect/4/ok would need a
// fourth redirect: after 4 requests the client stops with no response and reports no head.
TEST_F(HttpClientTest, RedirectsAreFollowedUpToTheLimit) {
    server.set("/ok", TestReply::text(200, "final"));
    auto c = client({.redirect_limit = 3});

    RecordingSink within;
    GetResult r = get(*c, server.url("/redirect/3/ok"), within);
    EXPECT_EQ(r.outcome, Outcome::Complete) << r.error;
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(within.body, "final");
    ASSERT_EQ(within.heads.size(), 1u);  // the redirect heads are not reported
    EXPECT_EQ(within.heads[0].first, 200u);
    ASSERT_TRUE(server.wait_for_requests(4));
    EXPECT_EQ(server.requests().back().target, "/redirect/0/ok");

    RecordingSink beyond;
    r = get(*c, server.url("/redirect/4/ok"), beyond);
    EXPECT_EQ(r.outcome, Outcome::NoResponse);
    EXPECT_EQ(r.status, 0u);
    EXPECT_NE(r.error, "");
    EXPECT_TRUE(beyond.heads.empty());
    EXPECT_EQ(server.requests().size(), 4u + 4u);  // the fourth redirect is not followed
}

// A limit of 0 turns the very first redirect into no response, before any head reaches the sink.
TEST_F(HttpClientTest, ZeroRedirectLimitFailsTheFirstRedirect) {
    server.set("/ok", TestReply::text(200, "final"));
    auto c = client({.redirect_limit = 0});
    RecordingSink sink;
    const GetResult r = get(*c, server.url("/redirect/1/ok"), sink);
    EXPECT_EQ(r.outcome, Outcome::NoResponse);
    EXPECT_TRUE(sink.heads.empty());
}

// Locations with file: or ftp: schemes end the exchange with an error and no head, and nothing is
// read from them.
TEST_F(HttpClientTest, RedirectToAnotherProtocolIsNotFollowed) {
    server.set("/to-file", TestReply::redirect("file:///etc/hostname"));
    server.set("/to-ftp", TestReply::redirect("ftp://127.0.0.1/x"));
    auto c = client();
    for (const char* path : {"/to-file", "/to-ftp"}) {
        SCOPED_TRACE(path);
        RecordingSink sink;
        const GetResult r = get(*c, server.url(path), sink);
        EXPECT_EQ(r.outcome, Outcome::NoResponse);
        EXPECT_NE(r.error, "");
        EXPECT_TRUE(sink.heads.empty());
        EXPECT_EQ(sink.body, "");
    }
}

// Only 301, 302, 303, 307 and 308 are followed; any other 3xx with a
// Location is the final answer, body and all.
TEST_F(HttpClientTest, OnlyTheFiveRedirectStatusesAreFollowed) {
    server.set("/final", TestReply::text(200, "final"));
    struct Case {
        const char* name;
        unsigned status;
        bool followed;
    } cases[] = {
        {"300 Multiple Choices", 300, false},
        {"301 Moved Permanently", 301, true},
        {"302 Found", 302, true},
        {"303 See Other", 303, true},
        {"304 Not Modified", 304, false},
        {"305 Use Proxy", 305, false},
        {"306, unused", 306, false},
        {"307 Temporary Redirect", 307, true},
        {"308 Permanent Redirect", 308, true},
        {"399, unassigned", 399, false},
    };
    auto c = client();
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        const std::string path = "/moved/" + std::to_string(tc.status);
        TestReply moved = TestReply::redirect("/final", tc.status);
        // Every status except 304 gets the body "moved", which must reach the sink whenever the
        // 3xx is final.
        if (tc.status != 304) moved.body = "moved";  // a 304 has no body
        server.set(path, moved);
        const std::size_t before = server.requests().size();
        RecordingSink sink;
        const GetResult r = get(*c, server.url(path), sink);
        EXPECT_EQ(outcome_name(r.outcome), std::string("Complete")) << r.error;
        EXPECT_EQ(r.status, tc.followed ? 200u : tc.status);
        ASSERT_EQ(sink.heads.size(), 1u);
        EXPECT_EQ(sink.heads[0].first, r.status);
        EXPECT_EQ(sink.body, tc.followed ? "final" : tc.status == 304 ? "" : "moved");
        // One request when the 3xx is final, two when it is followed.
        EXPECT_EQ(server.requests().size(), before + (tc.followed ? 2 : 1));
    }
}

// A proxy that answers kStart with a redirect to `location`, and
// every other address with 200 "ok"; it notes each address asked for.
struct RedirectingProxy {
    // The absolute-form address that the proxy sees in the request line.
    static constexpr std::string_view kStart = "http://origin.example/dir/start";
    std::mutex m;
    std::string location;
    std::vector<std::string> asked;
};

// Because the client talks to a proxy, the request line carries the whole address. It is recorded
// under the mutex, since this runs on the peer's thread while the test reads asked.
asio::awaitable<void> answer_as_proxy(tcp::socket sock, RedirectingProxy& proxy) {
    std::string head;
    if (auto [ec, n] = co_await asio::async_read_until(sock, asio::dynamic_buffer(head), "\r\n\r\n", kNoThrow); ec)
        co_return;
    const auto from = head.find(' ') + 1;  // "GET <address> HTTP/1.1"
    const std::string target = head.substr(from, head.find(' ', from) - from);
    std::string answer;
    {
        std::lock_guard lk(proxy.m);
        proxy.asked.push_back(target);
        // The start address gets a 302 with the current Location and an empty body. Every other
        // address gets "ok".
        answer = target == RedirectingProxy::kStart
                     ? "HTTP/1.1 302 Found\r\nLocation: " + proxy.location + "\r\nContent-Length: 0\r\n\r\n"
                     : "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    }
    if (auto [ec, n] = co_await asio::async_write(sock, asio::buffer(answer), kNoThrow); ec) co_return;
    boost::system::error_code ignored;
    sock.shutdown(tcp::socket::shutdown_send, ignored);
}

// A Location is read against the address it answered, and then as an
// address given directly is (normalize_url): its host in UTF-8 in the IDNA
// form, the bytes a browser escapes escaped. Through a proxy (named in the
// environment, as a user's may be), which is asked for each address whole,
// so no name needs to resolve.
TEST_F(HttpClientTest, ALocationIsReadAsAnAddressGivenDirectly) {
    struct Case {
        const char* name;
        std::string location;
        std::string asked;  // the address the redirect leads to
    } cases[] = {
        {"a host in UTF-8", "http://例子.example/a.png", "http://xn--fsqu00a.example/a.png"},
        {"a host in full-width letters", "http://ｅｘａｍｐｌｅ．ｃｏｍ/a.png", "http://example.com/a.png"},
        {"a path in UTF-8 with a blank", "http://origin.example/图 片.png?a b",
         "http://origin.example/%E5%9B%BE%20%E7%89%87.png?a%20b"},
        {"a reference beside the address", "b/c.png", "http://origin.example/dir/b/c.png"},
    };
    // Shared with the peer's thread and guarded by state.m.
    RedirectingProxy state;
    LoopbackPeer proxy([&](tcp::socket s) { return answer_as_proxy(std::move(s), state); });
    testing::ScopedEnv via("http_proxy", proxy.url("").c_str());
    testing::ScopedEnv no_bypass("no_proxy", nullptr);
    testing::ScopedEnv no_bypass_upper("NO_PROXY", nullptr);
    // Each of the two requests opens its own connection to the proxy.
    auto c = client({.reuse_connections = false});
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        {
            std::lock_guard lk(state.m);
            state.location = tc.location;
            state.asked.clear();
        }
        RecordingSink sink;
        const GetResult r = get(*c, std::string(RedirectingProxy::kStart), sink);
        EXPECT_EQ(outcome_name(r.outcome), std::string("Complete")) << r.error;
        EXPECT_EQ(r.status, 200u);
        EXPECT_EQ(sink.body, "ok");
        std::lock_guard lk(state.m);
        // The proxy saw exactly two addresses. For the relative case, "b/c.png" replaces the last
        // segment of .../dir/start, giving .../dir/b/c.png.
        EXPECT_EQ(state.asked, (std::vector<std::string>{std::string(RedirectingProxy::kStart), tc.asked}));
    }
}

// The request count works out as follows. The two trust failures and the plain-http refusal reach
// no handler. The https-only refusal makes 1 request, and the first case makes 1. The two followed
// redirects make 2 each, so 1+1+2+2 = 6 in all. Only the last case's second request uses the plain
// port.
TEST_F(HttpClientTest, HttpsTrustAndHttpsOnly) {
    testing::TlsTestServer tls;
    tls.put("/a.txt", "tls body");
    const std::string ca = tls.ca_file().string();
    struct Case {
        const char* name;
        HttpClientOptions options;
        std::string url;
        std::string body;   // when the exchange completes
        std::string error;  // beginning of the error text otherwise
    };
    // Error text that starts with this prefix is expected both for a refused http URL and for a
    // refused redirect to http.
    const std::string no_http = "Protocol \"http\" not supported";
    const Case cases[] = {
        {"trusted through the given authority", {.ca_file = ca}, tls.https_url("/a.txt"), "tls body", ""},
        {"not trusted by the system's authorities", {}, tls.https_url("/a.txt"), "", "SSL certificate problem"},
        {"not trusted through another authority",
         {.ca_file = tls.other_ca_file().string()},
         tls.https_url("/a.txt"),
         "",
         "SSL certificate problem"},
        {"https only refuses http", {.https_only = true}, tls.http_url("/a.txt"), "", no_http},
        {"https only refuses a redirect to http",
         {.ca_file = ca, .https_only = true},
         tls.https_url("/to-http/a.txt"),
         "",
         no_http},
        {"https only follows a redirect to https",
         {.ca_file = ca, .https_only = true},
         tls.https_url("/to-https/a.txt"),
         "tls body",
         ""},
        {"a redirect to http is followed otherwise", {.ca_file = ca}, tls.https_url("/to-http/a.txt"), "tls body", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto cl = client(c.options);
        RecordingSink sink;
        const GetResult r = get(*cl, c.url, sink);
        if (c.error.empty()) {
            EXPECT_EQ(r.outcome, Outcome::Complete) << r.error;
            EXPECT_EQ(r.status, 200u);
            EXPECT_EQ(sink.body, c.body);
        } else {
            EXPECT_EQ(r.outcome, Outcome::NoResponse);
            EXPECT_TRUE(r.error.starts_with(c.error)) << r.error;
            EXPECT_TRUE(sink.heads.empty());
        }
    }
    // Six requests were answered (the untrusted and http cases made none);
    // only the last case reached the plain port.
    ASSERT_TRUE(tls.wait_for_requests(6));
    std::size_t plain = 0;
    for (const auto& line : tls.requests())
        if (line.starts_with(std::to_string(tls.http_port()) + " ")) ++plain;
    EXPECT_EQ(plain, 1u);
}

// The connect bound is 5 s and the total bound 300 ms. A server that never answers and one that
// delays 60 s both end at the total bound, with no head.
TEST_F(HttpClientTest, NoAnswerWithinTheTotalTimeOutIsNoResponse) {
    server.set("/silent", TestReply{.never_answer = true});
    server.set("/late", TestReply{.delay = 60s});
    auto c = client({.connect_timeout = 5s, .total_timeout = 300ms});
    for (const char* path : {"/silent", "/late"}) {
        SCOPED_TRACE(path);
        RecordingSink sink;
        const GetResult r = get(*c, server.url(path), sink);
        EXPECT_EQ(r.outcome, Outcome::NoResponse);
        EXPECT_EQ(r.status, 0u);
        EXPECT_NE(r.error, "");
        EXPECT_TRUE(sink.heads.empty());
    }
}

// The body stops after 1000 bytes, either stalling until the 500 ms total bound or with the
// connection cut, in both plain and chunked coding. The head was already delivered, so the result
// is BodyFailed with status 200, and the sink holds exactly the first 1000 bytes.
TEST_F(HttpClientTest, BodyThatStopsAfterTheHeadIsBodyFailed) {
    struct Case {
        const char* name;
        TestReply reply;
    } cases[] = {
        {"stall", TestReply{.generated_bytes = 1u << 20, .stall_after = 1000}},
        {"stall chunked", TestReply{.generated_bytes = 1u << 20, .chunked = true, .stall_after = 1000}},
        {"connection cut", TestReply{.generated_bytes = 1u << 20, .cut_after = 1000}},
        {"connection cut chunked", TestReply{.generated_bytes = 1u << 20, .chunked = true, .cut_after = 1000}},
    };
    auto c = client({.total_timeout = 500ms});
    for (auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        const std::string path = std::string("/body/") + std::to_string(&tc - cases);
        server.set(path, tc.reply);
        RecordingSink sink;
        const GetResult r = get(*c, server.url(path), sink);
        EXPECT_EQ(outcome_name(r.outcome), std::string("BodyFailed")) << r.error;
        EXPECT_EQ(r.status, 200u);
        EXPECT_NE(r.error, "");
        ASSERT_EQ(sink.heads.size(), 1u);
        EXPECT_TRUE(sink.body == generated_body(1000)) << sink.body.size();
    }
}

// Without a total time-out, a peer that stops sending ends the exchange
// through the low-speed bound, before and after the head.
TEST_F(HttpClientTest, APeerThatStallsEndsTheExchangeAtTheLowSpeedBound) {
    struct Case {
        const char* name;
        TestReply reply;
        Outcome outcome;
    } cases[] = {
        {"no answer", TestReply{.never_answer = true}, Outcome::NoResponse},
        {"stall in the body", TestReply{.generated_bytes = 1u << 20, .stall_after = 1000}, Outcome::BodyFailed},
    };
    // No total bound is set. The exchange ends when fewer than 1024 bytes arrive within 1 s, which
    // is NoResponse if it happens before the head and BodyFailed after it.
    auto c = client({.connect_timeout = 5s, .low_speed = HttpClientOptions::LowSpeed{1024, 1s}});
    for (auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        const std::string path = std::string("/stalled/") + std::to_string(&tc - cases);
        server.set(path, tc.reply);
        RecordingSink sink;
        const GetResult r = get(*c, server.url(path), sink);
        EXPECT_EQ(outcome_name(r.outcome), std::string(outcome_name(tc.outcome))) << r.error;
        EXPECT_TRUE(r.error.starts_with("Operation too slow. Less than 1024 bytes/sec transferred the last 1 seconds"))
            << r.error;
    }
}

// Names under .invalid never resolve (RFC 6761): refused before any lookup,
// also after a redirect; "invalid" elsewhere in a name is no such name.
TEST_F(HttpClientTest, NamesUnderInvalidAreRefusedWithoutALookup) {
    server.set("/ok", TestReply::text(200, "ok"));
    server.set("/away", TestReply::redirect("http://files.Example.INVALID/a.png"));
    struct Case {
        const char* name;
        std::string url;
        std::string refused;  // the host named in the error; empty: answered
    } cases[] = {
        {"a name under .invalid", "http://updates.dedu.invalid/latest.json", "updates.dedu.invalid"},
        {"the top-level name itself", "https://invalid/", "invalid"},
        {"any case, a final dot", "http://x.InValid.:8080/", "x.InValid."},
        {"after a redirect", server.url("/away"), "files.Example.INVALID"},
        {"invalid as another label", "http://invalid.localhost:" + std::to_string(server.port()) + "/ok", ""},
    };
    auto c = client();
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        RecordingSink sink;
        const GetResult r = get(*c, tc.url, sink);
        if (tc.refused.empty()) {
            EXPECT_EQ(outcome_name(r.outcome), std::string("Complete")) << r.error;
            EXPECT_EQ(sink.body, "ok");
            continue;
        }
        EXPECT_EQ(outcome_name(r.outcome), std::string("NoResponse"));
        // The error names the host as written: case and final dot kept, port dropped.
        EXPECT_EQ(r.error, "Could not resolve host: " + tc.refused +
                               " (a name under .invalid never resolves, RFC 6761; it was not looked up)");
        EXPECT_TRUE(sink.heads.empty());
    }
}

// Binds a port and releases it when the acceptor closes at the end of the scope, so a connection
// attempt there is expected to be refused.
TEST_F(HttpClientTest, RefusedConnectionIsNoResponse) {
    std::uint16_t port;
    {
        asio::io_context io;
        asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        port = a.local_endpoint().port();
    }
    auto c = client();
    RecordingSink sink;
    const GetResult r = get(*c, "http://127.0.0.1:" + std::to_string(port) + "/", sink);
    EXPECT_EQ(r.outcome, Outcome::NoResponse);
    EXPECT_NE(r.error, "");
    EXPECT_TRUE(sink.heads.empty());
}

TEST_F(HttpClientTest, UnusableUrlIsNoResponse) {
    auto c = client();
    // Cases: empty, a scheme without a host, no scheme, unsupported schemes, an unclosed IPv6
    // bracket, and a port above 65535.
    for (const char* url : {"", "http://", "not a url", "ftp://127.0.0.1/x", "file:///etc/hostname", "http://[::1/",
                            "http://127.0.0.1:99999/"}) {
        SCOPED_TRACE(url);
        RecordingSink sink;
        const GetResult r = get(*c, url, sink);
        EXPECT_EQ(r.outcome, Outcome::NoResponse);
        EXPECT_EQ(r.status, 0u);
        EXPECT_NE(r.error, "");
        EXPECT_TRUE(sink.heads.empty());
    }
}

// A body of exactly cap bytes completes. One byte more, plain or chunked, makes the sink abort,
// and it keeps at most cap bytes. content_length reports the length from the head.
TEST_F(HttpClientTest, StringSinkCapAcceptsExactlyTheCap) {
    constexpr std::uint64_t cap = 200000;  // arrives in several pieces
    server.set("/exact", TestReply::generated(cap));
    server.set("/over", TestReply::generated(cap + 1));
    server.set("/over-chunked", TestReply{.generated_bytes = cap + 1, .chunked = true});
    auto c = client();

    StringSink exact(cap);
    GetResult r = get(*c, server.url("/exact"), exact);
    EXPECT_EQ(r.outcome, Outcome::Complete) << r.error;
    EXPECT_FALSE(exact.over_cap());
    EXPECT_TRUE(exact.body() == generated_body(cap));
    EXPECT_EQ(exact.status(), 200u);
    EXPECT_EQ(exact.content_length(), cap);

    for (const char* path : {"/over", "/over-chunked"}) {
        SCOPED_TRACE(path);
        StringSink over(cap);
        r = get(*c, server.url(path), over);
        EXPECT_EQ(r.outcome, Outcome::AbortedBySink);
        EXPECT_EQ(r.status, 200u);
        EXPECT_TRUE(over.over_cap());
        EXPECT_LE(over.body().size(), cap);
    }
}

TEST_F(HttpClientTest, StringSinkCanRefuseNon2xxBodies) {
    server.set("/missing", TestReply::text(404, "nope"));
    server.set("/fine", TestReply::text(201, "made"));
    auto c = client();

    // The second argument makes the sink stop at the head of a non-2xx reply. A 404 therefore ends
    // as StoppedAtHead with an empty body, while a 201 is read.
    StringSink refused(std::nullopt, /*read_only_2xx=*/true);
    GetResult r = get(*c, server.url("/missing"), refused);
    EXPECT_EQ(r.outcome, Outcome::StoppedAtHead);
    EXPECT_EQ(r.status, 404u);
    EXPECT_EQ(refused.body(), "");

    StringSink read(std::nullopt, true);
    r = get(*c, server.url("/fine"), read);
    EXPECT_EQ(r.outcome, Outcome::Complete);
    EXPECT_EQ(read.take_body(), "made");
}

TEST_F(HttpClientTest, UserAgentIsSentOnlyWhenSet) {
    server.set("/ua", TestReply::text(200, "x"));
    auto with = client({.user_agent = "ve-reraraded/1.1.0"});
    auto without = client();
    StringSink a, b;
    EXPECT_EQ(get(*with, server.url("/ua"), a).outcome, Outcome::Complete);
    EXPECT_EQ(get(*without, server.url("/ua"), b).outcome, Outcome::Complete);
    // The log keeps arrival order, so index 0 is the request from the client with the user agent.
    const auto log = server.requests();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].header("User-Agent"), "ve-reraraded/1.1.0");
    EXPECT_EQ(log[1].header("User-Agent"), std::nullopt);
    EXPECT_EQ(log[0].method, "GET");
}

// A fresh server each iteration, so its connection count starts at zero. Two gets share one
// connection with reuse on and use two with reuse off.
TEST_F(HttpClientTest, ConnectionReuseFollowsTheOption) {
    server.set("/a", TestReply::text(200, "a"));
    for (bool reuse : {true, false}) {
        SCOPED_TRACE(reuse);
        TestHttpServer fresh;
        fresh.set("/a", TestReply::text(200, "a"));
        auto c = client({.reuse_connections = reuse});
        for (int i = 0; i < 2; ++i) {
            StringSink s;
            const GetResult r = get(*c, fresh.url("/a"), s);
            ASSERT_EQ(r.outcome, Outcome::Complete) << r.error;
            EXPECT_EQ(s.body(), "a");
        }
        const auto log = fresh.requests();
        ASSERT_EQ(log.size(), 2u);
        EXPECT_EQ(fresh.connections(), reuse ? 1u : 2u);
        EXPECT_EQ(log[0].connection == log[1].connection, reuse);
    }
}

TEST_F(HttpClientTest, ManyConcurrentGetsHoldNoWorker) {
    constexpr int n = 50;
    // held keeps every reply back until release_held, so all 50 gets stay in flight together.
    server.set("/slow", TestReply{.body = "slow", .held = true});
    auto c = client();

    std::mutex m;
    std::condition_variable cv;
    std::vector<GetResult> results;
    std::vector<std::string> bodies;
    for (int i = 0; i < n; ++i) {
        rt.spawn([](std::shared_ptr<HttpClient> c, std::string url, std::mutex& m, std::condition_variable& cv,
                    std::vector<GetResult>& results, std::vector<std::string>& bodies) -> asio::awaitable<void> {
            StringSink sink;
            GetResult r = co_await c->get(url, sink);
            {
                std::lock_guard lk(m);
                results.push_back(std::move(r));
                bodies.push_back(sink.take_body());
                cv.notify_all();  // under the lock: the test may end as soon as it sees the last result
            }
        }(c, server.url("/slow"), m, cv, results, bodies));
    }
    // All requests are in flight at once although the runtime has two workers,
    // and the workers still run other work.
    ASSERT_TRUE(server.wait_for_requests(n));
    // This coroutine completes while 50 gets wait, so waiting gets do not occupy the runtime's
    // threads.
    EXPECT_EQ(run([]() -> asio::awaitable<int> { co_return 7; }()), 7);
    {
        std::lock_guard lk(m);
        EXPECT_TRUE(results.empty());
    }
    server.release_held();
    std::unique_lock lk(m);
    // Waits up to 60 s for all 50 results after the server releases them.
    ASSERT_TRUE(cv.wait_for(lk, 60s, [&] { return results.size() == n; }));
    for (int i = 0; i < n; ++i) {
        EXPECT_EQ(results[i].outcome, Outcome::Complete) << results[i].error;
        EXPECT_EQ(bodies[i], "slow");
    }
}

TEST_F(HttpClientTest, ScriptedSequenceAnswersInTurn) {
    // Replies are handed out in turn, and once the list is used up the last one repeats: the
    // fourth request also gets 200 "c". The query string differs per try, so the log can tell the
    // requests apart.
    server.set_sequence("/seq", {TestReply::text(503, "a"), TestReply::text(503, "b"), TestReply::text(200, "c")});
    auto c = client();
    std::vector<std::pair<unsigned, std::string>> got;
    for (int i = 0; i < 4; ++i) {
        StringSink s;
        const GetResult r = get(*c, server.url("/seq?try=" + std::to_string(i)), s);
        got.emplace_back(r.status, s.body());
    }
    const std::vector<std::pair<unsigned, std::string>> want = {{503, "a"}, {503, "b"}, {200, "c"}, {200, "c"}};
    EXPECT_EQ(got, want);
    const auto log = server.requests();
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[1].target, "/seq?try=1");
    // Arrival times never decrease along the log.
    for (std::size_t i = 1; i < log.size(); ++i) EXPECT_LE(log[i - 1].arrived, log[i].arrived);
}

// The server is destroyed while one reply has stalled after 10 body bytes and another is held. Its
// destructor returns without waiting for the client. The stalled get had its head and ends
// BodyFailed, and the held one ends NoResponse.
TEST_F(HttpClientTest, ServerStopsWithStalledAndHeldConnections) {
    auto local = std::make_unique<TestHttpServer>();
    local->set("/stall", TestReply{.generated_bytes = 1u << 20, .stall_after = 10});
    local->set("/held", TestReply{.body = "x", .held = true});
    auto c = client();
    std::promise<GetResult> stalled, held;
    auto fs = stalled.get_future(), fh = held.get_future();
    StringSink s1, s2;
    auto fetch = [](std::shared_ptr<HttpClient> c, std::string url, BodySink& sink,
                    std::promise<GetResult>& p) -> asio::awaitable<void> { p.set_value(co_await c->get(url, sink)); };
    rt.spawn(fetch(c, local->url("/stall"), s1, stalled));
    rt.spawn(fetch(c, local->url("/held"), s2, held));
    ASSERT_TRUE(local->wait_for_requests(2));
    local.reset();  // must not wait for the client
    EXPECT_EQ(fs.get().outcome, Outcome::BodyFailed);
    EXPECT_EQ(fh.get().outcome, Outcome::NoResponse);
}

// create refuses a zero or negative time-out, and a low-speed bound with zero bytes or a zero
// period. Positive values are accepted.
TEST(HttpClientCreate, RefusesNonPositiveTimeOuts) {
    EXPECT_FALSE(HttpClient::create({.connect_timeout = 0ms}).has_value());
    EXPECT_FALSE(HttpClient::create({.total_timeout = -1ms}).has_value());
    EXPECT_FALSE(HttpClient::create({.low_speed = HttpClientOptions::LowSpeed{0, 30s}}).has_value());
    EXPECT_FALSE(HttpClient::create({.low_speed = HttpClientOptions::LowSpeed{1024, 0s}}).has_value());
    EXPECT_TRUE(HttpClient::create({.connect_timeout = 15s, .total_timeout = 15s}).has_value());
}

// Known codes get their reason phrase. Codes without one, including 0, 299, 599 and 1000, get
// "<unknown-status>".
TEST(StatusText, CodeAndStandardReasonPhrase) {
    struct Case {
        unsigned code;
        const char* want;
    } cases[] = {
        {200, "200 OK"},
        {204, "204 No Content"},
        {301, "301 Moved Permanently"},
        {404, "404 Not Found"},
        {418, "418 I'm a teapot"},
        {429, "429 Too Many Requests"},
        {500, "500 Internal Server Error"},
        {503, "503 Service Unavailable"},
        {599, "599 <unknown-status>"},
        {299, "299 <unknown-status>"},
        {0, "0 <unknown-status>"},
        {1000, "1000 <unknown-status>"},
    };
    for (const auto& c : cases) EXPECT_EQ(status_text(c.code), c.want) << c.code;
}

}  // namespace
}  // namespace dedu

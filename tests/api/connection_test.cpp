// The server's connections over real sockets: restarts past TIME-WAIT and a
// second instance, memory that follows received bytes, time-outs, body
// deadlines and stalled stream writes, the connection cap and the shared
// budget of bodies, logged exceptions, and HTTP details (request framing,
// HTTP/1.0 event streams, absolute-form targets, UTF-8 checked across the
// pieces of a body).
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <poll.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "api/server.hpp"
#include "core/paths.hpp"
#include "core/runtime.hpp"
#include "support/api_fixture.hpp"
#include "support/fake_app_handle.hpp"
#include "support/wait.hpp"

namespace dedu {
namespace {

using namespace std::chrono_literals;
using testing::ApiEnv;
using testing::HttpProbe;
using testing::http_request;
using testing::json_of;
using testing::kAllowedOrigin;
using testing::ProbeRequest;
using testing::TestApiServer;

const ProbeRequest kHealth{"GET", "/health", {}, std::nullopt};

std::string post_head(const std::string& target, std::uint64_t length, const std::string& extra = "") {
    return "POST " + target + " HTTP/1.1\r\nHost: x\r\nOrigin: " + kAllowedOrigin +
           "\r\nContent-Length: " + std::to_string(length) + "\r\n" + extra + "\r\n";
}

// Calls f(local port, remote port, state, receive queue) for each IPv4 TCP socket.
template <class F>
void for_each_tcp_socket(F f) {
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    std::getline(tcp, line);  // the column names
    auto port_of = [](const std::string& address) {
        return std::stoul(address.substr(address.find(':') + 1), nullptr, 16);
    };
    while (std::getline(tcp, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues;
        fields >> slot >> local >> remote >> state >> queues;
        f(port_of(local), port_of(remote), state, std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16));
    }
}

// Sockets in TIME-WAIT whose local port is `port`.
int time_wait_count(std::uint16_t port) {
    int n = 0;
    for_each_tcp_socket([&](unsigned long local, unsigned long, const std::string& state, unsigned long) {
        if (state == "06" && local == port) ++n;
    });
    return n;
}

// Connections that wait in the listen queue of `port`, not yet accepted.
unsigned long accept_queue(std::uint16_t port) {
    unsigned long n = 0;
    for_each_tcp_socket([&](unsigned long local, unsigned long, const std::string& state, unsigned long rx_queue) {
        if (state == "0A" && local == port) n = rx_queue;
    });
    return n;
}

// Whether the kernel still has a socket of `server_port` to `client_port`,
// in any state.
bool server_side_exists(std::uint16_t server_port, std::uint16_t client_port) {
    bool found = false;
    for_each_tcp_socket([&](unsigned long local, unsigned long remote, const std::string&, unsigned long) {
        found = found || (local == server_port && remote == client_port);
    });
    return found;
}

// A figure of /proc/self/status in KiB ("VmRSS", "VmHWM").
long status_kib(const std::string& key) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with(key + ":")) return std::stol(line.substr(key.size() + 1));
    ADD_FAILURE() << "no " << key << " in /proc/self/status";
    return 0;
}

// Everything the server sends until it closes the connection.
std::string read_until_closed(HttpProbe& p, std::chrono::milliseconds timeout = 30s) {
    std::string out;
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        pollfd pfd{p.socket().native_handle(), POLLIN, 0};
        if (left.count() <= 0 || ::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) {
            ADD_FAILURE() << "the server did not close the connection";
            return out;
        }
        char buf[4096];
        boost::system::error_code ec;
        const std::size_t n = p.socket().read_some(boost::asio::buffer(buf), ec);
        out.append(buf, n);
        if (ec) return out;
    }
}

// ---------------------------------------------------------------- listener

TEST(ServerRestart, AnInstanceStartedRightAfterAnotherClosedConnectionsBindsAtOnce) {
    std::uint16_t port = 0;
    {
        TestApiServer first;
        port = first.port();
        // Connections the server closes itself stay in TIME-WAIT on its side.
        for (int i = 0; i < 3; ++i) {
            HttpProbe p(port);
            p.send_raw("GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
            EXPECT_EQ(p.read_response().status, 200);
            EXPECT_TRUE(p.closed_by_server());
        }
    }
    ASSERT_GT(time_wait_count(port), 0) << "nothing in TIME-WAIT: the case is not shown";

    ::testing::internal::CaptureStderr();
    std::unique_ptr<TestApiServer> second;
    EXPECT_NO_THROW(second =
                        std::make_unique<TestApiServer>(nullptr, [port](ServerConfig& c) { c.endpoint.port(port); }));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(second);
    EXPECT_EQ(http_request(port, kHealth).status, 200);
}

TEST(ServerRestart, ASecondInstanceBesideARunningOneGetsTheBindFailureLine) {
    TestApiServer running;
    ServerConfig cfg;
    cfg.endpoint.port(running.port());
    ::testing::internal::CaptureStderr();
    std::promise<void> done;
    boost::asio::co_spawn(runtime().io(), serve(cfg, nullptr, "t"), [&](std::exception_ptr) { done.set_value(); });
    ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[qvzu] 本地服务启动失败（127.0.0.1:" + std::to_string(running.port()) +
                  " 可能被占用）: Address already in use (os error 98)\n");
    // The first one still serves.
    EXPECT_EQ(http_request(running.port(), kHealth).status, 200);
}

// ---------------------------------------------------------------- memory

// ThreadSanitizer's shadow memory and per-thread caches take several times
// what the server allocates itself.
#ifdef __SANITIZE_THREAD__
constexpr long kPeakGrowthKib = 128 * 1024;
#else
constexpr long kPeakGrowthKib = 32 * 1024;
#endif

TEST(ServerMemory, AnnouncedBodiesTakeNoMemoryBeforeTheirBytesArrive) {
    // Each connection announces 100,000,000 bytes, is asked for its body, sends
    // one byte and stalls until the server gives up on it; meanwhile the
    // process's peak resident memory must stay near where it was.
    ApiEnv env(nullptr, [](ServerConfig& c) { c.body_timeout = 300ms; });
    constexpr int connections = 40;
    for (const std::string target : {"/api/folders", "/api/images/save", "/api/downloads"}) {
        SCOPED_TRACE(target);
        std::ofstream("/proc/self/clear_refs") << "5";  // VmHWM starts again from VmRSS
        const long before = status_kib("VmRSS");
        std::vector<std::unique_ptr<HttpProbe>> probes;
        for (int i = 0; i < connections; ++i) {
            probes.push_back(std::make_unique<HttpProbe>(env.port()));
            probes.back()->send_raw(post_head(target, 100000000, "Expect: 100-continue\r\n"));
        }
        for (auto& p : probes) {
            EXPECT_EQ(p->read_response().status, 100);  // the handler reads the body
            p->send_raw("{");
        }
        for (auto& p : probes) EXPECT_TRUE(p->closed_by_server(10s));
        const long grown = status_kib("VmHWM") - before;
        EXPECT_LT(grown, kPeakGrowthKib) << "peak grew by " << grown << " KiB";
    }
}

// ---------------------------------------------------------------- time-outs

struct Timeouts {
    std::chrono::milliseconds idle = 30s, header = 30s, body = 30s, stream_stall = 30s;
};

std::function<void(ServerConfig&)> with(Timeouts t, std::chrono::milliseconds sse_keep_alive = 20s) {
    return [t, sse_keep_alive](ServerConfig& c) {
        c.idle_timeout = t.idle;
        c.header_timeout = t.header;
        c.body_timeout = t.body;
        c.stream_stall_timeout = t.stream_stall;
        c.sse_keep_alive = sse_keep_alive;
    };
}

std::vector<std::string> temp_files_in(const std::filesystem::path& dir) {
    std::vector<std::string> out;
    if (!std::filesystem::exists(dir)) return out;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        if (e.path().filename().string().starts_with(".dedu-tmp-")) out.push_back(e.path().filename().string());
    return out;
}

TEST(ServerTimeouts, EachWaitOfAConnectionEndsAfterItsOwnTimeout) {
    // The other time-outs stay at 30 s, so a close within 10 s is this one's.
    const std::string picture_start =
        R"({"mode":"data","filename":"a.png","data_url":"data:;base64,)" + std::string(400 * 1024, 'A');
    struct Case {
        const char* name;
        Timeouts timeouts;
        std::string sent;  // then the client falls silent
        bool reply_first;  // a whole request whose reply is read first
    } cases[] = {
        {"nothing sent on a new connection", {.idle = 200ms}, "", false},
        {"idle on keep-alive after a reply", {.idle = 200ms}, "GET /health HTTP/1.1\r\nHost: x\r\n\r\n", true},
        {"half a request head", {.header = 200ms}, "GET /health HTTP/1.1\r\nHo", false},
        {"a body that stops", {.body = 200ms}, post_head("/api/folders", 100) + R"({"pa)", false},
        // Already partly decoded into a temporary file when it stops.
        {"a picture body that stops",
         {.body = 200ms},
         post_head("/api/images/save", picture_start.size() + 100) + picture_start,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir dir;
        testing::ScopedEnv save_root(paths::SAVE_ROOT_ENV, dir.path().c_str());
        auto server = std::make_unique<TestApiServer>(nullptr, with(c.timeouts));
        // Taken before connecting: the server's wait starts later than this
        // (at the accept, or once the reply is written, before it is read here).
        const auto started_before = std::chrono::steady_clock::now();
        HttpProbe p(server->port());
        if (!c.sent.empty()) p.send_raw(c.sent);
        if (c.reply_first) {
            EXPECT_EQ(p.read_response().status, 200);
        }
        EXPECT_TRUE(p.closed_by_server(10s));
        EXPECT_GE(std::chrono::steady_clock::now() - started_before, 200ms);
        server.reset();  // every request has ended
        EXPECT_TRUE(temp_files_in(dir.path()).empty());
    }
}

TEST(ServerTimeouts, ABodyThatKeepsComingIsNotCut) {
    // Each stall is timed, not the whole body.
    ApiEnv env(nullptr, with({.body = 1000ms}));
    HttpProbe p(env.port());
    const std::string body = R"({"path":"slow"})";
    p.send_raw(post_head("/api/folders", body.size()));
    for (char c : body) {
        p.send_raw(std::string(1, c));
        std::this_thread::sleep_for(100ms);  // a slow client: 1.5 s in all
    }
    const auto r = p.read_response();
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(std::filesystem::is_directory(env.root / "slow"));
}

std::string chunk(const std::string& data) {
    char size_line[32];
    std::snprintf(size_line, sizeof size_line, "%zx\r\n", data.size());
    return size_line + data + "\r\n";
}

TEST(ServerTimeouts, ABodyMustEndWithinADeadlineThatGrowsWithWhatArrives) {
    // Never silent for long enough for the stall time-out; the deadline is
    // 1 s plus 1 s per 10 KiB received.
    constexpr std::size_t honest_size = 40 * 1024;
    std::string honest = R"({"path":"honest","pad":")";
    honest += std::string(honest_size - honest.size() - 2, 'x') + R"("})";
    const std::string chunked_head = std::string("POST /api/folders HTTP/1.1\r\nHost: x\r\nOrigin: ") + kAllowedOrigin +
                                     "\r\nTransfer-Encoding: chunked\r\n\r\n";
    struct Case {
        const char* name;
        std::string head;
        bool chunked;
        std::string body;                    // sent in 1 KiB pieces, 20 a second; empty: one byte at a time, for ever
        std::chrono::milliseconds deadline;  // of a dripping body
    } cases[] = {
        {"a dripping body", post_head("/api/folders", 1000), false, "", 1000ms},
        {"a dripping chunked body", chunked_head, true, "", 1000ms},
        {"a dripping body that no route reads", "POST /health HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n",
         false, "", 1000ms},
        // Two seconds each, past the 1 s that the first bytes get.
        {"an honest slow body", post_head("/api/folders", honest_size), false, honest, {}},
        {"an honest slow chunked body", chunked_head, true, honest, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ApiEnv env(nullptr, [](ServerConfig& cfg) {
            cfg.body_timeout = 30s;
            cfg.body_deadline = 1s;
            cfg.body_bytes_per_sec = 10 * 1024;
        });
        HttpProbe p(env.port());
        const auto started = std::chrono::steady_clock::now();
        p.send_raw(c.head);
        if (c.body.empty()) {
            bool closed = false;
            while (!closed && std::chrono::steady_clock::now() - started < 15s) {
                try {
                    p.send_raw(c.chunked ? chunk("x") : "x");
                } catch (const boost::system::system_error&) {
                    closed = true;  // written after the server closed
                }
                closed = closed || p.closed_by_server(50ms);
            }
            EXPECT_TRUE(closed) << "still open after 15 s";
            const auto lasted = std::chrono::steady_clock::now() - started;
            EXPECT_GE(lasted, c.deadline);
            EXPECT_LT(lasted, c.deadline + 10s);
        } else {
            for (std::size_t at = 0; at < c.body.size(); at += 1024) {
                const std::string piece = c.body.substr(at, 1024);
                p.send_raw(c.chunked ? chunk(piece) : piece);
                std::this_thread::sleep_for(50ms);  // a slow client
            }
            if (c.chunked) p.send_raw("0\r\n\r\n");
            const auto r = p.read_response();
            EXPECT_EQ(r.status, 200) << r.body;
            EXPECT_TRUE(std::filesystem::is_directory(env.root / "honest"));
            EXPECT_GT(std::chrono::steady_clock::now() - started, 1s) << "the row does not pass the small deadline";
        }
    }
}

// ---------------------------------------------------------------- limits

TEST(ServerLimits, ConnectionsBeyondTheCapWaitUntilOthersClose) {
    TestApiServer server(nullptr, [](ServerConfig& c) { c.max_connections = 3; });
    std::vector<std::unique_ptr<HttpProbe>> held;
    for (int i = 0; i < 3; ++i) {
        held.push_back(std::make_unique<HttpProbe>(server.port()));
        EXPECT_EQ(held.back()->send(kHealth).status, 200);
    }
    // Far more than the cap, each with a request waiting.
    std::vector<std::unique_ptr<HttpProbe>> waiting;
    for (int i = 0; i < 40; ++i) {
        waiting.push_back(std::make_unique<HttpProbe>(server.port()));
        waiting.back()->send_raw("GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    }
    EXPECT_TRUE(testing::wait_until([&] { return accept_queue(server.port()) == waiting.size(); }, 10s))
        << accept_queue(server.port()) << " in the listen queue";
    // The held connections still work meanwhile.
    EXPECT_EQ(held.front()->send(kHealth).status, 200);
    held.clear();
    // Three at a time, in turn, as each client closes after its reply.
    for (auto& p : waiting) {
        EXPECT_EQ(p->read_response().status, 200);
        p->close();
    }
    EXPECT_EQ(http_request(server.port(), kHealth).status, 200);
}

TEST(ServerLimits, ABodyBeyondTheSharedBudgetIsRefusedWhileAnOlderOneArrives) {
    // A route that keeps the pieces of its body as they are handed on.
    constexpr std::size_t budget = 4 * 1024 * 1024;
    auto handed_on = std::make_shared<std::atomic<std::size_t>>(0);
    ApiEnv env(nullptr, [handed_on](ServerConfig& c) {
        c.body_budget = budget;
        c.routes = api_routes();
        c.routes.push_back({"/count", http::verb::post, [handed_on](Request& req) -> boost::asio::awaitable<Response> {
                                const BodyPieceHandler count =
                                    [handed_on](std::string_view piece) -> boost::asio::awaitable<std::size_t> {
                                    *handed_on += piece.size();
                                    co_return piece.size();
                                };
                                if (auto refused = co_await req.read_body_pieces(count)) co_return std::move(*refused);
                                co_return text_response(http::status::ok, std::to_string(handed_on->load()));
                            }});
    });
    auto folder_body = [](const std::string& name, std::size_t size) {
        std::string body = R"({"path":")" + name + R"(","pad":")";
        return body + std::string(size - body.size() - 2, 'x') + R"("})";
    };

    // The older body: 900 KiB of 1 MiB sent, then it waits.
    constexpr std::size_t older_size = 1024 * 1024;
    HttpProbe older(env.port());
    older.send_raw(post_head("/count", older_size) + std::string(900 * 1024, 'a'));
    ASSERT_TRUE(testing::wait_until([&] { return *handed_on > 0; }, 10s));
    // Each kept byte counts twice (the text and the record read from it): a
    // body that with all the older one holds would go beyond the budget is
    // refused, one that fits beside it is not.
    const std::size_t held = KEPT_BYTE_CHARGE * *handed_on;
    const std::size_t too_big = (budget - held) / KEPT_BYTE_CHARGE + 1;
    const auto refused = env.post("/api/folders", folder_body("refused", too_big));
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(refused.body,
              "Failed to buffer the request body: the server is receiving too much at once; try again later");
    EXPECT_EQ(refused.header("Access-Control-Allow-Origin"), kAllowedOrigin);
    EXPECT_FALSE(std::filesystem::exists(env.root / "refused"));
    EXPECT_EQ(env.post("/api/folders", folder_body("fits", 100 * 1024)).status, 200);
    // The picture route counts what it keeps of its body as well: a member
    // beside the record's fields is kept; a picture in a data: URL is written
    // as it arrives and holds none of it.
    const std::string padded = R"({"mode":"data","filename":"p.png","data_url":"data:;base64,AAAA","pad":")" +
                               std::string(too_big, 'x') + R"("})";
    const auto refused_picture = env.post("/api/images/save", padded);
    EXPECT_EQ(refused_picture.status, 503);
    EXPECT_EQ(refused_picture.body, refused.body);
    EXPECT_FALSE(std::filesystem::exists(env.root / "p.png"));
    const std::string picture = R"({"mode":"data","filename":"big.png","data_url":"data:image/png;base64,)" +
                                std::string(2 * too_big / 3 * 4, 'A') + R"("})";
    const auto saved = env.post("/api/images/save", picture);
    EXPECT_EQ(saved.status, 200) << saved.body;
    EXPECT_EQ(std::filesystem::file_size(env.root / "big.png"), 2 * too_big / 3 * 3);

    // Once the older one is done, the refused ones go through.
    older.send_raw(std::string(older_size - 900 * 1024, 'a'));
    const auto done = older.read_response();
    EXPECT_EQ(done.status, 200);
    EXPECT_EQ(done.body, std::to_string(older_size));
    EXPECT_EQ(env.post("/api/folders", folder_body("refused", too_big)).status, 200);
    EXPECT_EQ(env.post("/api/images/save", padded).status, 200);
    // A body alone is let in even when it is larger than the budget.
    EXPECT_EQ(env.post("/api/folders", folder_body("alone", 2 * budget)).status, 200);
}

// A batch whose folder dialog stays open: its job runs until the test ends it.
class OpenJob {
public:
    explicit OpenJob(std::function<void(ServerConfig&)> tune)
        : app(std::make_shared<testing::FakeAppHandle>(store.path())), env(app, std::move(tune)) {
        const auto r = env.post("/api/downloads",
                                R"({"folder_name":"t","items":[{"url":"http://127.0.0.1:9/a","filename":"a"}]})");
        EXPECT_EQ(r.status, 200) << r.body;
        id = json_of(r)["data"]["task_id"];
        EXPECT_TRUE(app->wait_dialogs(1));
    }
    ~OpenJob() { app->dismiss_all(); }

    std::string events_request(const char* version) const {
        return "GET /api/downloads/" + id + "/events " + version + "\r\nHost: x\r\nOrigin: " + kAllowedOrigin +
               "\r\n\r\n";
    }

    testing::TempDir store;
    std::shared_ptr<testing::FakeAppHandle> app;
    ApiEnv env;
    std::string id;
};

const std::string kWaiting =
    R"(event: snapshot)"
    "\n"
    R"(data: {"state":"waiting_folder","total":1,"done":0,"current":null,"succeeded":[],"failed":[],"folder":null,"error":null})"
    "\n\n";
const std::string kCancelled =
    R"(event: snapshot)"
    "\n"
    R"(data: {"state":"cancelled","total":1,"done":0,"current":null,"succeeded":[],"failed":[],"folder":null,"error":null})"
    "\n\n";

TEST(ServerTimeouts, AnEventStreamOfARunningJobIsNotClosed) {
    // Quiet for longer than every time-out between its keep-alives.
    OpenJob job(with({.idle = 200ms, .header = 200ms, .body = 200ms, .stream_stall = 200ms}, 700ms));
    HttpProbe p(job.env.port());
    p.send_raw(job.events_request("HTTP/1.1"));
    EXPECT_EQ(p.read_head().status, 200);
    std::string body;
    const std::string keep_alives = kWaiting + ":\n\n:\n\n";
    while (body.size() < keep_alives.size()) {
        auto piece = p.read_body_some(10s);
        ASSERT_TRUE(piece) << "the stream ended: " << body;
        body += *piece;
    }
    EXPECT_EQ(body, keep_alives);
    job.app->dismiss_all();
    while (auto piece = p.read_body_some(10s)) body += *piece;
    EXPECT_EQ(body, keep_alives + kCancelled);
}

// A streamed body of `pieces` numbered pieces of 16 KiB, written as fast as
// the connection takes them, and how its writes went.
struct Flood {
    static constexpr std::size_t kPieceBytes = 16 * 1024;
    static std::string piece(std::size_t i) {
        std::string s = "piece " + std::to_string(i) + " ";
        s.resize(kPieceBytes, '.');
        return s;
    }

    struct Writes {
        std::size_t taken = 0;
        std::chrono::steady_clock::time_point last_taken;
        std::optional<std::chrono::steady_clock::time_point> refused;
        bool ended = false;
    };

    static boost::asio::awaitable<void> write_all(std::shared_ptr<Flood> self, ResponseStream& out) {
        for (std::size_t i = 0; i < self->pieces; ++i) {
            const bool ok = co_await out.write(piece(i));
            std::lock_guard lk(self->m);
            if (!ok) {
                self->writes.refused = std::chrono::steady_clock::now();
                break;
            }
            ++self->writes.taken;
            self->writes.last_taken = std::chrono::steady_clock::now();
        }
        {
            std::lock_guard lk(self->m);
            self->writes.ended = true;
        }
        self->cv.notify_all();
    }

    // GET /flood on the API's routes.
    static std::function<void(ServerConfig&)> route(std::shared_ptr<Flood> self, std::chrono::milliseconds stall) {
        return [self, stall](ServerConfig& c) {
            c.stream_stall_timeout = stall;
            c.routes = api_routes();
            c.routes.push_back({"/flood", http::verb::get, [self](Request&) { return respond(self); }});
        };
    }

    static boost::asio::awaitable<Response> respond(std::shared_ptr<Flood> self) {
        Response r = empty_response(http::status::ok);
        r.stream = [self](ResponseStream& out) { return write_all(self, out); };
        co_return r;
    }

    Writes wait_end(std::chrono::milliseconds timeout = 30s) {
        std::unique_lock lk(m);
        EXPECT_TRUE(cv.wait_for(lk, timeout, [&] { return writes.ended; })) << "the stream did not end";
        return writes;
    }

    explicit Flood(std::size_t n) : pieces(n) {}
    const std::size_t pieces;
    std::mutex m;
    std::condition_variable cv;
    Writes writes;
};

constexpr auto kStall = 500ms;

TEST(ServerTimeouts, AStreamThatTheClientStopsReadingIsResetAfterTheStallTimeOut) {
    auto flood = std::make_shared<Flood>(4096);  // 64 MiB, far more than the kernel buffers hold
    TestApiServer server(nullptr, Flood::route(flood, kStall));
    // A receive buffer of 1 KiB, never read: the sends pile up on the
    // server's side until its writes stall.
    HttpProbe p(server.port(), "127.0.0.1", 1024);
    const std::uint16_t client_port = p.socket().local_endpoint().port();
    p.send_raw("GET /flood HTTP/1.1\r\nHost: x\r\n\r\n");

    const Flood::Writes w = flood->wait_end();
    ASSERT_TRUE(w.refused);
    EXPECT_GT(w.taken, 0u);
    EXPECT_LT(w.taken, flood->pieces);
    EXPECT_GE(*w.refused - w.last_taken, kStall);
    // Reset, not closed in turn behind the bytes it holds: nothing of the
    // connection is left on the server's side.
    EXPECT_TRUE(testing::wait_until([&] { return !server_side_exists(server.port(), client_port); }, 10s));
    EXPECT_EQ(http_request(server.port(), kHealth).status, 200);
}

TEST(ServerTimeouts, AClientThatReadsSlowlyGetsTheWholeStream) {
    // A longer stall time-out than the other test's: a reader paused by a
    // busy machine (a sanitizer build among parallel tests) is still reading.
    constexpr auto stall = 2s;
    auto flood = std::make_shared<Flood>(1024);  // 16 MiB
    TestApiServer server(nullptr, Flood::route(flood, stall));
    // A receive buffer that does not grow, read at most 16 KiB every 3 ms:
    // the server's writes wait for room again and again, and go on as it is
    // read, for more than the stall time-out in all.
    HttpProbe p(server.port(), "127.0.0.1", 1024 * 1024);
    const auto started = std::chrono::steady_clock::now();
    p.send_raw("GET /flood HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::string raw;
    for (;;) {
        char buf[16 * 1024];
        boost::system::error_code ec;
        raw.append(buf, p.socket().read_some(boost::asio::buffer(buf), ec));
        if (ec) break;
        std::this_thread::sleep_for(3ms);
    }
    ASSERT_GT(std::chrono::steady_clock::now() - started, stall)
        << "read too fast to show that each write is timed, not the stream";
    const Flood::Writes w = flood->wait_end();
    EXPECT_FALSE(w.refused);
    EXPECT_EQ(w.taken, flood->pieces);

    http::response_parser<http::string_body> parser;
    parser.eager(true);
    parser.body_limit(boost::none);
    boost::beast::error_code ec;
    parser.put(boost::asio::buffer(raw), ec);
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_TRUE(parser.is_done());
    const std::string& body = parser.get().body();
    ASSERT_EQ(body.size(), flood->pieces * Flood::kPieceBytes);
    for (std::size_t i = 0; i < flood->pieces; ++i)
        ASSERT_EQ(body.compare(i * Flood::kPieceBytes, Flood::kPieceBytes, Flood::piece(i)), 0) << "piece " << i;
}

// ---------------------------------------------------------------- exceptions

TEST(ServerExceptions, AConnectionEndedByAnExceptionIsLoggedAsOneLine) {
    TestApiServer server(nullptr, [](ServerConfig& c) {
        c.routes = api_routes();
        c.routes.push_back({"/boom", http::verb::get, [](Request&) -> boost::asio::awaitable<Response> {
                                throw std::runtime_error("handler failed");
                                co_return empty_response(http::status::ok);
                            }});
    });
    ::testing::internal::CaptureStderr();
    HttpProbe p(server.port());
    p.send_raw("GET /boom?x=1 HTTP/1.1\r\nHost: x\r\n\r\n");
    // The line is written before the connection is dropped.
    EXPECT_TRUE(p.closed_by_server(10s));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[qvzu] 连接处理异常（GET /boom）: handler failed\n");
    EXPECT_EQ(http_request(server.port(), kHealth).status, 200);
}

// ---------------------------------------------------------------- HTTP details

TEST(ServerHttp, ATransferEncodingThatLeavesTheBodysEndUnclearIsRefusedAndEndsTheConnection) {
    // A request from a refused origin whose body is a whole second request
    // from a whitelisted one: that must never run.
    const std::string hidden_body = R"({"path":"smuggled"})";
    const std::string hidden = std::string("POST /api/folders HTTP/1.1\r\nHost: x\r\nOrigin: ") + kAllowedOrigin +
                               "\r\nConnection: close\r\nContent-Length: " + std::to_string(hidden_body.size()) +
                               "\r\n\r\n" + hidden_body;
    struct Case {
        const char* name;
        const char* version;
        std::string fields;
        std::vector<unsigned> statuses;  // all the connection answers
    } cases[] = {
        {"no Transfer-Encoding: the second request is only pipelined", "HTTP/1.1", "", {403, 200}},
        {"sound: CHUNKED, the second request is its body", "HTTP/1.1", "Transfer-Encoding: CHUNKED\r\n", {403}},
        {"xchunked", "HTTP/1.1", "Transfer-Encoding: xchunked\r\n", {400}},
        {"chunked, identity", "HTTP/1.1", "Transfer-Encoding: chunked, identity\r\n", {400}},
        {"identity", "HTTP/1.1", "Transfer-Encoding: identity\r\n", {400}},
        {"gzip", "HTTP/1.1", "Transfer-Encoding: gzip\r\n", {400}},
        {"chunked with a parameter", "HTTP/1.1", "Transfer-Encoding: chunked;x=1\r\n", {400}},
        {"empty", "HTTP/1.1", "Transfer-Encoding: \r\n", {400}},
        {"chunked twice", "HTTP/1.1", "Transfer-Encoding: chunked, chunked\r\n", {400}},
        {"gzip, chunked", "HTTP/1.1", "Transfer-Encoding: gzip, chunked\r\n", {501}},
        {"gzip and chunked in two fields",
         "HTTP/1.1",
         "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n",
         {501}},
        {"chunked and gzip in two fields",
         "HTTP/1.1",
         "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n",
         {400}},
        {"chunked in two fields", "HTTP/1.1", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", {400}},
        {"gzip, then Content-Length", "HTTP/1.1", "Transfer-Encoding: gzip\r\nContent-Length: 0\r\n", {400}},
        {"Content-Length, then gzip", "HTTP/1.1", "Content-Length: 0\r\nTransfer-Encoding: gzip\r\n", {400}},
        {"chunked, then Content-Length", "HTTP/1.1", "Transfer-Encoding: chunked\r\nContent-Length: 0\r\n", {400}},
        {"HTTP/1.0 with chunked", "HTTP/1.0", "Connection: keep-alive\r\nTransfer-Encoding: chunked\r\n", {400}},
        {"HTTP/1.0 with gzip", "HTTP/1.0", "Connection: keep-alive\r\nTransfer-Encoding: gzip\r\n", {400}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ApiEnv env;
        HttpProbe p(env.port());
        p.send_raw(std::string("POST /api/folders ") + c.version + "\r\nHost: x\r\nOrigin: https://evil.example\r\n" +
                   c.fields + "\r\n" + hidden);
        for (const unsigned status : c.statuses) EXPECT_EQ(p.read_response().status, status);
        EXPECT_EQ(read_until_closed(p, 10s), "");
        EXPECT_EQ(std::filesystem::exists(env.root / "smuggled"), c.statuses.back() == 200);
    }
}

TEST(ServerHttp, AnHttp10ClientGetsTheEventStreamUnchunkedUntilTheConnectionCloses) {
    OpenJob job(nullptr);
    HttpProbe p(job.env.port());
    p.send_raw(job.events_request("HTTP/1.0"));
    // Read raw bytes, as a client that knows no chunks.
    std::string got;
    while (got.find("\r\n\r\n") == std::string::npos || !got.ends_with("\n\n")) {
        char buf[4096];
        pollfd pfd{p.socket().native_handle(), POLLIN, 0};
        ASSERT_GT(::poll(&pfd, 1, 10000), 0) << got;
        got.append(buf, p.socket().read_some(boost::asio::buffer(buf)));
    }
    job.app->dismiss_all();
    got += read_until_closed(p);
    const std::size_t end_of_head = got.find("\r\n\r\n");
    const std::string head = got.substr(0, end_of_head + 2), body = got.substr(end_of_head + 4);
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
    EXPECT_NE(head.find("Content-Type: text/event-stream\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("Connection: close\r\n"), std::string::npos) << head;
    EXPECT_EQ(head.find("Transfer-Encoding"), std::string::npos) << head;
    EXPECT_EQ(head.find("Content-Length"), std::string::npos) << head;
    EXPECT_EQ(body, kWaiting + kCancelled);
}

TEST(ServerHttp, AnAbsoluteFormTargetIsRoutedOnItsPath) {
    TestApiServer server;
    const std::string authority = "127.0.0.1:" + std::to_string(server.port());
    struct Case {
        std::string target;
        std::optional<std::string> origin;
        unsigned status;
    } cases[] = {
        {"http://" + authority + "/health", std::nullopt, 200},
        {"http://" + authority + "/health?x=1", std::nullopt, 200},
        {"HTTP://localhost/health", std::nullopt, 200},
        {"https://" + authority + "/health", std::nullopt, 200},
        {"http://" + authority + "/Health", std::nullopt, 404},
        {"http://" + authority, std::nullopt, 404},
        {"http://" + authority + "?health", std::nullopt, 404},
        {"http://" + authority + "/api/nothing", kAllowedOrigin, 404},
        {"http://" + authority + "/api/nothing", std::nullopt, 403},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        ProbeRequest req{"GET", c.target, {}, std::nullopt};
        if (c.origin) req.headers.push_back({"Origin", *c.origin});
        const auto r = http_request(server.port(), req);
        EXPECT_EQ(r.status, c.status) << r.body;
        if (c.status == 200) {
            EXPECT_EQ(json_of(r)["data"]["app"], "ve-reraraded");
        }
        if (c.status == 403) {
            EXPECT_EQ(json_of(r)["code"], 105);
        }
        EXPECT_EQ(r.header("Access-Control-Allow-Origin"), c.origin);
    }
}

TEST(ServerHttp, Utf8IsCheckedAcrossThePiecesOfABody) {
    ApiEnv env;
    // Bodies longer than a first piece, with characters of three bytes cut by
    // the piece boundaries.
    std::string chars;
    for (int i = 0; i < 30000; ++i) chars += "图";
    const std::string valid = R"({"path":")" + chars + R"("})";
    struct Case {
        const char* name;
        std::string body;
        std::optional<std::string> refusal;
    } cases[] = {
        {"valid", valid, std::nullopt},
        {"a bad byte far in", valid.substr(0, 70002) + "\xFF" + valid.substr(70002),
         "invalid utf-8 sequence of 1 bytes from index 70002"},
        {"cut at the end", valid.substr(0, 80001) + "\xE5\x9B", "incomplete utf-8 byte sequence from index 80001"},
    };
    ASSERT_EQ(valid.substr(70002, 1), "\xE5");  // a character starts there
    ASSERT_EQ(valid.substr(80001, 1), "\xE5");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = env.post("/api/folders", c.body);
        if (c.refusal) {
            EXPECT_EQ(r.status, 400);
            EXPECT_EQ(r.body, "Request body didn't contain valid UTF-8: " + *c.refusal);
        } else {
            EXPECT_EQ(r.header("Content-Type"), "application/json") << r.body.substr(0, 200);
        }
    }
    // A failed read wins over bad UTF-8 found before it.
    HttpProbe p(env.port());
    p.send_raw(post_head("/api/folders", 100) + "{\"path\":\"\xFF");
    p.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send);
    EXPECT_EQ(p.read_response().body, "Failed to buffer the request body: partial message");
}

}  // namespace
}  // namespace dedu

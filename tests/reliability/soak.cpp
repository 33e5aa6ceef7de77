// Load and soak over loopback. The server runs in a process of its own
// (dedu_reliability_server: the product's server with a stand-in desktop
// whose dialog answers a temporary folder); this program drives it, after a
// warm-up that gives the idle figures, in rounds of:
//
// - batches of two items whose first item the local download peer holds, so
//   they stay running, with event streams open on them (four per batch);
// - then the requests over keep-alive connections, request i on connection
//   i % connections, each connection one request after another: health,
//   folder creation, picture saves (small and 8 MiB data: URLs, and a
//   download from the local peer), refused origins, bad bodies, 405 and
//   404, and the status of the running batches;
// - then the held items are let go, and every stream must follow its batch
//   to the end.
//
// Every answer is compared with what it must be, and every file written
// with what was sent. After each round the server's descriptors must come
// back to their idle set (its download client may keep connections to the
// peer); after the last its resident memory must be near its idle figure
// and the heap in use no higher than after the first. Prints the figures; exit status 1 on any
// wrong answer, failed connection, left descriptor or memory that stays up,
// 2 on a usage error.
//
//   dedu_soak [--requests N] [--connections N] [--streams N] [--big N]
//             [--rounds N] [--memory-check 0|1] [--server PATH]
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "config/identity.hpp"
#include "core/json.hpp"
#include "server_process.hpp"
#include "support/minisign_tool.hpp"
#include "support/temp_dir.hpp"
#include "support/test_http_server.hpp"
#include "support/wait.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using dedu::Json;
using namespace dedu::testing;
using namespace std::chrono_literals;

constexpr const char* kOrigin = "http://localhost:5555";
constexpr const char* kRunningSince = "2025-03-07T09:30:00+08:00";
constexpr std::size_t kBigBytes = 8 << 20;
constexpr std::size_t kPeerPicture = 20000;
constexpr int kStreamsPerJob = 4;
// The registry keeps 50 jobs; more would evict running ones.
constexpr int kMaxJobs = 50;

struct Options {
    int requests = 10000;
    int connections = 256;
    int streams = 200;
    int big = 16;
    int rounds = 2;
    // Off under sanitizers, whose allocators hold freed memory back on purpose.
    bool memory_check = true;
    fs::path server = DEDU_RELIABILITY_SERVER;
};

// ---------------------------------------------------------------- errors

std::mutex errors_m;
std::vector<std::string> errors;
void error(std::string what) {
    std::lock_guard lk(errors_m);
    if (errors.size() < 20) std::fprintf(stderr, "soak: %s\n", what.c_str());
    errors.push_back(std::move(what));
}

// ---------------------------------------------------------------- requests

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

Request make(http::verb method, std::string target, std::string body = {}, const char* origin = kOrigin) {
    Request r(method, target, 11);
    r.set(http::field::host, "127.0.0.1");
    if (origin) r.set(http::field::origin, origin);
    if (!body.empty() || method == http::verb::post) {
        r.body() = std::move(body);
        r.prepare_payload();
    }
    r.keep_alive(true);
    return r;
}

// What the load knows about the world it runs in.
struct World {
    std::string label;      // first folder of what the requests create
    std::string save_root;  // canonical
    std::uint16_t peer_port = 0;
    std::vector<std::string> job_ids;
    std::vector<std::string> job_folders;
    std::string big;  // the 8 MiB picture
    std::string big_url;
    // Files the answers said were written, with their expected content.
    std::mutex files_m;
    std::vector<std::pair<fs::path, std::function<std::string()>>> files;
};

std::string small_bytes(int i) {
    std::mt19937 gen(static_cast<unsigned>(i));
    std::string s(1 + gen() % 4096, '\0');
    for (char& c : s) c = static_cast<char>(gen());
    return s;
}

std::string data_url(const std::string& bytes) {
    return "data:application/octet-stream;base64," + base64_encode(bytes);
}

std::string reply(const Json& data) { return dedu::to_json_text(Json{{"code", 0}, {"data", data}, {"message", "ok"}}); }
std::string refusal(int code, const std::string& message) {
    return dedu::to_json_text(Json{{"code", code}, {"data", nullptr}, {"message", message}});
}

// One request of the load and the check of its answer ("" when right).
struct Step {
    Request request;
    std::function<std::string(const Response&)> check;
};

std::string expect(const Response& r, unsigned status, const std::string& body, bool cors = true) {
    if (r.result_int() != status) return "status " + std::to_string(r.result_int()) + ": " + r.body();
    if (r.body() != body) return "body " + r.body() + " instead of " + body;
    if (!r.keep_alive()) return "connection not kept";
    const bool has = r.find(http::field::access_control_allow_origin) != r.end();
    if (cors != has) return cors ? "no Access-Control-Allow-Origin" : "Access-Control-Allow-Origin on a refusal";
    return {};
}

Step saved_file(World& w, Request req, fs::path file, std::function<std::string()> content) {
    const std::string want = reply(Json{{"absolute_path", file.string()}});
    return {std::move(req), [&w, want, file, content](const Response& r) {
                std::string e = expect(r, 200, want);
                if (e.empty()) {
                    std::lock_guard lk(w.files_m);
                    w.files.emplace_back(file, content);
                }
                return e;
            }};
}

Step step_for(World& w, int i, int connection, const Options& o) {
    const int every_big = o.big > 0 ? std::max(1, o.requests / o.big) : 0;
    if (every_big > 0 && i % every_big == every_big / 2 && i / every_big < o.big) {
        const std::string name = "big" + std::to_string(i) + ".bin";
        Json body{{"mode", "data"}, {"data_url", w.big_url}, {"folder", w.label + "/big"}, {"filename", name}};
        return saved_file(w, make(http::verb::post, "/api/images/save", dedu::to_json_text(body)),
                          fs::path(w.save_root) / w.label / "big" / name, [&w] { return w.big; });
    }
    int kind = i % 20;
    if (kind == 18 && w.job_ids.empty()) kind = 0;  // no batch yet (the warm-up)
    switch (kind) {
        case 0:
        case 1:
        case 2:
        case 3:
        case 4:
        case 5: {
            const std::string want = reply(dedu::sorted_object(
                {{"app", dedu::APP_NAME}, {"running_since", kRunningSince}, {"version", dedu::APP_VERSION}}));
            return {make(http::verb::get, "/health"), [want](const Response& r) { return expect(r, 200, want); }};
        }
        case 6:
        case 7:
        case 8: {
            const std::string rel = w.label + "/c" + std::to_string(connection) + "/r" + std::to_string(i);
            const std::string want =
                reply(dedu::sorted_object({{"absolute_path", w.save_root + "/" + rel}, {"created", true}}));
            return {make(http::verb::post, "/api/folders", dedu::to_json_text(Json{{"path", rel}})),
                    [want, dir = w.save_root + "/" + rel](const Response& r) {
                        std::string e = expect(r, 200, want);
                        if (e.empty() && !fs::is_directory(dir)) e = "no folder " + dir;
                        return e;
                    }};
        }
        case 9:
        case 10:
        case 19: {
            const std::string name = "s" + std::to_string(i) + ".bin";
            Json body{{"mode", "data"},
                      {"data_url", data_url(small_bytes(i))},
                      {"folder", w.label + "/small"},
                      {"filename", name}};
            return saved_file(w, make(http::verb::post, "/api/images/save", dedu::to_json_text(body)),
                              fs::path(w.save_root) / w.label / "small" / name, [i] { return small_bytes(i); });
        }
        case 11: {
            const std::string name = "u" + std::to_string(i) + ".png";
            const std::string url = "http://127.0.0.1:" + std::to_string(w.peer_port) + "/pic.png";
            Json body{{"mode", "url"}, {"url", url}, {"folder", w.label + "/url"}, {"filename", name}};
            return saved_file(w, make(http::verb::post, "/api/images/save", dedu::to_json_text(body)),
                              fs::path(w.save_root) / w.label / "url" / name,
                              [] { return generated_body(kPeerPicture); });
        }
        case 12: {
            const std::string want = refusal(105, "Origin 非白名单: http://evil.example");
            return {make(http::verb::post, "/api/folders", R"({"path":"x"})", "http://evil.example"),
                    [want](const Response& r) { return expect(r, 403, want, false); }};
        }
        case 13: {
            const std::string want = refusal(105, "缺少 Origin 头（/api/* 要求白名单 Origin）");
            return {make(http::verb::post, "/api/folders", R"({"path":"x"})", nullptr),
                    [want](const Response& r) { return expect(r, 403, want, false); }};
        }
        case 14: {
            const std::string want =
                refusal(101, "请求体解析失败: invalid type: integer `1`, expected a string at line 1 column 9");
            return {make(http::verb::post, "/api/folders", R"({"path":1})"),
                    [want](const Response& r) { return expect(r, 400, want); }};
        }
        case 15:
            return {make(http::verb::post, "/api/images/save", "{\"mode\":\"\xff\"}"), [](const Response& r) {
                        return expect(
                            r, 400,
                            "Request body didn't contain valid UTF-8: invalid utf-8 sequence of 1 bytes from index 9");
                    }};
        case 16:
            return {make(http::verb::put, "/health", "", nullptr), [](const Response& r) {
                        std::string e = expect(r, 405, "", false);
                        if (e.empty() && r[http::field::allow] != "GET,HEAD")
                            e = "Allow " + std::string(r[http::field::allow]);
                        return e;
                    }};
        case 17:
            return {make(http::verb::get, "/api/nothing/here"), [](const Response& r) { return expect(r, 404, ""); }};
        default: {
            // The status of a running batch.
            const std::size_t k = static_cast<std::size_t>(i) % w.job_ids.size();
            const std::string want = reply(Json{{"state", "running"},
                                                {"total", 2},
                                                {"done", 0},
                                                {"current", "h.bin"},
                                                {"succeeded", Json::array()},
                                                {"failed", Json::array()},
                                                {"folder", w.job_folders[k]},
                                                {"error", nullptr}});
            return {make(http::verb::get, "/api/downloads/" + w.job_ids[k]),
                    [want](const Response& r) { return expect(r, 200, want); }};
        }
    }
}

// ---------------------------------------------------------------- the client side

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

asio::awaitable<void> run_connection(World& w, const Options& o, tcp::endpoint server, int c,
                                     std::atomic<int>& answered) {
    tcp::socket s(co_await asio::this_coro::executor);
    if (auto [ec] = co_await s.async_connect(server, use_tuple); ec) {
        error("connection " + std::to_string(c) + ": connect: " + ec.message());
        co_return;
    }
    beast::flat_buffer buf;
    for (int i = c; i < o.requests; i += o.connections) {
        Step step = step_for(w, i, c, o);
        const std::string what = std::string(step.request.method_string()) + " " + std::string(step.request.target());
        if (auto [ec, n] = co_await http::async_write(s, step.request, use_tuple); ec) {
            error("request " + std::to_string(i) + " " + what + ": write: " + ec.message());
            co_return;
        }
        http::response_parser<http::string_body> p;
        p.body_limit(boost::none);
        if (auto [ec, n] = co_await http::async_read(s, buf, p, use_tuple); ec) {
            error("request " + std::to_string(i) + " " + what + ": read: " + ec.message());
            co_return;
        }
        if (std::string e = step.check(p.get()); !e.empty())
            error("request " + std::to_string(i) + " " + what + ": " + e);
        ++answered;
    }
    boost::system::error_code ec;
    s.shutdown(tcp::socket::shutdown_both, ec);
}

// One event stream: every snapshot it received, and how many keep-alives.
struct Stream {
    std::string job;
    std::vector<std::string> events;
    int keep_alives = 0;
    bool ended = false;
    std::string failure;
};

// on_first: after the first event; on_end: once the stream has ended or failed.
asio::awaitable<void> run_stream(tcp::endpoint server, Stream& st, std::function<void()> on_first,
                                 std::function<void()> on_end) {
    tcp::socket s(co_await asio::this_coro::executor);
    auto finish = [&](std::string failure) {
        st.failure = std::move(failure);
        on_end();
    };
    if (auto [ec] = co_await s.async_connect(server, use_tuple); ec) co_return finish("connect: " + ec.message());
    Request req = make(http::verb::get, "/api/downloads/" + st.job + "/events");
    if (auto [ec, n] = co_await http::async_write(s, req, use_tuple); ec) co_return finish("write: " + ec.message());
    beast::flat_buffer buf;
    http::response_parser<http::buffer_body> p;
    if (auto [ec, n] = co_await http::async_read_header(s, buf, p, use_tuple); ec)
        co_return finish("head: " + ec.message());
    if (p.get().result_int() != 200 || p.get()[http::field::content_type] != "text/event-stream")
        co_return finish("head " + std::to_string(p.get().result_int()));
    std::string text;
    char piece[8192];
    bool first = true;
    while (!p.is_done()) {
        p.get().body().data = piece;
        p.get().body().size = sizeof piece;
        auto [ec, n] = co_await http::async_read_some(s, buf, p, use_tuple);
        if (ec && ec != http::error::need_buffer) co_return finish("body: " + ec.message());
        text.append(piece, sizeof piece - p.get().body().size);
        for (std::size_t end; (end = text.find("\n\n")) != std::string::npos; text.erase(0, end + 2)) {
            const std::string frame = text.substr(0, end + 2);
            if (frame == ":\n\n") {
                ++st.keep_alives;
            } else if (frame.starts_with("event: snapshot\ndata: ")) {
                st.events.push_back(frame.substr(22, frame.size() - 24));
                if (first) on_first();
                first = false;
            } else {
                co_return finish("frame [" + frame + "]");
            }
        }
    }
    st.ended = true;
    finish(text.empty() ? "" : "the body ended inside a frame");
}

// A request on a connection of its own; the reply's JSON.
Json fetch_json(tcp::endpoint server, http::verb verb, const std::string& target, const Json& body = nullptr) {
    asio::io_context io;
    tcp::socket s(io);
    s.connect(server);
    Request req = make(verb, target, body.is_null() ? std::string() : dedu::to_json_text(body));
    http::write(s, req);
    beast::flat_buffer buf;
    Response res;
    http::read(s, buf, res);
    return Json::parse(res.body());
}

// ---------------------------------------------------------------- checks after the load

std::string final_snapshot(const std::string& folder) {
    return dedu::to_json_text(Json{{"state", "done"},
                                   {"total", 2},
                                   {"done", 2},
                                   {"current", nullptr},
                                   {"succeeded", {"h.bin", "i.bin"}},
                                   {"failed", Json::array()},
                                   {"folder", folder},
                                   {"error", nullptr}});
}

void check_stream(const Stream& st, const std::string& folder) {
    if (!st.failure.empty()) return error("stream on " + st.job + ": " + st.failure);
    if (!st.ended) return error("stream on " + st.job + " did not end");
    // Opened while the first item was held: it begins there and follows
    // every change to the end.
    const Json first{{"state", "running"},
                     {"total", 2},
                     {"done", 0},
                     {"current", "h.bin"},
                     {"succeeded", Json::array()},
                     {"failed", Json::array()},
                     {"folder", folder},
                     {"error", nullptr}};
    Json a = first, b = first, c = first;
    a["done"] = 1, a["current"] = nullptr, a["succeeded"] = {"h.bin"};
    b = a, b["current"] = "i.bin";
    c = a, c["done"] = 2, c["current"] = nullptr, c["succeeded"] = {"h.bin", "i.bin"};
    const std::vector<std::string> want = {dedu::to_json_text(first), dedu::to_json_text(a), dedu::to_json_text(b),
                                           dedu::to_json_text(c), final_snapshot(folder)};
    if (st.events != want) {
        std::string got;
        for (const auto& e : st.events) got += "\n  " + e;
        error("stream on " + st.job + " got:" + got);
    }
}

void check_files(World& w) {
    for (auto& [file, content] : w.files) {
        std::error_code ec;
        if (!fs::is_regular_file(file, ec)) {
            error("missing file " + file.string());
            continue;
        }
        if (read_file(file) != content()) error("wrong content in " + file.string());
    }
    // Nothing but the files answered for: no temporary file is left.
    for (const auto& e : fs::recursive_directory_iterator(w.save_root))
        if (e.path().filename().string().starts_with(".dedu-tmp-")) error("temporary file left: " + e.path().string());
}

// The descriptors that must come back: all but the connections that the
// download client keeps to the peer.
std::multiset<std::string> lasting(const Descriptors& d, std::uint16_t peer) {
    std::multiset<std::string> out(d.other.begin(), d.other.end());
    for (const auto& t : d.tcp)
        if (t.remote_port != peer)
            out.insert("tcp " + std::to_string(t.local_port) + " -> " + std::to_string(t.remote_port));
    return out;
}

std::size_t peer_connections(const Descriptors& d, std::uint16_t peer) {
    std::size_t n = 0;
    for (const auto& t : d.tcp) n += t.remote_port == peer;
    return n;
}

double mib(long kib) { return static_cast<double>(kib) / 1024.0; }

int usage() {
    std::fprintf(stderr, "usage: dedu_soak [--requests N] [--connections N] [--streams N] [--big N] [--rounds N] "
                         "[--memory-check 0|1] [--server PATH]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; i += 2) {
        if (i + 1 >= argc) return usage();
        const std::string flag = argv[i], value = argv[i + 1];
        if (flag == "--requests")
            o.requests = std::stoi(value);
        else if (flag == "--connections")
            o.connections = std::stoi(value);
        else if (flag == "--streams")
            o.streams = std::stoi(value);
        else if (flag == "--big")
            o.big = std::stoi(value);
        else if (flag == "--rounds")
            o.rounds = std::stoi(value);
        else if (flag == "--server")
            o.server = value;
        else if (flag == "--memory-check")
            o.memory_check = value != "0";
        else
            return usage();
    }
    if (o.requests < 1 || o.connections < 1 || o.streams < 1 || o.big < 0 || o.rounds < 1) return usage();
    const int jobs = std::min(kMaxJobs, (o.streams + kStreamsPerJob - 1) / kStreamsPerJob);
    const auto started = std::chrono::steady_clock::now();

    TempDir dir;
    fs::create_directories(dir / "save");
    fs::create_directories(dir / "pick");
    World w;
    w.save_root = fs::canonical(dir / "save").string();
    const std::string pick = fs::canonical(dir / "pick").string();

    TestHttpServer peer;
    w.peer_port = peer.port();
    peer.set("/pic.png", TestReply::generated(kPeerPicture));
    peer.set("/i.bin", TestReply::generated(5000));
    TestReply held = TestReply::generated(3000);
    held.held = true;
    peer.set("/h.bin", held);
    peer.set("/warm.bin", TestReply::generated(100));

    const fs::path heap_file = dir / "heap";
    ServerProcess server(o.server,
                         {"--pick", pick, "--data", (dir / "data").string(), "--keep-alive-ms", "1000", "--heap-report",
                          heap_file.string()},
                         {{"QV_ASSISTANT_SAVE_ROOT", w.save_root}}, dir / "server.log");
    // The bytes the server's heap has handed out and not got back.
    int heap_reports = 0;
    auto heap_in_use = [&]() -> long {
        ::kill(server.pid(), SIGUSR1);
        ++heap_reports;
        long count = 0, bytes = -1;
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (count < heap_reports && std::chrono::steady_clock::now() < until) {
            std::ifstream in(heap_file);
            if (!(in >> count >> bytes)) count = 0;
            if (count < heap_reports) std::this_thread::sleep_for(5ms);
        }
        if (count < heap_reports) error("no heap report");
        return bytes;
    };
    const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), server.port());
    const MemoryFigures start_mem = memory_of(server.pid());

    std::mt19937 gen(7);
    w.big.resize(kBigBytes);
    for (char& c : w.big) c = static_cast<char>(gen());
    w.big_url = data_url(w.big);

    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::thread io_thread([&] { io.run(); });

    // Warm-up: one request of each kind but the batch status, and one batch,
    // so that what the server builds once (the download client, threads) is
    // there when the idle figures are taken.
    const std::string peer_base = "http://127.0.0.1:" + std::to_string(peer.port());
    auto batch = [&](const std::string& name, const std::vector<std::pair<std::string, std::string>>& items) {
        Json list = Json::array();
        for (const auto& [path, file] : items) list.push_back(Json{{"url", peer_base + path}, {"filename", file}});
        const Json r = fetch_json(ep, http::verb::post, "/api/downloads", Json{{"folder_name", name}, {"items", list}});
        if (r["code"] != 0) throw std::runtime_error("batch refused: " + r.dump());
        return r["data"]["task_id"].get<std::string>();
    };
    {
        // As many connections at once as make sure that each worker loop of
        // the server has served one (they are dealt out in turn).
        Options warm = o;
        warm.connections = static_cast<int>(4 * std::max(2u, std::thread::hardware_concurrency()));
        warm.requests = std::max(18, warm.connections);
        warm.big = 0;
        w.label = "warm";
        std::atomic<int> answered{0}, left{warm.connections};
        std::promise<void> done;
        for (int c = 0; c < warm.connections; ++c)
            asio::co_spawn(io, run_connection(w, warm, ep, c, answered), [&](std::exception_ptr) {
                if (--left == 0) done.set_value();
            });
        done.get_future().wait();
        w.files.clear();
        Stream st{batch("warm", {{"/warm.bin", "w.bin"}})};
        std::promise<void> ended;
        asio::co_spawn(io,
                       run_stream(
                           ep, st, [] {}, [&] { ended.set_value(); }),
                       asio::detached);
        ended.get_future().wait();
        if (st.events.empty() || Json::parse(st.events.back())["state"] != "done")
            error("warm-up batch did not end done");
    }
    // The warm-up connections are closed on this side; idle once the server
    // has let them go.
    auto api_connections = [&](const Descriptors& d) {
        return std::count_if(d.tcp.begin(), d.tcp.end(), [&](const Descriptors::Tcp& t) {
            return t.local_port == server.port() && t.remote_port != 0;
        });
    };
    Descriptors idle_fds;
    for (const auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
        idle_fds = descriptors_of(server.pid());
        if (api_connections(idle_fds) == 0) break;
        std::this_thread::sleep_for(20ms);
    }
    const MemoryFigures idle_mem = memory_of(server.pid());
    const long idle_heap = heap_in_use();

    // One round: the running batches with their streams, the requests, then
    // the batches let go; afterwards the descriptors must be back to the idle
    // set (the download client's connections to the peer aside).
    struct Round {
        double secs = 0;
        int answered = 0, keep_alives = 0;
        MemoryFigures under_load, after;
        long heap_after = 0;
        Descriptors load_fds, after_fds;
    };
    auto run_round = [&](int round) {
        Round result;
        const std::string tag = "r" + std::to_string(round);
        w.label = "load-" + tag;
        w.files.clear();
        w.job_ids.clear();
        w.job_folders.clear();
        peer.hold_again();
        const std::size_t held_before = peer.requests().size();
        for (int k = 0; k < jobs; ++k) {
            const std::string name = tag + "soak" + std::to_string(k);
            w.job_ids.push_back(batch(name, {{"/h.bin", "h.bin"}, {"/i.bin", "i.bin"}}));
        }
        if (!peer.wait_for_requests(held_before + static_cast<std::size_t>(jobs), 30s))
            error("the batches did not reach their held item");
        // Each batch's folder, as its status names it (the date is the server's).
        for (const std::string& id : w.job_ids) {
            const Json status = fetch_json(ep, http::verb::get, "/api/downloads/" + id);
            w.job_folders.push_back(status["data"]["folder"].is_string() ? status["data"]["folder"].get<std::string>()
                                                                         : std::string());
        }

        std::vector<Stream> streams(static_cast<std::size_t>(o.streams));
        std::mutex end_m;
        std::condition_variable end_cv;
        int opened = 0, ended = 0, connections_done = 0;
        auto count = [&](int& n) {
            return [&] {
                std::lock_guard lk(end_m);
                ++n;
                end_cv.notify_all();
            };
        };
        for (int st = 0; st < o.streams; ++st) {
            streams[static_cast<std::size_t>(st)].job = w.job_ids[static_cast<std::size_t>(st % jobs)];
            asio::co_spawn(io, run_stream(ep, streams[static_cast<std::size_t>(st)], count(opened), count(ended)),
                           asio::detached);
        }
        {
            // Each stream has its first event (or has failed).
            std::unique_lock lk(end_m);
            if (!end_cv.wait_for(lk, 30s, [&] { return opened + ended >= o.streams; })) error("streams did not open");
        }

        const auto begun = std::chrono::steady_clock::now();
        std::atomic<int> answered{0};
        for (int c = 0; c < o.connections; ++c) {
            asio::co_spawn(io, run_connection(w, o, ep, c, answered), [&](std::exception_ptr) {
                std::lock_guard lk(end_m);
                ++connections_done;
                end_cv.notify_all();
            });
        }
        {
            std::unique_lock lk(end_m);
            end_cv.wait(lk, [&] { return connections_done == o.connections; });
        }
        result.secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
        result.answered = answered;
        result.under_load = memory_of(server.pid());
        result.load_fds = descriptors_of(server.pid());

        // Let the batches go; every stream must follow its batch to the end.
        peer.release_held();
        {
            std::unique_lock lk(end_m);
            if (!end_cv.wait_for(lk, 60s, [&] { return ended == o.streams; })) error("streams did not end");
        }
        for (std::size_t st = 0; st < streams.size(); ++st) {
            check_stream(streams[st], w.job_folders[st % static_cast<std::size_t>(jobs)]);
            result.keep_alives += streams[st].keep_alives;
        }
        for (const fs::path folder : w.job_folders) {
            if (read_file(folder / "h.bin") != generated_body(3000) ||
                read_file(folder / "i.bin") != generated_body(5000))
                error("batch files in " + folder.string());
        }
        check_files(w);

        // Every connection is closed on this side; the server must let go of
        // them all and of every file.
        const auto idle_set = lasting(idle_fds, peer.port());
        const auto until = std::chrono::steady_clock::now() + 10s;
        do {
            result.after_fds = descriptors_of(server.pid());
            if (lasting(result.after_fds, peer.port()) == idle_set) break;
            std::this_thread::sleep_for(20ms);
        } while (std::chrono::steady_clock::now() < until);
        if (const auto now = lasting(result.after_fds, peer.port()); now != idle_set) {
            std::string diff;
            for (const auto& d : now)
                if (now.count(d) > idle_set.count(d)) diff += "\n  + " + d;
            for (const auto& d : idle_set)
                if (idle_set.count(d) > now.count(d)) diff += "\n  - " + d;
            error(tag + ": descriptors differ from the idle set:" + diff);
        }
        result.after = memory_of(server.pid());
        result.heap_after = heap_in_use();
        return result;
    };

    std::vector<Round> rounds;
    for (int r = 1; r <= o.rounds; ++r) rounds.push_back(run_round(r));
    work.reset();
    io_thread.join();
    const std::string log = server.error_output();
    const int status = server.stop();
    if (status != 0) error("server ended with " + std::to_string(status));
    if (!log.empty()) error("server wrote: " + log);

    // Memory. The heap in use after the last round is within 1 MiB of what
    // it was after the first: nothing a request sent is held. What the
    // process keeps besides is mostly the heap arenas of the threads that
    // served the load (glibc keeps them once made, up to eight per core):
    // resident memory must be back within 32 MiB of the idle figure (or a
    // quarter of what the load added).
    long peak = 0;
    for (const Round& r : rounds) peak = std::max(peak, r.under_load.hwm_kib);
    const long allowed = idle_mem.rss_kib + std::max<long>((peak - idle_mem.rss_kib) / 4, 32 * 1024);
    const long last_after = rounds.back().after.rss_kib;
    const long heap_growth = rounds.back().heap_after - rounds.front().heap_after;
    if (o.memory_check && last_after > allowed) error("memory stays up");
    if (o.memory_check && heap_growth > (1 << 20)) error("the heap in use grows from round to round");

    std::printf("rounds              %d, each:\n", o.rounds);
    for (std::size_t i = 0; i < rounds.size(); ++i) {
        const Round& r = rounds[i];
        std::printf("  %zu: %d requests over %d connections in %.1f s (%.0f/s), %d answered; %d streams on %d running "
                    "batches, %d keep-alives; %d picture saves of 8 MiB\n",
                    i + 1, o.requests, o.connections, r.secs, o.requests / r.secs, r.answered, o.streams, jobs,
                    r.keep_alives, o.big);
        std::printf(
            "     memory under load %.1f MiB, after %.1f MiB (heap in use %.2f MiB); descriptors under load %zu, "
            "after %zu (%zu of them kept by the download client to the peer)\n",
            mib(r.under_load.rss_kib), mib(r.after.rss_kib), mib(r.heap_after / 1024), r.load_fds.total(),
            r.after_fds.total(), peer_connections(r.after_fds, peer.port()));
    }
    std::printf("errors              %zu\n", errors.size());
    const char* judged = o.memory_check ? "at most" : "not checked, would be at most";
    std::printf("memory (RSS)        start %.1f MiB, idle %.1f MiB, peak %.1f MiB, after the last round %.1f MiB (%s "
                "%.1f MiB)\n",
                mib(start_mem.rss_kib), mib(idle_mem.rss_kib), mib(peak), mib(last_after), judged, mib(allowed));
    std::printf(
        "heap in use         idle %.2f MiB, after the first round %.2f MiB, after the last %.2f MiB (%s +1 MiB)\n",
        mib(idle_heap / 1024), mib(rounds.front().heap_after / 1024), mib(rounds.back().heap_after / 1024), judged);
    std::printf("descriptors         idle %zu (%zu to the peer)\n", idle_fds.total(),
                peer_connections(idle_fds, peer.port()));
    std::printf("total time          %.1f s\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    std::printf("VERDICT: %s\n", errors.empty() ? "PASS" : "FAIL");
    return errors.empty() ? 0 : 1;
}

/*
 * Runs a loopback HTTP/1.1 server for tests on one background thread. An accept loop spawns a
 * coroutine session for each connection. Each session records every request, picks a reply from
 * the path's script or from the built-in /redirect/N chain, and writes it with optional holds,
 * delays, chunking, stalls, cuts or resets. Scripts, the request log and the connection count sit
 * under a mutex shared with test threads, and a condition variable is signalled for each request.
 * The hold state is used only on the io thread, so test calls reach it through posted handlers.
 */
#include "support/test_http_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <future>
#include <list>
#include <map>
#include <mutex>
#include <thread>

namespace dedu::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// Awaited operations return (error_code, result) instead of throwing, so a peer that goes away
// just ends the session.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kPiece = 64 * 1024;

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// Byte i of a generated body is 'a' + i mod 26, so byte 27 is 'b'. generated_body uses the same
// function, so tests can compare against it.
char generated_byte(std::uint64_t i) { return static_cast<char>('a' + i % 26); }

bool has_header(const TestReply& r, std::string_view name) {
    // name must already be lower-case, since only the reply's header keys are lowered.
    for (const auto& [k, v] : r.headers)
        if (lower(k) == name) return true;
    return false;
}

}  // namespace

TestReply TestReply::text(unsigned status, std::string body) {
    TestReply r;
    r.status = status;
    r.body = std::move(body);
    return r;
}

TestReply TestReply::generated(std::uint64_t bytes) {
    TestReply r;
    r.generated_bytes = bytes;
    return r;
}

TestReply TestReply::redirect(std::string location, unsigned status) {
    TestReply r;
    r.status = status;
    r.headers.emplace_back("Location", std::move(location));
    return r;
}

std::string generated_body(std::uint64_t n) {
    std::string s;
    s.resize(n);
    for (std::uint64_t i = 0; i < n; ++i) s[i] = generated_byte(i);
    return s;
}

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    const std::string n = lower(name);
    for (const auto& [k, v] : headers)
        if (lower(k) == n) return v;
    return std::nullopt;
}

struct TestHttpServer::Impl {
    struct Script {
        std::vector<TestReply> replies;
        std::size_t next = 0;
    };

    // Kept in an optional so the destructor can destroy it after the thread has joined; the hint 1
    // means that one thread runs it.
    std::optional<asio::io_context> io{std::in_place, 1};
    std::thread thread;

    mutable std::mutex m;
    mutable std::condition_variable cv;
    std::map<std::string, Script> scripts;
    std::vector<RecordedRequest> log;
    std::size_t accepted = 0;

    // Io thread only.
    bool released = false;
    // Timers of sessions waiting in wait_until_released, which release_held cancels.
    std::list<asio::steady_timer*> held;

    TestReply pick(const std::string& path) {
        std::lock_guard lk(m);
        auto it = scripts.find(path);
        // An unknown path or an empty script answers 404.
        if (it == scripts.end() || it->second.replies.empty()) return TestReply::text(404, "not found");
        Script& s = it->second;
        // The last reply repeats: with two replies, the requests get replies 0, 1, 1, 1 and so on.
        const std::size_t i = std::min(s.next, s.replies.size() - 1);
        if (s.next < s.replies.size()) ++s.next;
        return s.replies[i];
    }

    // The built-in redirect chain, or the scripted answer.
    TestReply answer_for(std::string path) {
        static constexpr std::string_view prefix = "/redirect/";
        if (path.compare(0, prefix.size(), prefix) == 0) {
            std::size_t i = prefix.size();
            std::uint64_t n = 0;
            bool digits = false;
            while (i < path.size() && std::isdigit(static_cast<unsigned char>(path[i]))) {
                n = n * 10 + static_cast<unsigned>(path[i] - '0');
                digits = true;
                ++i;
            }
            // Example: /redirect/2/x redirects to /redirect/1/x, then to /redirect/0/x, which
            // serves the script of /x, and /redirect/0 alone serves /. Anything that is not digits
            // followed by the end or a slash is looked up as given.
            if (digits && (i == path.size() || path[i] == '/')) {
                const std::string rest = path.substr(i);
                if (n > 0) return TestReply::redirect("/redirect/" + std::to_string(n - 1) + rest);
                path = rest.empty() ? "/" : rest;
            }
        }
        return pick(path);
    }

    void record(const http::request<http::string_body>& req, std::uint64_t conn) {
        RecordedRequest r;
        r.method = std::string(req.method_string());
        r.target = std::string(req.target());
        r.arrived = std::chrono::steady_clock::now();
        r.connection = conn;
        for (const auto& f : req) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
        {
            std::lock_guard lk(m);
            log.push_back(std::move(r));
        }
        // Notified after the lock is dropped, so woken waiters can take it at once.
        cv.notify_all();
    }

    // Keeps the connection open and silent until the peer closes it or the server stops.
    static asio::awaitable<void> hang(tcp::socket& sock) {
        char sink[4096];
        for (;;) {
            auto [ec, n] = co_await sock.async_read_some(asio::buffer(sink), kNoThrow);
            if (ec) co_return;
        }
    }

    asio::awaitable<void> wait_until_released(tcp::socket& sock) {
        if (released) co_return;
        // A timer set to the far future ends only when release_held cancels it.
        asio::steady_timer t(sock.get_executor(), asio::steady_timer::time_point::max());
        auto it = held.insert(held.end(), &t);
        co_await t.async_wait(kNoThrow);
        // Removed before returning, so held never points to a timer that is gone.
        held.erase(it);
    }

    asio::awaitable<void> session(tcp::socket sock, std::uint64_t conn) {
        // Outlives each request, so pipelined bytes that were read early serve the next one.
        boost::beast::flat_buffer buf;
        for (;;) {
            http::request<http::string_body> req;
            auto [rec, rn] = co_await http::async_read(sock, buf, req, kNoThrow);
            if (rec) co_return;
            record(req, conn);
            std::string path(req.target());
            // The query is dropped for the script lookup but kept in the recorded target.
            if (auto q = path.find('?'); q != std::string::npos) path.resize(q);
            const TestReply r = answer_for(path);

            if (r.never_answer) {
                co_await hang(sock);
                co_return;
            }
            // A hold is served before any delay.
            if (r.held) co_await wait_until_released(sock);
            if (r.delay.count() > 0) {
                asio::steady_timer t(sock.get_executor(), r.delay);
                co_await t.async_wait(kNoThrow);
            }

            const std::uint64_t total = r.generated_bytes ? *r.generated_bytes : r.body.size();
            // 1xx, 204 and 304 replies carry no body and get no framing header.
            const bool no_body = (r.status >= 100 && r.status < 200) || r.status == 204 || r.status == 304;
            // A script that sets its own Content-Length or Transfer-Encoding gets its body written
            // raw, never chunk-framed, and no framing header is added.
            const bool framed = has_header(r, "content-length") || has_header(r, "transfer-encoding");
            const bool chunked = r.chunked && !no_body && !framed;
            const bool keep_alive = req.keep_alive();

            std::string head = "HTTP/1.1 " + std::to_string(r.status) + " " +
                               std::string(http::obsolete_reason(http::int_to_status(r.status))) + "\r\n";
            for (const auto& [k, v] : r.headers) head += k + ": " + v + "\r\n";
            if (!no_body && !framed)
                head +=
                    chunked ? "Transfer-Encoding: chunked\r\n" : "Content-Length: " + std::to_string(total) + "\r\n";
            // The request's keep-alive decides both this header and whether the connection ends
            // after this reply.
            if (!keep_alive) head += "Connection: close\r\n";
            head += "\r\n";
            if (auto [ec, n] = co_await asio::async_write(sock, asio::buffer(head), kNoThrow); ec) co_return;

            // Example: a 100-byte body with cut_after 40 sends 40 bytes. A limit above the total
            // is capped, so the full body goes out and the cut still follows. stall_after outranks
            // cut_after, which outranks reset_after.
            const std::uint64_t limit = no_body ? 0
                                                : std::min(total, r.stall_after   ? *r.stall_after
                                                                  : r.cut_after   ? *r.cut_after
                                                                  : r.reset_after ? *r.reset_after
                                                                                  : total);
            std::string piece;
            for (std::uint64_t off = 0; off < limit;) {
                const std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, limit - off));
                piece.clear();
                if (chunked) {
                    char size_line[32];
                    std::snprintf(size_line, sizeof size_line, "%zx\r\n", len);
                    piece += size_line;
                }
                if (r.generated_bytes)
                    for (std::size_t i = 0; i < len; ++i) piece += generated_byte(off + i);
                else
                    piece.append(r.body, static_cast<std::size_t>(off), len);
                if (chunked) piece += "\r\n";
                if (auto [ec, n] = co_await asio::async_write(sock, asio::buffer(piece), kNoThrow); ec) co_return;
                off += len;
            }
            // After a stall, cut or reset, the final zero-length chunk is never sent, even when
            // the whole body was.
            if (r.stall_after) {
                co_await hang(sock);
                co_return;
            }
            if (r.cut_after) {
                boost::system::error_code ec;
                // Shutting down before closing gives the peer an orderly end of stream.
                sock.shutdown(tcp::socket::shutdown_both, ec);
                sock.close(ec);
                co_return;
            }
            if (r.reset_after) {
                // Closing with a zero linger time sends a reset instead of the end of the stream.
                boost::system::error_code ec;
                sock.set_option(asio::socket_base::linger(true, 0), ec);
                sock.close(ec);
                co_return;
            }
            if (chunked) {
                static const std::string last = "0\r\n\r\n";
                if (auto [ec, n] = co_await asio::async_write(sock, asio::buffer(last), kNoThrow); ec) co_return;
            }
            if (!keep_alive) {
                boost::system::error_code ec;
                // Only the sending side is shut; the socket closes when the coroutine ends.
                sock.shutdown(tcp::socket::shutdown_send, ec);
                co_return;
            }
        }
    }

    asio::awaitable<void> accept_loop(tcp::acceptor acceptor) {
        for (;;) {
            auto [ec, sock] = co_await acceptor.async_accept(kNoThrow);
            if (ec) co_return;
            boost::system::error_code ignored;
            // no_delay sends each small write at once, rather than holding it back to combine with
            // later data.
            sock.set_option(tcp::no_delay(true), ignored);
            std::uint64_t conn;
            {
                std::lock_guard lk(m);
                // Connection numbers start at 1 and are taken under the lock, because
                // connections() reads them from test threads.
                conn = ++accepted;
            }
            // Sessions run detached on the same single-threaded context and interleave only at
            // co_await points.
            asio::co_spawn(*io, session(std::move(sock), conn), asio::detached);
        }
    }
};

TestHttpServer::TestHttpServer() : impl_(std::make_unique<Impl>()) {
    // Port 0 lets the system pick a free port, which is read back before the accept loop takes the
    // acceptor.
    tcp::acceptor acceptor(*impl_->io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port_ = acceptor.local_endpoint().port();
    asio::co_spawn(*impl_->io, impl_->accept_loop(std::move(acceptor)), asio::detached);
    impl_->thread = std::thread([io = &*impl_->io] { io->run(); });
}

TestHttpServer::~TestHttpServer() {
    // Stopped and joined before the context is destroyed, so no handler runs during destruction.
    impl_->io->stop();
    impl_->thread.join();
    // Destroying the context destroys every pending session with its socket.
    impl_->io.reset();
}

std::string TestHttpServer::url(std::string_view target) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(target);
}

void TestHttpServer::set(std::string path, TestReply reply) { set_sequence(std::move(path), {std::move(reply)}); }

void TestHttpServer::set_sequence(std::string path, std::vector<TestReply> replies) {
    std::lock_guard lk(impl_->m);
    // Replacing a script restarts it at its first reply.
    impl_->scripts[std::move(path)] = Impl::Script{std::move(replies), 0};
}

void TestHttpServer::release_held() {
    // Posted because released and held belong to the io thread; the call returns before the timers
    // are cancelled.
    asio::post(*impl_->io, [impl = impl_.get()] {
        impl->released = true;
        for (auto* t : impl->held) t->cancel();
    });
}

void TestHttpServer::hold_again() {
    std::promise<void> done;
    asio::post(*impl_->io, [impl = impl_.get(), &done] {
        impl->released = false;
        done.set_value();
    });
    // Waits for the io thread, so held replies that come after this returns wait again; done
    // outlives the handler because of this wait.
    done.get_future().wait();
}

std::vector<RecordedRequest> TestHttpServer::requests() const {
    std::lock_guard lk(impl_->m);
    return impl_->log;
}

bool TestHttpServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lk(impl_->m);
    return impl_->cv.wait_for(lk, timeout, [&] { return impl_->log.size() >= count; });
}

std::size_t TestHttpServer::connections() const {
    std::lock_guard lk(impl_->m);
    return impl_->accepted;
}

}  // namespace dedu::testing

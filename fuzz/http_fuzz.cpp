// The HTTP layer in one process: the real server runs on a loopback port of
// its own, and each input is written as it is into a new connection, whose
// sending side is then shut. Whatever comes back must be a sequence of
// well-formed HTTP responses, each with a status and a body the API can
// give, and the server must end the connection soon; a crash, a sanitizer
// report, a malformed answer or a connection left open fails.
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "api/server.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"

namespace fs = std::filesystem;
namespace http = boost::beast::http;
using dedu::Json;

namespace {

// How long the server may take to end one connection after the input.
constexpr auto CONNECTION_DEADLINE = std::chrono::seconds(10);
// Inputs between two clean-ups of the save root.
constexpr int CLEAN_EVERY = 1000;

std::uint16_t server_port = 0;
fs::path save_root;

[[noreturn]] void fail(const std::string& what, std::string_view received) {
    std::fprintf(stderr, "http_fuzz: %s\n--- received (%zu bytes):\n%.*s\n---\n", what.c_str(), received.size(),
                 static_cast<int>(std::min<std::size_t>(received.size(), 4096)), received.data());
    std::abort();
}

// Writes the input, shuts the sending side, and reads until the server ends
// the connection. Empty when the deadline passes first.
std::optional<std::string> exchange(std::string_view input) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) std::abort();
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(server_port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Non-blocking from the start: a signal of libFuzzer's (its time-out
    // alarm) may interrupt connect, which then goes on by itself.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (errno != EINPROGRESS && errno != EINTR) {
            std::perror("http_fuzz: connect");
            std::abort();
        }
        pollfd w{fd, POLLOUT, 0};
        while (::poll(&w, 1, -1) < 0) {
        }
        int error = 0;
        socklen_t len = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0) {
            std::fprintf(stderr, "http_fuzz: connect: %s\n", std::strerror(error));
            std::abort();
        }
    }

    std::string received;
    std::size_t sent = 0;
    bool shut = false;
    const auto until = std::chrono::steady_clock::now() + CONNECTION_DEADLINE;
    for (;;) {
        if (sent == input.size() && !shut) {
            ::shutdown(fd, SHUT_WR);
            shut = true;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            ::close(fd);
            return std::nullopt;
        }
        pollfd p{fd, static_cast<short>(POLLIN | (shut ? 0 : POLLOUT)), 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) < 0) continue;
        if (p.revents & POLLOUT) {
            const ssize_t n = ::send(fd, input.data() + sent, input.size() - sent, MSG_NOSIGNAL);
            if (n > 0) sent += static_cast<std::size_t>(n);
            if (n < 0 && errno != EAGAIN && errno != EINTR) sent = input.size();  // the server stopped reading
        }
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            char buf[65536];
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n > 0) {
                received.append(buf, static_cast<std::size_t>(n));
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                break;  // end of the connection (or a reset)
            }
        }
    }
    ::close(fd);
    return received;
}

// The methods of the requests in the input, as the server's parser frames
// them, up to the first that does not parse.
std::vector<http::verb> request_methods(std::string_view input) {
    std::vector<http::verb> methods;
    boost::beast::flat_buffer buf;
    buf.commit(boost::asio::buffer_copy(buf.prepare(input.size()), boost::asio::buffer(input.data(), input.size())));
    for (;;) {
        http::request_parser<http::empty_body> hp;
        hp.eager(false);
        boost::system::error_code ec;
        while (!hp.is_header_done()) {
            const std::size_t n = hp.put(buf.data(), ec);
            buf.consume(n);
            if (ec || n == 0) return methods;
        }
        methods.push_back(hp.get().method());
        // Skip the body by the same framing.
        http::request_parser<http::string_body> bp(std::move(hp));
        bp.body_limit(boost::none);
        while (!bp.is_done()) {
            const std::size_t n = bp.put(buf.data(), ec);
            buf.consume(n);
            if (ec || n == 0) return methods;
        }
    }
}

const std::set<unsigned> final_statuses = {200, 204, 400, 403, 404, 405, 413, 431, 500, 501, 503};

// The code of an ApiReply for each status.
bool code_fits(std::int64_t code, unsigned status) {
    switch (code) {
        case 0: return status == 200;
        case 101:
        case 102:
        case 103: return status == 400;
        case 104: return status == 500;
        case 105: return status == 403;
        case 107: return status == 404;
        default: return false;
    }
}

void check_response(const http::response<http::string_body>& res, bool head, std::string_view all) {
    const unsigned status = res.result_int();
    if (!final_statuses.contains(status)) fail("unexpected status " + std::to_string(status), all);
    const std::string type(res[http::field::content_type]);
    const std::string& body = res.body();
    if (head) {
        if (!body.empty()) fail("a body after HEAD", all);
        return;
    }
    if (type == "application/json") {
        const Json j = Json::parse(body, nullptr, false);
        if (j.is_discarded() || !j.is_object() || j.size() != 3) fail("not an ApiReply: " + body, all);
        auto it = j.begin();
        if (it.key() != "code" || (++it).key() != "data" || (++it).key() != "message")
            fail("ApiReply members out of order", all);
        if (!j["code"].is_number_integer() || !j["message"].is_string()) fail("ApiReply member types", all);
        const auto code = j["code"].get<std::int64_t>();
        if (!code_fits(code, status))
            fail("code " + std::to_string(code) + " with status " + std::to_string(status), all);
        if (code != 0 && !j["data"].is_null()) fail("data with an error", all);
        if (code == 0 && j["message"] != "ok") fail("success without \"ok\"", all);
    } else if (type == "text/plain; charset=utf-8") {
        if (status != 400 && status != 413 && status != 503)
            fail("plain text with status " + std::to_string(status), all);
        if (!body.starts_with("Failed to buffer the request body") &&
            !body.starts_with("Request body didn't contain valid UTF-8: ") && !body.starts_with("Invalid URL"))
            fail("unknown refusal: " + body, all);
    } else if (type == "text/event-stream") {
        if (status != 200) fail("event stream with status " + std::to_string(status), all);
    } else if (type.empty()) {
        if (!body.empty()) fail("a body without a content type", all);
    } else {
        fail("content type " + type, all);
    }
}

// Every byte received belongs to a well-formed response; interim 100
// answers may come before a final one.
void check_answers(std::string_view input, const std::string& received) {
    const std::vector<http::verb> methods = request_methods(input);
    boost::beast::flat_buffer buf;
    buf.commit(boost::asio::buffer_copy(buf.prepare(received.size()), boost::asio::buffer(received)));
    std::size_t finals = 0;
    while (buf.size() > 0) {
        const bool head = finals < methods.size() && methods[finals] == http::verb::head;
        http::response_parser<http::string_body> p;
        p.body_limit(boost::none);
        p.skip(head);
        boost::system::error_code ec;
        while (!p.is_done()) {
            const std::size_t n = p.put(buf.data(), ec);
            buf.consume(n);
            if (ec == http::error::need_more) {
                if (buf.size() > 0) continue;
                p.put_eof(ec);  // a body that runs to the end of the connection
                if (ec) fail("response cut short: " + ec.message(), received);
                break;
            }
            if (ec) fail("malformed response: " + ec.message(), received);
        }
        const auto& res = p.get();
        if (res.result_int() == 100) continue;
        check_response(res, head, received);
        ++finals;
    }
    // A request that does not parse gets one 400 answer more.
    if (finals > methods.size() + 1) fail("more answers than requests", received);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    save_root = fs::temp_directory_path() / ("dedu-http-fuzz-" + std::to_string(::getpid()));
    fs::create_directories(save_root);
    ::setenv("QV_ASSISTANT_SAVE_ROOT", save_root.c_str(), 1);
    std::atexit([] {
        std::error_code ec;
        fs::remove_all(save_root, ec);
    });

    dedu::ServerConfig cfg;
    cfg.endpoint.port(0);
    cfg.fetch_timeout = std::chrono::milliseconds(300);
    cfg.sse_keep_alive = std::chrono::milliseconds(100);
    // Well inside the exchange's deadline, should a connection wait for more.
    cfg.idle_timeout = cfg.header_timeout = cfg.body_timeout = std::chrono::seconds(2);
    auto bound = std::make_shared<std::promise<std::uint16_t>>();
    cfg.on_listening = [bound](std::uint16_t p) { bound->set_value(p); };
    auto port = bound->get_future();
    dedu::runtime().spawn(dedu::serve(cfg, nullptr, "2025-03-07T09:30:00+08:00"));
    if (port.wait_for(std::chrono::seconds(10)) != std::future_status::ready) std::abort();
    server_port = port.get();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static int runs = 0;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto received = exchange(input);
    if (!received) fail("the server kept the connection open", "");
    check_answers(input, *received);
    if (++runs % CLEAN_EVERY == 0) {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(save_root, ec)) fs::remove_all(entry.path(), ec);
    }
    return 0;
}

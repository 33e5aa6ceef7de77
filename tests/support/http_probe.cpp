/*
 * Implements the blocking test client. send() writes a request head and body, and read_response()
 * parses one whole response; read_head() followed by repeated read_body_some() calls reads a
 * streamed body piece by piece through a parser kept in stream_. buffer_ persists across calls and
 * holds bytes read past one message for the next. The io_context only serves timed readiness
 * waits, while reads and writes on the socket are synchronous.
 */
#include "support/http_probe.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <stdexcept>

namespace dedu::testing {

namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

static std::string lower(std::string s) {
    // The cast to unsigned char keeps std::tolower defined for bytes above 127.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

std::optional<std::string> ProbeResponse::header(std::string_view name) const {
    const std::string n = lower(std::string(name));
    for (const auto& [k, v] : headers)
        if (lower(k) == n) return v;
    return std::nullopt;
}

std::vector<std::string> ProbeResponse::header_names() const {
    std::vector<std::string> out;
    for (const auto& [k, v] : headers) out.push_back(lower(k));
    return out;
}

struct HttpProbe::StreamState {
    http::response_parser<http::buffer_body> parser;
};

HttpProbe::HttpProbe(std::uint16_t port, std::string host, int receive_buffer_bytes) : socket_(io_) {
    const tcp::endpoint peer(boost::asio::ip::make_address(host), port);
    socket_.open(peer.protocol());
    // Before connecting, so that the window offered follows it from the start.
    if (receive_buffer_bytes > 0)
        socket_.set_option(boost::asio::socket_base::receive_buffer_size(receive_buffer_bytes));
    socket_.connect(peer);
}

HttpProbe::~HttpProbe() { close(); }

void HttpProbe::close() {
    boost::system::error_code ec;
    socket_.close(ec);
}

void HttpProbe::send_raw(const std::string& bytes) { boost::asio::write(socket_, boost::asio::buffer(bytes)); }

ProbeResponse HttpProbe::send(const ProbeRequest& req) {
    std::string head = req.method + " " + req.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const auto& [k, v] : req.headers) head += k + ": " + v + "\r\n";
    // A body that is present but empty still sends Content-Length: 0.
    if (req.body) head += "Content-Length: " + std::to_string(req.body->size()) + "\r\n";
    head += "\r\n";
    send_raw(head);
    if (req.body && !req.body->empty()) send_raw(*req.body);
    return read_response(req.method == "HEAD");
}

template <class Msg>
static ProbeResponse from_message(const Msg& m) {
    ProbeResponse r;
    r.status = m.result_int();
    for (const auto& f : m) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    r.keep_alive = m.keep_alive();
    return r;
}

ProbeResponse HttpProbe::read_response(bool head_request) {
    http::response_parser<http::string_body> p;
    // Sets no body size limit, and for HEAD tells the parser that no body follows, whatever
    // Content-Length says.
    p.body_limit(boost::none);
    p.skip(head_request);
    http::read(socket_, buffer_, p);
    ProbeResponse r = from_message(p.get());
    r.body = std::move(p.get().body());
    return r;
}

ProbeResponse HttpProbe::read_head() {
    // Each call starts a fresh parser and drops any earlier stream; body bytes that arrived with
    // the head stay in buffer_.
    stream_ = std::make_unique<StreamState>();
    stream_->parser.body_limit(boost::none);
    http::read_header(socket_, buffer_, stream_->parser);
    return from_message(stream_->parser.get());
}

// True when the socket has data, an end of stream or an error to read
// within t.
static bool readable_within(boost::asio::io_context& io, tcp::socket& s, std::chrono::milliseconds t) {
    bool ready = false;
    s.async_wait(tcp::socket::wait_read,
                 [&](const boost::system::error_code& ec) { ready = ec != boost::asio::error::operation_aborted; });
    // restart is needed because an earlier run left the context stopped.
    io.restart();
    io.run_for(t);
    if (!io.stopped()) {  // timed out: cancel the wait and let it finish
        s.cancel();
        // Drains the cancelled handler, which sets ready to false, before ready is returned.
        io.run();
    }
    return ready;
}

static void wait_readable(boost::asio::io_context& io, tcp::socket& s, const boost::beast::flat_buffer& buf,
                          std::chrono::milliseconds t) {
    // Bytes already buffered let the parser move on without the socket, which might send nothing
    // more.
    if (buf.size() > 0) return;
    if (!readable_within(io, s, t)) throw std::runtime_error("timed out waiting for the server");
}

std::optional<std::string> HttpProbe::read_body_some(std::chrono::milliseconds timeout) {
    if (!stream_) throw std::logic_error("read_head first");
    auto& p = stream_->parser;
    if (p.is_done()) return std::nullopt;
    char data[16384];
    for (;;) {
        // The parser writes body bytes straight into data, which is pointed at the full array
        // again on every pass.
        p.get().body().data = data;
        p.get().body().size = sizeof data;
        wait_readable(io_, socket_, buffer_, timeout);
        boost::system::error_code ec;
        http::read_some(socket_, buffer_, p, ec);
        // need_buffer only means that the 16 KiB array filled up.
        if (ec == http::error::need_buffer) ec = {};
        if (ec) throw boost::system::system_error(ec);
        // Example: 5 body bytes lower size from 16384 to 16379, so n is 5. A pass that only parses
        // chunk framing gives an n of 0 and reads again.
        const std::size_t n = sizeof data - p.get().body().size;
        if (n > 0) return std::string(data, n);
        if (p.is_done()) return std::nullopt;
    }
}

bool HttpProbe::closed_by_server(std::chrono::milliseconds timeout) {
    if (!readable_within(io_, socket_, timeout)) return false;
    char c;
    boost::system::error_code ec;
    const std::size_t n = socket_.read_some(boost::asio::buffer(&c, 1), ec);
    // True only for zero bytes with an error, such as end of stream or a reset. If data arrives
    // instead, the result is false and one byte has been consumed.
    return n == 0 && ec;
}

ProbeResponse http_request(std::uint16_t port, const ProbeRequest& req) {
    // The connection closes when p goes out of scope.
    HttpProbe p(port);
    return p.send(req);
}

}  // namespace dedu::testing

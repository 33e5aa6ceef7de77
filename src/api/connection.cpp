#include "api/connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>

#include <algorithm>
#include <tuple>

#include "api/origin_guard.hpp"
#include "base/format.hpp"
#include "core/log.hpp"

namespace dedu {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

namespace {

constexpr std::size_t HEADER_LIMIT = 64 * 1024;
// After a reply that leaves a body unread, the connection is shut down for
// sending and drained for at most this long, so the client sees the reply.
constexpr auto LINGER_TOTAL = std::chrono::seconds(30);
constexpr auto LINGER_IDLE = std::chrono::seconds(5);

// A Transfer-Encoding is taken only as the one coding "chunked", on an
// HTTP/1.1 request without Content-Length that the parser reads as chunked
// (RFC 9112 section 6). Any other leaves the end of the body to a guess, and
// what follows it could be run as a request of its own: such a request is
// answered with the status returned here and the connection closed (501 for
// codings before the final "chunked", which are not decoded here).
std::optional<http::status> unsound_framing(const http::request_parser<http::empty_body>& parser) {
    const auto& head = parser.get();
    const auto [first, last] = head.equal_range(http::field::transfer_encoding);
    if (first == last) return std::nullopt;
    std::vector<beast::string_view> codings;
    for (auto it = first; it != last; ++it) {
        const beast::string_view value = it->value();
        for (std::size_t start = 0; start <= value.size();) {
            std::size_t end = value.find(',', start);
            if (end == beast::string_view::npos) end = value.size();
            beast::string_view coding = value.substr(start, end - start);
            while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t')) coding.remove_prefix(1);
            while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) coding.remove_suffix(1);
            if (!coding.empty()) codings.push_back(coding);
            start = end + 1;
        }
    }
    const auto is_chunked = [](beast::string_view c) { return beast::iequals(c, "chunked"); };
    if (head.version() < 11 || head.find(http::field::content_length) != head.end() || codings.empty() ||
        !is_chunked(codings.back()) || !parser.chunked() ||
        std::count_if(codings.begin(), codings.end(), is_chunked) > 1)
        return http::status::bad_request;
    if (codings.size() > 1) return http::status::not_implemented;
    return std::nullopt;
}

// Ends of a connection that need no answer: the client left, a time-out
// closed it, or the server stopped.
bool quiet_end(const boost::system::error_code& ec) {
    return ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::operation_aborted ||
           ec == asio::error::connection_reset || ec == asio::error::bad_descriptor ||
           ec == http::error::partial_message || ec == beast::error::timeout;
}

// Writes all of `buffers` as part of a streamed body; false once the client
// cannot be written to. A client that takes no byte of them for `stall` gets
// a reset: the kernel then drops what it still holds for it too.
template <class Buffers>
asio::awaitable<bool> write_stream_bytes(tcp::socket& socket, const Buffers& buffers, std::chrono::milliseconds stall) {
    using namespace asio::experimental::awaitable_operators;
    beast::buffers_suffix<Buffers> rest(buffers);
    asio::steady_timer timer(socket.get_executor());
    boost::system::error_code ec;
    while (beast::buffer_bytes(rest) > 0) {
        timer.expires_after(stall);
        auto got = co_await (socket.async_write_some(rest, use_tuple) || timer.async_wait(use_tuple));
        if (got.index() == 1) {
            socket.set_option(asio::socket_base::linger(true, 0), ec);
            socket.close(ec);
            co_return false;
        }
        const auto [wec, n] = std::get<0>(got);
        if (wec) {
            socket.close(ec);
            co_return false;
        }
        rest.consume(n);
    }
    co_return true;
}

}  // namespace

void Connection::close() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
        boost::system::error_code ec;
        self->socket().shutdown(tcp::socket::shutdown_both, ec);
        self->stream_.close();
    });
}

asio::awaitable<void> Connection::run() {
    for (;;) {
        // The next request must begin within the idle time-out, and its head
        // must be complete within the head time-out after that.
        if (buffer_.size() == 0) {
            stream_.expires_after(config_.idle_timeout);
            auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(4096), use_tuple);
            buffer_.commit(n);
            if (ec) co_return;
        }
        head_parser_.emplace();
        head_parser_->header_limit(HEADER_LIMIT);
        head_parser_->body_limit(boost::none);
        body_read_ = must_close_ = false;

        stream_.expires_after(config_.header_timeout);
        auto [ec, n] = co_await http::async_read_header(stream_, buffer_, *head_parser_, use_tuple);
        if (ec) {
            if (!quiet_end(ec))
                co_await answer_malformed(ec == http::error::header_limit
                                              ? http::status::request_header_fields_too_large
                                              : http::status::bad_request);
            co_return;
        }
        if (const auto refusal = unsound_framing(*head_parser_)) {
            co_await answer_malformed(*refusal);
            co_return;
        }

        const bool keep_alive = head_parser_->get().keep_alive();
        // Take the header out: reading the body moves the parser, whose own
        // state (length, chunking) is all it needs from here on.
        head_ = std::move(head_parser_->get().base());
        const http::request_header<>& head = head_;
        const bool has_body = head_parser_->chunked() || head_parser_->content_length().value_or(0) > 0;
        const std::string_view path = request_path(head.target());
        request_line_ = std::string(head.method_string()) + " " + std::string(path);

        Request req(head, path, state_, *this);
        Endpoint ep = resolve(*routes_, req);
        Response res = co_await origin_guard(req, ep.handler);
        if (!ep.allow.empty() && res.msg.find(http::field::allow) == res.msg.end())
            res.msg.set(http::field::allow, ep.allow);

        bool keep = keep_alive && !must_close_;
        if (keep && has_body && !body_read_) keep = co_await discard_body();

        keep = co_await write_response(res, head, keep);
        // What the body took is let go with the reply, which may hold as much.
        res = Response();
        release_body();
        request_line_.clear();
        if (!socket().is_open()) co_return;
        if (!keep) {
            co_await linger_close();
            co_return;
        }
    }
}

// Writes the reply; false when the connection cannot carry another request.
asio::awaitable<bool> Connection::write_response(Response& res, const http::request_header<>& head, bool keep_alive) {
    auto& msg = res.msg;
    msg.version(11);
    const bool head_only = head.method() == http::verb::head;
    boost::system::error_code ec;
    std::size_t n = 0;
    if (res.stream && !head_only) {
        const bool chunked = head.version() >= 11;
        if (!chunked) keep_alive = false;
        msg.keep_alive(keep_alive);
        msg.chunked(chunked);
        http::response<http::empty_body> h(std::move(msg.base()));
        http::response_serializer<http::empty_body> sr(h);
        stream_.expires_after(config_.body_timeout);
        std::tie(ec, n) = co_await http::async_write_header(stream_, sr, use_tuple);
        if (ec) {
            socket().close(ec);
            co_return false;
        }
        framing_ = chunked ? Framing::Chunked : Framing::UntilClose;
        // An event stream may wait for news as long as its job runs; its
        // writes are timed by write_stream_bytes.
        stream_.expires_never();
        co_await res.stream(*this);
        framing_ = Framing::None;
        if (chunked && socket().is_open()) {
            const auto last = http::make_chunk_last();
            if (!co_await write_stream_bytes(socket(), last, config_.stream_stall_timeout)) co_return false;
        }
        co_return keep_alive;
    }
    if (!res.stream) msg.prepare_payload();
    if (msg.result() == http::status::no_content || msg.result() == http::status::not_modified)
        msg.erase(http::field::content_length);
    msg.keep_alive(keep_alive);
    stream_.expires_after(config_.body_timeout);
    if (head_only) {
        http::response_serializer<http::string_body> sr(msg);
        std::tie(ec, n) = co_await http::async_write_header(stream_, sr, use_tuple);
    } else {
        std::tie(ec, n) = co_await http::async_write(stream_, msg, use_tuple);
    }
    if (ec) socket().close(ec);
    co_return keep_alive;
}

asio::awaitable<bool> Connection::write(std::string_view data) {
    if (!socket().is_open()) co_return false;
    if (framing_ == Framing::None || data.empty()) co_return true;
    const auto bytes = asio::buffer(data.data(), data.size());
    if (framing_ == Framing::Chunked) {
        // Named, not a temporary of the co_await expression (see run_blocking).
        const auto chunk = http::make_chunk(bytes);
        co_return co_await write_stream_bytes(socket(), chunk, config_.stream_stall_timeout);
    }
    co_return co_await write_stream_bytes(socket(), bytes, config_.stream_stall_timeout);
}

asio::awaitable<void> Connection::client_gone() {
    // A read that ends with EOF or an error means the client went away.
    // Bytes of a next request are kept for the connection loop; then the
    // client is waited for no longer.
    for (;;) {
        auto buf = buffer_.prepare(4096);
        auto [ec, n] = co_await stream_.async_read_some(buf, use_tuple);
        buffer_.commit(n);
        if (ec == asio::error::operation_aborted) co_return;  // cancelled by the caller
        if (ec) co_return;
        if (n > 0) {
            // Not gone: wait until cancelled.
            asio::steady_timer forever(stream_.get_executor(), asio::steady_timer::time_point::max());
            co_await forever.async_wait(use_tuple);
            co_return;
        }
    }
}

asio::awaitable<void> Connection::linger_close() {
    boost::system::error_code ec;
    socket().shutdown(tcp::socket::shutdown_send, ec);
    const auto until = std::chrono::steady_clock::now() + LINGER_TOTAL;
    char scratch[16384];
    while (socket().is_open()) {
        const auto left = until - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) break;
        stream_.expires_after(std::min<std::chrono::steady_clock::duration>(LINGER_IDLE, left));
        auto [rec, n] = co_await stream_.async_read_some(asio::buffer(scratch), use_tuple);
        if (rec) break;
    }
    socket().close(ec);
}

asio::awaitable<void> Connection::answer_malformed(http::status status) {
    Response r = empty_response(status);
    co_await write_response(r, head_, false);
    if (socket().is_open()) co_await linger_close();
}

void log_connection_failure(const Connection& conn, std::exception_ptr ep) {
    std::string what;
    try {
        std::rethrow_exception(ep);
    } catch (const std::exception& e) {
        what = e.what();
    } catch (...) {
        what = "unknown exception";
    }
    const std::string& request = conn.request_line();
    if (request.empty())
        log_line(text::fill("连接处理异常: {}", what));
    else
        log_line(text::fill("连接处理异常（{}）: {}", request, what));
}

}  // namespace dedu

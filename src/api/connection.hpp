#pragma once
// One client connection: reads request heads and bodies in pieces, answers
// through the route table and the origin guard, keeps the connection alive
// or drains and closes it.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "api/http_types.hpp"
#include "api/router.hpp"
#include "api/server_state.hpp"

namespace dedu {

// The bytes of request bodies received and not yet let go, across all
// connections of a server, against its budget. A body's bytes are refused
// once they would go beyond it, except those of the body that has been
// arriving longest: so bodies that arrive together cannot all be refused,
// and one at a time always fits (the budget may be exceeded by that one
// body, at most BODY_LIMIT).
class BodyBudget {
public:
    explicit BodyBudget(std::uint64_t limit) : limit_(limit) {}
    // A body begins to arrive; the number names it to take().
    std::uint64_t begin_body();
    // False, taking nothing, when `n` more bytes of the body are refused.
    bool take(std::uint64_t body, std::uint64_t n);
    // The body has arrived, or will not.
    void end_body(std::uint64_t body);
    void give_back(std::uint64_t n);

private:
    std::mutex m_;
    const std::uint64_t limit_;
    std::uint64_t used_ = 0;
    std::uint64_t next_ = 0;
    std::set<std::uint64_t> arriving_;
};

class Connection final : public BodySource, public ResponseStream, public std::enable_shared_from_this<Connection> {
public:
    Connection(boost::asio::ip::tcp::socket socket, std::shared_ptr<const std::vector<Route>> routes, ServerState state,
               std::shared_ptr<BodyBudget> budget)
        : stream_(std::move(socket)),
          routes_(std::move(routes)),
          state_(std::move(state)),
          config_(*state_.config),
          budget_(std::move(budget)) {}
    ~Connection() override { release_body(); }

    // Serves requests until the connection ends.
    boost::asio::awaitable<void> run();
    // Closes the connection from any thread.
    void close();
    // "GET /path" of the request being served; empty between requests.
    const std::string& request_line() const { return request_line_; }

    // BodySource
    boost::asio::awaitable<std::optional<Response>> read_body_pieces(const BodyPieceHandler& on_piece) override;
    // ResponseStream
    boost::asio::awaitable<bool> write(std::string_view data) override;
    boost::asio::awaitable<void> client_gone() override;

private:
    boost::asio::ip::tcp::socket& socket() { return stream_.socket(); }
    boost::asio::awaitable<bool> write_response(Response& res, const http::request_header<>& head, bool keep_alive);
    boost::asio::awaitable<bool> discard_body();
    boost::asio::awaitable<void> linger_close();
    boost::asio::awaitable<void> answer_malformed(http::status status);
    // Times the next read of a body whose reading began at `started` and of
    // which `received` bytes have arrived: the stall time-out, but never past
    // the body's deadline (see ServerConfig).
    void expire_body_read(std::chrono::steady_clock::time_point started, std::uint64_t received) {
        const auto grace =
            std::chrono::milliseconds(received * 1000 / std::max<std::uint64_t>(config_.body_bytes_per_sec, 1));
        stream_.expires_at(
            std::min(std::chrono::steady_clock::now() + config_.body_timeout, started + config_.body_deadline + grace));
    }
    // Lets go of the budget that the body of the request just answered took.
    void release_body() {
        if (body_charged_ == 0) return;
        budget_->give_back(body_charged_);
        body_charged_ = 0;
    }
    bool expects_continue() const {
        auto it = head_.find(http::field::expect);
        return it != head_.end() && boost::beast::iequals(it->value(), "100-continue");
    }

    // Every read and write is timed (see ServerConfig), except the reads
    // that watch for an event stream's client going away.
    boost::beast::tcp_stream stream_;
    boost::beast::flat_buffer buffer_;
    std::shared_ptr<const std::vector<Route>> routes_;
    ServerState state_;
    const ServerConfig& config_;
    std::shared_ptr<BodyBudget> budget_;
    std::uint64_t body_charged_ = 0;  // of budget_, by the current request's body

    std::optional<http::request_parser<http::empty_body>> head_parser_;
    http::request_header<> head_;  // of the request being served
    std::string request_line_;
    bool body_read_ = false;   // a handler has taken the body
    bool must_close_ = false;  // the body was left in an unknown state
    // How a streamed body is written: in chunks, or as it is up to the
    // connection's end (HTTP/1.0 knows no chunks).
    enum class Framing { None, Chunked, UntilClose } framing_ = Framing::None;
};

// One line on the error stream for a connection that ended with an exception.
void log_connection_failure(const Connection& conn, std::exception_ptr ep);

}  // namespace dedu

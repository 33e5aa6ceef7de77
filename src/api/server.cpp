#include "api/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "base/format.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "base/text.hpp"
#include "api/origin_guard.hpp"
#include "os/os.hpp"
#include "api/reply.hpp"
#include "core/jobs.hpp"
#include "api/routes.hpp"

namespace dedu {

std::atomic<bool> SERVER_RUNNING{false};

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using asio::use_awaitable;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

namespace {

constexpr std::size_t HEADER_LIMIT = 64 * 1024;
// An unread body up to this size is read and dropped to keep the connection.
constexpr std::uint64_t DISCARD_LIMIT = 1024 * 1024;
// After a reply that leaves a body unread, the connection is shut down for
// sending and drained for at most this long, so the client sees the reply.
constexpr auto LINGER_TOTAL = std::chrono::seconds(30);
constexpr auto LINGER_IDLE = std::chrono::seconds(5);

}  // namespace

// ---------------------------------------------------------------- control

struct ServerControl::Impl {
    std::mutex m;
    std::condition_variable cv;
    bool stopping = false;
    bool serving = false;
    std::size_t connections = 0;
    std::function<void()> close_listener;
    // Set while the accept loop waits for a connection to close.
    bool waiting_for_room = false;
    std::function<void()> wake_acceptor;
    std::vector<std::function<void()>> closers;  // indexed by slot
    std::set<std::size_t> free_slots;

    std::size_t add_connection(std::function<void()> closer) {
        std::lock_guard lk(m);
        ++connections;
        if (!free_slots.empty()) {
            const std::size_t s = *free_slots.begin();
            free_slots.erase(free_slots.begin());
            closers[s] = std::move(closer);
            return s;
        }
        closers.push_back(std::move(closer));
        return closers.size() - 1;
    }
    void remove_connection(std::size_t slot) {
        std::function<void()> wake;
        {
            std::lock_guard lk(m);
            closers[slot] = nullptr;
            free_slots.insert(slot);
            --connections;
            if (waiting_for_room) {
                waiting_for_room = false;
                wake = wake_acceptor;
            }
            cv.notify_all();
        }
        if (wake) wake();
    }
};

ServerControl::ServerControl() : impl(std::make_shared<Impl>()) {}

void ServerControl::stop() {
    std::vector<std::function<void()>> closers;
    std::function<void()> close_listener;
    {
        std::lock_guard lk(impl->m);
        impl->stopping = true;
        close_listener = impl->close_listener;
        for (auto& c : impl->closers)
            if (c) closers.push_back(c);
    }
    if (close_listener) close_listener();
    for (auto& c : closers) c();
}

void ServerControl::wait() {
    std::unique_lock lk(impl->m);
    impl->cv.wait(lk, [&] { return !impl->serving && impl->connections == 0; });
}

// ---------------------------------------------------------------- routing

namespace {

std::vector<std::string_view> split_path(std::string_view p) {
    std::vector<std::string_view> out;
    std::size_t start = 1;  // after the leading '/'
    for (;;) {
        const std::size_t slash = p.find('/', start);
        out.push_back(p.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return out;
}

// Matches one pattern ("/api/downloads/{task_id}") against a raw path.
bool match_pattern(std::string_view pattern, std::string_view path,
                   std::vector<std::pair<std::string, std::string>>& params) {
    if (path.empty() || path[0] != '/') return false;
    const auto ps = split_path(pattern), xs = split_path(path);
    if (ps.size() != xs.size()) return false;
    std::vector<std::pair<std::string, std::string>> found;
    for (std::size_t i = 0; i < ps.size(); ++i) {
        if (ps[i].size() > 2 && ps[i].front() == '{' && ps[i].back() == '}') {
            if (xs[i].empty()) return false;
            found.emplace_back(std::string(ps[i].substr(1, ps[i].size() - 2)), std::string(xs[i]));
        } else if (ps[i] != xs[i]) {
            return false;
        }
    }
    params = std::move(found);
    return true;
}

struct Endpoint {
    Handler handler;
    std::string allow;  // set for a route's method-mismatch endpoint
};

std::string allow_text(const std::vector<http::verb>& methods) {
    std::string out;
    for (auto m : methods) {
        if (!out.empty()) out += ',';
        out += std::string(http::to_string(m));
        if (m == http::verb::get) out += ",HEAD";
    }
    return out;
}

Endpoint resolve(const std::vector<Route>& routes, Request& req) {
    std::vector<http::verb> methods;
    std::vector<std::pair<std::string, std::string>> params;
    for (const Route& r : routes) {
        std::vector<std::pair<std::string, std::string>> p;
        if (!match_pattern(r.pattern, req.path(), p)) continue;
        const bool method_ok = req.method() == r.method || (r.method == http::verb::get && req.method() == http::verb::head);
        if (method_ok) {
            for (auto& [k, v] : p) {
                v = text::percent_decode(v);
                if (text::utf8_error(v)) {
                    return {[](Request&) -> asio::awaitable<Response> {
                        co_return text_response(http::status::bad_request, "Invalid URL: path parameter is not valid UTF-8");
                    }};
                }
            }
            req.set_params(std::move(p));
            return {r.handler};
        }
        methods.push_back(r.method);
    }
    if (!methods.empty()) {
        return {[](Request&) -> asio::awaitable<Response> { co_return empty_response(http::status::method_not_allowed); },
                allow_text(methods)};
    }
    return {[](Request&) -> asio::awaitable<Response> { co_return empty_response(http::status::not_found); }};
}

// ---------------------------------------------------------------- connection

// The path of a request target, without its query: an origin-form target
// ("/a?b") as it is; an absolute-form one ("http://host:port/a?b") from its
// path on, "/" when it has none.
std::string_view request_path(std::string_view target) {
    if (!target.starts_with('/')) {
        const std::size_t sep = target.find("://");
        const std::string_view scheme = target.substr(0, sep);
        const bool is_scheme = sep != std::string_view::npos && !scheme.empty() && std::isalpha(static_cast<unsigned char>(scheme[0])) &&
                               std::all_of(scheme.begin(), scheme.end(), [](char c) {
                                   return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
                               });
        if (is_scheme) {
            const std::size_t path = target.find_first_of("/?", sep + 3);
            target = path == std::string_view::npos ? std::string_view() : target.substr(path);
            if (target.empty() || target.front() == '?') return "/";
        }
    }
    return target.substr(0, target.find('?'));
}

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
        !is_chunked(codings.back()) || !parser.chunked() || std::count_if(codings.begin(), codings.end(), is_chunked) > 1)
        return http::status::bad_request;
    if (codings.size() > 1) return http::status::not_implemented;
    return std::nullopt;
}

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
    std::uint64_t begin_body() {
        std::lock_guard lk(m_);
        arriving_.insert(next_);
        return next_++;
    }
    // False, taking nothing, when `n` more bytes of the body are refused.
    bool take(std::uint64_t body, std::uint64_t n) {
        std::lock_guard lk(m_);
        if (used_ + n > limit_ && body != *arriving_.begin()) return false;
        used_ += n;
        return true;
    }
    // The body has arrived, or will not.
    void end_body(std::uint64_t body) {
        std::lock_guard lk(m_);
        arriving_.erase(body);
    }
    void give_back(std::uint64_t n) {
        std::lock_guard lk(m_);
        used_ -= n;
    }

private:
    std::mutex m_;
    const std::uint64_t limit_;
    std::uint64_t used_ = 0;
    std::uint64_t next_ = 0;
    std::set<std::uint64_t> arriving_;
};

// Room for body pieces: it starts small and grows while the reads fill it,
// so it follows what arrives.
class PieceBuffer {
public:
    char* data() { return data_.get(); }
    std::size_t capacity() const { return capacity_; }
    // Grows, keeping the first `keep` bytes.
    void grow(std::size_t keep) {
        if (capacity_ >= PIECE_MAX) return;
        const std::size_t bigger = std::min(capacity_ * 4, PIECE_MAX);
        std::unique_ptr<char[]> next(new char[bigger]);
        std::memcpy(next.get(), data_.get(), keep);
        data_ = std::move(next);
        capacity_ = bigger;
    }

private:
    static constexpr std::size_t PIECE_MIN = 16 * 1024;
    static constexpr std::size_t PIECE_MAX = 1024 * 1024;
    std::size_t capacity_ = PIECE_MIN;
    std::unique_ptr<char[]> data_{new char[PIECE_MIN]};
};

class Connection final : public BodySource, public ResponseStream, public std::enable_shared_from_this<Connection> {
public:
    Connection(tcp::socket socket, std::shared_ptr<const std::vector<Route>> routes, ServerState state,
               std::shared_ptr<BodyBudget> budget)
        : stream_(std::move(socket)),
          routes_(std::move(routes)),
          state_(std::move(state)),
          config_(*state_.config),
          budget_(std::move(budget)) {}
    ~Connection() override { release_body(); }

    asio::awaitable<void> run();
    void close() {
        asio::post(stream_.get_executor(), [self = shared_from_this()] {
            boost::system::error_code ec;
            self->socket().shutdown(tcp::socket::shutdown_both, ec);
            self->stream_.close();
        });
    }
    // "GET /path" of the request being served; empty between requests.
    const std::string& request_line() const { return request_line_; }

    // BodySource
    asio::awaitable<std::optional<Response>> read_body_pieces(const BodyPieceHandler& on_piece, BodyPieces pieces) override;
    // ResponseStream
    asio::awaitable<bool> write(std::string_view data) override;
    asio::awaitable<void> client_gone() override;

private:
    tcp::socket& socket() { return stream_.socket(); }
    asio::awaitable<bool> write_response(Response& res, const http::request_header<>& head, bool keep_alive);
    asio::awaitable<bool> discard_body();
    asio::awaitable<void> linger_close();
    asio::awaitable<void> answer_malformed(http::status status);
    // Times the next read of a body whose reading began at `started` and of
    // which `received` bytes have arrived: the stall time-out, but never past
    // the body's deadline (see ServerConfig).
    void expire_body_read(std::chrono::steady_clock::time_point started, std::uint64_t received) {
        const auto grace = std::chrono::milliseconds(received * 1000 / std::max<std::uint64_t>(config_.body_bytes_per_sec, 1));
        stream_.expires_at(std::min(std::chrono::steady_clock::now() + config_.body_timeout,
                                    started + config_.body_deadline + grace));
    }
    // Lets go of the budget that the body of the request just served took.
    void release_body() {
        if (body_charged_ == 0) return;
        budget_->give_back(body_charged_);
        body_charged_ = 0;
    }
    bool expects_continue() const {
        auto it = head_.find(http::field::expect);
        return it != head_.end() && beast::iequals(it->value(), "100-continue");
    }

    // Every read and write is timed (see ServerConfig), except those of an
    // event stream.
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::shared_ptr<const std::vector<Route>> routes_;
    ServerState state_;
    const ServerConfig& config_;
    std::shared_ptr<BodyBudget> budget_;
    std::uint64_t body_charged_ = 0;  // of budget_, by the current request's body

    std::optional<http::request_parser<http::empty_body>> head_parser_;
    http::request_header<> head_;  // of the request being served
    std::string request_line_;
    bool body_read_ = false;      // a handler has taken the body
    bool must_close_ = false;     // the body was left in an unknown state
    // How a streamed body is written: in chunks, or as it is up to the
    // connection's end (HTTP/1.0 knows no chunks).
    enum class Framing { None, Chunked, UntilClose } framing_ = Framing::None;
};

// Ends of a connection that need no answer: the client left, a time-out
// closed it, or the server stopped.
bool quiet_end(const boost::system::error_code& ec) {
    return ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::operation_aborted ||
           ec == asio::error::connection_reset || ec == asio::error::bad_descriptor ||
           ec == http::error::partial_message || ec == beast::error::timeout;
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
                co_await answer_malformed(ec == http::error::header_limit ? http::status::request_header_fields_too_large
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
        release_body();
        if (!ep.allow.empty() && res.msg.find(http::field::allow) == res.msg.end())
            res.msg.set(http::field::allow, ep.allow);

        bool keep = keep_alive && !must_close_;
        if (keep && has_body && !body_read_) keep = co_await discard_body();

        keep = co_await write_response(res, head, keep);
        request_line_.clear();
        if (!socket().is_open()) co_return;
        if (!keep) {
            co_await linger_close();
            co_return;
        }
    }
}

asio::awaitable<std::optional<Response>> Connection::read_body_pieces(const BodyPieceHandler& on_piece,
                                                                      BodyPieces pieces) {
    auto refuse = [this](http::status st, std::string text) {
        must_close_ = true;
        return std::optional<Response>(text_response(st, std::move(text)));
    };
    if (body_read_ || !head_parser_) co_return refuse(http::status::bad_request, "Failed to buffer the request body: body already read");
    body_read_ = true;
    const auto length = head_parser_->content_length();
    const bool chunked = head_parser_->chunked();
    if (length && *length > BODY_LIMIT)
        co_return refuse(http::status::payload_too_large, "Failed to buffer the request body: length limit exceeded");
    if (!chunked && length.value_or(0) == 0) {
        head_parser_.reset();
        co_return std::nullopt;
    }

    if (expects_continue()) {
        static constexpr std::string_view cont = "HTTP/1.1 100 Continue\r\n\r\n";
        stream_.expires_after(config_.body_timeout);
        auto [wec, wn] = co_await asio::async_write(stream_, asio::buffer(cont), use_tuple);
        if (wec) co_return refuse(http::status::bad_request, "Failed to buffer the request body: " + wec.message());
    }

    // A chunked body goes through a parser that takes the head parser's
    // state; a body of known length is read from the socket straight into
    // the piece buffer.
    std::optional<http::request_parser<http::buffer_body>> chunks;
    if (chunked) {
        chunks.emplace(std::move(*head_parser_));
        chunks->body_limit(BODY_LIMIT);
    }
    head_parser_.reset();
    std::uint64_t left = chunked ? 0 : *length;

    PieceBuffer piece;
    std::size_t have = 0;           // bytes in the piece buffer, a cut UTF-8 sequence first
    std::uint64_t handed_on = 0;    // for the index of a bad UTF-8 sequence
    std::uint64_t received = 0;
    std::optional<std::string> not_utf8;
    boost::system::error_code failed;
    bool over_budget = false;
    const auto started = std::chrono::steady_clock::now();
    // Only pieces that are kept count against the budget.
    struct Arriving {
        explicit Arriving(BodyBudget& b) : budget(b), body(b.begin_body()) {}
        ~Arriving() { budget.end_body(body); }
        BodyBudget& budget;
        const std::uint64_t body;
    };
    std::optional<Arriving> arriving;
    if (pieces == BodyPieces::kept) arriving.emplace(*budget_);
    for (bool done = false; !done;) {
        // Fill the piece buffer, each read within the body's time-outs, so
        // that a large body is handed on in large pieces.
        while (!done && !failed && have < piece.capacity()) {
            const std::size_t room = piece.capacity() - have;
            std::size_t got = 0;
            expire_body_read(started, received);
            if (!chunked) {
                const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(room, left));
                if (buffer_.size() > 0) {
                    got = asio::buffer_copy(asio::buffer(piece.data() + have, want), buffer_.data());
                    buffer_.consume(got);
                } else {
                    auto [ec, n] = co_await stream_.async_read_some(asio::buffer(piece.data() + have, want), use_tuple);
                    got = n;
                    failed = ec;
                }
                left -= got;
                done = left == 0;
            } else {
                chunks->get().body().data = piece.data() + have;
                chunks->get().body().size = room;
                auto [ec, n] = co_await http::async_read_some(stream_, buffer_, *chunks, use_tuple);
                got = room - chunks->get().body().size;
                if (ec != http::error::need_buffer) failed = ec;
                done = chunks->is_done();
            }
            have += got;
            received += got;
            if (arriving) {
                if (!budget_->take(arriving->body, got)) {
                    over_budget = true;
                    break;
                }
                body_charged_ += got;
            }
        }
        if (failed || over_budget) break;
        const bool filled = have == piece.capacity();
        if (not_utf8) {
            have = 0;  // read on to the end, dropping
            continue;
        }
        const text::Utf8Prefix valid = text::check_utf8_prefix(std::string_view(piece.data(), have));
        if (valid.bad_len != 0)
            not_utf8 = text::utf8_invalid_text(valid.bad_len, handed_on + valid.valid);
        else if (done && valid.valid < have)
            not_utf8 = text::utf8_incomplete_text(handed_on + valid.valid);
        if (not_utf8) {
            have = 0;
            continue;
        }
        if (valid.valid > 0) {
            const std::string_view part(piece.data(), valid.valid);
            co_await on_piece(part);
            handed_on += valid.valid;
        }
        have -= valid.valid;
        std::memmove(piece.data(), piece.data() + valid.valid, have);
        if (filled) piece.grow(have);
    }
    if (failed == http::error::body_limit)
        co_return refuse(http::status::payload_too_large, "Failed to buffer the request body: length limit exceeded");
    if (over_budget)
        co_return refuse(http::status::service_unavailable,
                         "Failed to buffer the request body: the server is receiving too much at once; try again later");
    if (failed) {
        const auto err = failed == asio::error::eof ? boost::system::error_code(http::error::partial_message) : failed;
        co_return refuse(http::status::bad_request, "Failed to buffer the request body: " + err.message());
    }
    if (not_utf8) co_return text_response(http::status::bad_request, "Request body didn't contain valid UTF-8: " + *not_utf8);
    co_return std::nullopt;
}

asio::awaitable<bool> Connection::discard_body() {
    auto& hp = *head_parser_;
    if (hp.chunked() || hp.content_length().value_or(0) > DISCARD_LIMIT) co_return false;
    if (expects_continue()) co_return false;
    const std::uint64_t length = hp.content_length().value_or(0);
    http::request_parser<http::buffer_body> dp(std::move(hp));
    head_parser_.reset();
    char scratch[16384];
    const auto started = std::chrono::steady_clock::now();
    while (!dp.is_done()) {
        dp.get().body().data = scratch;
        dp.get().body().size = sizeof scratch;
        expire_body_read(started, length - dp.content_length_remaining().value_or(0));
        auto [ec, n] = co_await http::async_read_some(stream_, buffer_, dp, use_tuple);
        if (ec == http::error::need_buffer) continue;
        if (ec) co_return false;
    }
    co_return true;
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
        // An event stream writes while its job runs and is never idle.
        stream_.expires_never();
        co_await res.stream(*this);
        framing_ = Framing::None;
        if (chunked && socket().is_open()) {
            const auto last = http::make_chunk_last();
            stream_.expires_after(config_.body_timeout);
            std::tie(ec, n) = co_await asio::async_write(stream_, last, use_tuple);
            if (ec) socket().close(ec);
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
    boost::system::error_code ec;
    std::size_t n = 0;
    if (framing_ == Framing::Chunked) {
        // Named, not a temporary of the co_await expression (see run_blocking).
        const auto chunk = http::make_chunk(asio::buffer(data.data(), data.size()));
        std::tie(ec, n) = co_await asio::async_write(stream_, chunk, use_tuple);
    } else {
        std::tie(ec, n) = co_await asio::async_write(stream_, asio::buffer(data.data(), data.size()), use_tuple);
    }
    if (ec) {
        socket().close(ec);
        co_return false;
    }
    co_return true;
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

// One line on the error stream for a connection that ended with an exception.
void log_connection_failure(const Connection& conn, std::exception_ptr ep) {
    std::string what = "unknown exception";
    try {
        std::rethrow_exception(ep);
    } catch (const std::exception& e) {
        what = e.what();
    } catch (...) {
    }
    const std::string& request = conn.request_line();
    if (request.empty())
        log_line(text::fill("连接处理异常: {}", what));
    else
        log_line(text::fill("连接处理异常（{}）: {}", request, what));
}

}  // namespace

namespace {

// Runs on one loop (or a strand), so closing the listener from stop() is
// serialised with the accept loop.
asio::awaitable<void> serve_on_strand(ServerConfig config, std::shared_ptr<AppHandle> app_handle,
                                      std::string running_since) {
    auto control = config.control ? config.control : std::make_shared<ServerControl>();
    auto impl = control->impl;
    auto ex = co_await asio::this_coro::executor;

    const auto listener = os::open_listener(config.endpoint.address().to_v4().to_bytes(), config.endpoint.port(),
                                            LISTEN_BACKLOG);
    auto acceptor_ptr = std::make_shared<tcp::acceptor>(ex);
    tcp::acceptor& acceptor = *acceptor_ptr;
    boost::system::error_code ec;
    if (listener) acceptor.assign(tcp::v4(), static_cast<tcp::acceptor::native_handle_type>(*listener), ec);
    if (!listener || ec) {
        const std::string why = !listener ? listener.error().message : ec.message();
        log_line(text::fill("本地服务启动失败（{}:{} 可能被占用）: {}", config.endpoint.address().to_string(),
                            config.endpoint.port(), why));
        SERVER_RUNNING.store(false, std::memory_order_relaxed);
        co_return;
    }
    SERVER_RUNNING.store(true, std::memory_order_relaxed);
    // Ended (cancelled) when a connection closes while the accept loop waits
    // for room below max_connections.
    auto room = std::make_shared<asio::steady_timer>(ex);
    {
        std::lock_guard lk(impl->m);
        impl->serving = true;
        impl->wake_acceptor = [weak = std::weak_ptr<asio::steady_timer>(room), ex] {
            asio::post(ex, [weak] {
                if (auto r = weak.lock()) r->cancel();
            });
        };
        impl->close_listener = [weak = std::weak_ptr<tcp::acceptor>(acceptor_ptr), wake = impl->wake_acceptor, ex] {
            asio::post(ex, [weak] {
                boost::system::error_code ig;
                if (auto a = weak.lock()) a->close(ig);
            });
            wake();
        };
    }
    struct ServingGuard {
        std::shared_ptr<ServerControl::Impl> impl;
        ~ServingGuard() {
            std::lock_guard lk(impl->m);
            impl->serving = false;
            impl->close_listener = nullptr;
            impl->wake_acceptor = nullptr;
            impl->cv.notify_all();
        }
    } serving_guard{impl};

    auto cfg = std::make_shared<const ServerConfig>(config);
    if (config.on_listening) config.on_listening(acceptor.local_endpoint().port());

    ServerState state{running_since, config.jobs ? config.jobs : std::make_shared<JobRegistry>(), std::move(app_handle),
                      cfg};
    auto routes = std::make_shared<const std::vector<Route>>(config.routes.empty() ? api_routes() : config.routes);
    auto budget = std::make_shared<BodyBudget>(config.body_budget);

    asio::steady_timer retry(ex);
    for (;;) {
        bool full = false;
        {
            std::lock_guard lk(impl->m);
            if (impl->stopping) break;
            full = impl->waiting_for_room = impl->connections >= config.max_connections;
        }
        if (full) {
            // Further connections wait in the listen queue. A close posts
            // the wake-up to this strand, so it cannot pass before the wait.
            room->expires_at(asio::steady_timer::time_point::max());
            co_await room->async_wait(use_tuple);
            continue;
        }
        // Each connection lives on one worker's loop, taken in turn.
        const auto conn_ex = runtime().executor();
        auto [aec, socket] = co_await acceptor.async_accept(conn_ex, use_tuple);
        if (aec) {
            {
                std::lock_guard lk(impl->m);
                if (impl->stopping) break;
            }
            if (!acceptor.is_open()) {
                log_line("本地服务异常退出: " + aec.message());
                SERVER_RUNNING.store(false, std::memory_order_relaxed);
                break;
            }
            retry.expires_after(config.accept_retry_delay);
            co_await retry.async_wait(use_tuple);
            continue;
        }
        os::set_non_inheritable(static_cast<os::NativeSocket>(socket.native_handle()));
        socket.set_option(tcp::no_delay(true), ec);
        auto conn = std::make_shared<Connection>(std::move(socket), routes, state, budget);
        const std::size_t slot = impl->add_connection([weak = std::weak_ptr<Connection>(conn)] {
            if (auto c = weak.lock()) c->close();
        });
        asio::co_spawn(conn_ex, [conn, impl, slot]() -> asio::awaitable<void> {
            co_await conn->run();
        }, [conn, impl, slot](std::exception_ptr ep) mutable {
            if (ep) log_connection_failure(*conn, ep);
            conn.reset();
            impl->remove_connection(slot);
        });
    }
}

}  // namespace

asio::awaitable<void> serve(ServerConfig config, std::shared_ptr<AppHandle> app_handle, std::string running_since) {
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    auto task = serve_on_strand(std::move(config), std::move(app_handle), std::move(running_since));
    co_await asio::co_spawn(strand, std::move(task), use_awaitable);
}

asio::awaitable<void> run_server(std::shared_ptr<AppHandle> app_handle, std::string running_since) {
    ServerConfig config;
    co_await serve(std::move(config), std::move(app_handle), std::move(running_since));
}

}  // namespace dedu

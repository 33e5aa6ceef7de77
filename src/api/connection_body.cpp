/*
 * Reads a request body for a handler and charges it against the server-wide BodyBudget.
 * read_body_pieces takes over the head parser left by the connection, sends 100 Continue when
 * asked, then fills a growing PieceBuffer either straight from the socket (known length) or
 * through a chunk parser. It hands each valid UTF-8 prefix to the handler and charges the budget
 * for what the handler reports keeping. discard_body instead reads and drops a small unread body
 * so the connection can be kept. Both reset head_parser_, and read_body_pieces refuses once it is
 * gone or the body was already taken.
 */
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <cstring>
#include <tuple>

#include "api/connection.hpp"
#include "base/text.hpp"

namespace dedu {

namespace asio = boost::asio;
// Awaited operations yield an (error_code, result) tuple instead of throwing, so each failure is
// inspected where it happens.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

namespace {

// An unread body up to this size is read and dropped to keep the connection.
constexpr std::uint64_t DISCARD_LIMIT = 1024 * 1024;

// Room for body pieces: it starts small and grows while the reads fill it,
// so it follows what arrives.
class PieceBuffer {
public:
    char* data() { return data_.get(); }
    std::size_t capacity() const { return capacity_; }
    // Grows, keeping the first `keep` bytes.
    void grow(std::size_t keep) {
        // Capacity goes 16 KiB, 64 KiB, 256 KiB, then 1 MiB, and stays there.
        if (capacity_ >= PIECE_MAX) return;
        const std::size_t bigger = std::min(capacity_ * 4, PIECE_MAX);
        std::unique_ptr<char[]> next(new char[bigger]);
        // Only the kept bytes are copied: the cut UTF-8 tail moved to the front after the last
        // hand-on.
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

}  // namespace

// Ids only increase, so arriving_.begin() is always the earliest-begun body still arriving.
std::uint64_t BodyBudget::begin_body() {
    std::lock_guard lk(m_);
    arriving_.insert(next_);
    return next_++;
}

bool BodyBudget::take(std::uint64_t body, std::uint64_t n) {
    std::lock_guard lk(m_);
    // Only the oldest arriving body may overshoot: with limit_ 10 and used_ 8, take(oldest, 5)
    // succeeds and leaves used_ at 13, while any other body is refused. The caller's id is in
    // arriving_ while it takes, so begin() is never dereferenced on an empty set.
    if (used_ + n > limit_ && body != *arriving_.begin()) return false;
    used_ += n;
    return true;
}

// Taken bytes stay in used_ after this; only give_back lowers it.
void BodyBudget::end_body(std::uint64_t body) {
    std::lock_guard lk(m_);
    arriving_.erase(body);
}

void BodyBudget::give_back(std::uint64_t n) {
    std::lock_guard lk(m_);
    // Must not give back more than was taken, since used_ is unsigned.
    used_ -= n;
}

asio::awaitable<std::optional<Response>> Connection::read_body_pieces(const BodyPieceHandler& on_piece) {
    // Refusals mark the connection for closing because the rest of the body stays unread in an
    // unknown state.
    auto refuse = [this](http::status st, std::string text) {
        must_close_ = true;
        return std::optional<Response>(text_response(st, std::move(text)));
    };
    if (body_read_ || !head_parser_)
        co_return refuse(http::status::bad_request, "Failed to buffer the request body: body already read");
    body_read_ = true;
    const auto length = head_parser_->content_length();
    const bool chunked = head_parser_->chunked();
    // A declared length is refused before any byte is read; a chunked body is bounded instead by
    // the parser's body_limit, which surfaces as http::error::body_limit.
    if (length && *length > BODY_LIMIT)
        co_return refuse(http::status::payload_too_large, "Failed to buffer the request body: length limit exceeded");
    // With no body nothing is handed to on_piece and nothing is charged.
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
        // The buffer_body parser takes over the parsed head, so it continues with the first chunk.
        chunks.emplace(std::move(*head_parser_));
        chunks->body_limit(BODY_LIMIT);
    }
    head_parser_.reset();
    std::uint64_t left = chunked ? 0 : *length;

    PieceBuffer piece;
    std::size_t have = 0;         // bytes in the piece buffer, a cut UTF-8 sequence first
    std::uint64_t handed_on = 0;  // for the index of a bad UTF-8 sequence
    std::uint64_t received = 0;
    std::optional<std::string> not_utf8;
    boost::system::error_code failed;
    bool over_budget = false;
    const auto started = std::chrono::steady_clock::now();
    // Registers the body with the budget for the whole read; the destructor calls end_body on
    // every way out, including each co_return.
    struct Arriving {
        explicit Arriving(BodyBudget& b) : budget(b), body(b.begin_body()) {}
        ~Arriving() { budget.end_body(body); }
        BodyBudget& budget;
        const std::uint64_t body;
    } arriving(*budget_);
    for (bool done = false; !done;) {
        // Fill the piece buffer, each read within the body's time-outs, so
        // that a large body is handed on in large pieces.
        while (!done && !failed && have < piece.capacity()) {
            const std::size_t room = piece.capacity() - have;
            std::size_t got = 0;
            // Each read gets a fresh deadline; grace grows with what has arrived, e.g. 2,000,000
            // bytes at a rate of 1,000,000 bytes/sec add 2000 ms past body_deadline.
            expire_body_read(started, received);
            if (!chunked) {
                const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(room, left));
                // Body bytes the head read already pulled into buffer_ are used before the socket
                // is read.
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
                // The parser lowers body().size by the bytes it wrote, so the difference is what
                // arrived.
                got = room - chunks->get().body().size;
                // need_buffer only means the piece buffer is full.
                if (ec != http::error::need_buffer) failed = ec;
                done = chunks->is_done();
            }
            have += got;
            received += got;
        }
        if (failed) break;
        // Taken before the tail is shifted; it decides whether the buffer grows.
        const bool filled = have == piece.capacity();
        // After bad UTF-8 the rest is still read and dropped, so the connection ends at the next
        // request; that answer therefore does not go through refuse.
        if (not_utf8) {
            have = 0;  // read on to the end, dropping
            continue;
        }
        // A sequence cut at the buffer's end is neither valid nor bad: e.g. the first 2 bytes of a
        // 3-byte character leave valid at have - 2, and those 2 bytes wait for the next fill
        // unless the body is done.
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
            // The charge comes after the handler already has the piece: KEPT_BYTE_CHARGE times the
            // count on_piece returns.
            const std::uint64_t charge = KEPT_BYTE_CHARGE * co_await on_piece(part);
            handed_on += valid.valid;
            if (charge > 0 && !budget_->take(arriving.body, charge)) {
                over_budget = true;
                break;
            }
            body_charged_ += charge;
        }
        have -= valid.valid;
        std::memmove(piece.data(), piece.data() + valid.valid, have);
        // Growth happens only after a fill that filled the buffer, so a slow trickle keeps the
        // small buffer.
        if (filled) piece.grow(have);
    }
    if (failed == http::error::body_limit)
        co_return refuse(http::status::payload_too_large, "Failed to buffer the request body: length limit exceeded");
    if (over_budget)
        co_return refuse(
            http::status::service_unavailable,
            "Failed to buffer the request body: the server is receiving too much at once; try again later");
    if (failed) {
        // A connection ending mid-body is reported as a partial message rather than end of stream.
        const auto err = failed == asio::error::eof ? boost::system::error_code(http::error::partial_message) : failed;
        co_return refuse(http::status::bad_request, "Failed to buffer the request body: " + err.message());
    }
    // The body was read to its end, so this answer leaves the connection reusable.
    if (not_utf8)
        co_return text_response(http::status::bad_request, "Request body didn't contain valid UTF-8: " + *not_utf8);
    co_return std::nullopt;
}

asio::awaitable<bool> Connection::discard_body() {
    auto& hp = *head_parser_;
    // False means the body was not read; chunked bodies and those over DISCARD_LIMIT are never
    // drained.
    if (hp.chunked() || hp.content_length().value_or(0) > DISCARD_LIMIT) co_return false;
    // No 100 Continue is sent here, so a body held back for one is not waited for.
    if (expects_continue()) co_return false;
    const std::uint64_t length = hp.content_length().value_or(0);
    http::request_parser<http::buffer_body> dp(std::move(hp));
    head_parser_.reset();
    char scratch[16384];
    const auto started = std::chrono::steady_clock::now();
    while (!dp.is_done()) {
        dp.get().body().data = scratch;
        dp.get().body().size = sizeof scratch;
        // Bytes received so far are the declared length minus what the parser still expects.
        expire_body_read(started, length - dp.content_length_remaining().value_or(0));
        auto [ec, n] = co_await http::async_read_some(stream_, buffer_, dp, use_tuple);
        // need_buffer means scratch is full; it is reused on the next round.
        if (ec == http::error::need_buffer) continue;
        if (ec) co_return false;
    }
    co_return true;
}

}  // namespace dedu

#pragma once
// The server's request and response types, shared by the route table, the
// origin guard and the handlers.
#include <boost/asio/awaitable.hpp>
#include <boost/beast/http.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace dedu {

namespace http = boost::beast::http;
struct ServerState;

using HttpResponse = http::response<http::string_body>;

// The connection side of a streamed response body.
class ResponseStream {
public:
    virtual ~ResponseStream() = default;
    // Writes one piece of the body; false once the client cannot be written to.
    virtual boost::asio::awaitable<bool> write(std::string_view data) = 0;
    // Completes when the client has closed its side of the connection.
    // Cancellable, so it can race other waits.
    virtual boost::asio::awaitable<void> client_gone() = 0;
};

struct Response {
    HttpResponse msg;
    // Set for a body of unknown length that is written piece by piece.
    std::function<boost::asio::awaitable<void>(ResponseStream&)> stream;
};

// Takes one piece of a request body; the body is read on once it returns.
// Answers how many of the piece's bytes it keeps until the request is
// answered: they count against the server's budget of body bytes in flight
// twice (as text, and as what the record reader copies out of it), and a body
// that would go beyond the budget is refused. Pieces used up as they arrive
// (a data: URL written to a file as it is decoded) are kept by nobody.
using BodyPieceHandler = std::function<boost::asio::awaitable<std::size_t>(std::string_view piece)>;

// What one kept byte of a body counts against the budget: the byte, and its
// copy in the record read from the body.
inline constexpr std::uint64_t KEPT_BYTE_CHARGE = 2;

// The body-reading side of a request, provided by the connection.
class BodySource {
public:
    virtual ~BodySource() = default;
    // Reads the body, handing each piece to `on_piece` as it arrives; every
    // piece is whole UTF-8 sequences. Nothing once the whole body was read
    // and is valid UTF-8; else the framework's plain-text refusal (over the
    // limit, a failed read, not UTF-8), and the pieces so far are to be
    // dropped. Only what has arrived is held, never the announced length.
    virtual boost::asio::awaitable<std::optional<Response>> read_body_pieces(const BodyPieceHandler& on_piece) = 0;
};

class Request {
public:
    Request(const http::request_header<>& head, std::string_view path, const ServerState& state, BodySource& body)
        : head_(head), path_(path), state_(state), body_(body) {}

    http::verb method() const { return head_.method(); }
    const http::request_header<>& head() const { return head_; }
    std::string_view target() const { return head_.target(); }
    // The target without its query, percent escapes left as they are.
    std::string_view path() const { return path_; }
    const ServerState& state() const { return state_; }

    // A path parameter, percent-decoded.
    const std::string* param(std::string_view name) const {
        for (const auto& [k, v] : params_)
            if (k == name) return &v;
        return nullptr;
    }
    void set_params(std::vector<std::pair<std::string, std::string>> p) { params_ = std::move(p); }

    // The whole body as UTF-8 text, or the framework's plain-text refusal.
    boost::asio::awaitable<Result<std::string, Response>> read_body();
    // See BodySource.
    boost::asio::awaitable<std::optional<Response>> read_body_pieces(const BodyPieceHandler& on_piece) {
        return body_.read_body_pieces(on_piece);
    }

private:
    const http::request_header<>& head_;
    std::string_view path_;
    const ServerState& state_;
    BodySource& body_;
    std::vector<std::pair<std::string, std::string>> params_;
};

using Handler = std::function<boost::asio::awaitable<Response>(Request&)>;

// A response with the given status, no body.
Response empty_response(http::status status);
// A plain-text response ("text/plain; charset=utf-8").
Response text_response(http::status status, std::string body);

}  // namespace dedu

/*
 * Builds Response objects. empty_response sets the status and HTTP/1.1, and text_response adds a
 * plain-text body. api_reply_response writes the code/data/message JSON envelope that ok_reply and
 * error_reply fill in. Request::read_body gathers a body's pieces into one string, or returns the
 * response the body reader refused with.
 */
#include "api/reply.hpp"

namespace dedu {

boost::asio::awaitable<Result<std::string, Response>> Request::read_body() {
    std::string body;
    // Each piece is appended and its whole size reported as taken; capturing body by reference
    // holds because read_body_pieces is awaited before body is returned.
    const BodyPieceHandler append = [&body](std::string_view piece) -> boost::asio::awaitable<std::size_t> {
        body.append(piece);
        co_return piece.size();
    };
    std::optional<Response> refused = co_await body_.read_body_pieces(append);
    if (refused) co_return unexpected(std::move(*refused));
    co_return std::move(body);
}

Response empty_response(http::status status) {
    Response r;
    r.msg.result(status);
    r.msg.version(11);
    return r;
}

Response text_response(http::status status, std::string body) {
    Response r = empty_response(status);
    r.msg.set(http::field::content_type, "text/plain; charset=utf-8");
    r.msg.body() = std::move(body);
    return r;
}

Response api_reply_response(ApiReply reply) {
    // Written as text: a message may be as long as a body, and goes into
    // the reply without further copies.
    const std::string code = std::to_string(reply.code);
    const std::string data = to_json_text(reply.data);
    static constexpr std::string_view open = "{\"code\":", data_key = ",\"data\":", message_key = ",\"message\":";
    std::string body;
    // Reserving the exact final size, plus one for the closing brace, lets the appends below run
    // without reallocating.
    body.reserve(open.size() + code.size() + data_key.size() + data.size() + message_key.size() +
                 json_string_size(reply.message) + 1);
    body.append(open).append(code).append(data_key).append(data).append(message_key);
    append_json_string(body, reply.message);
    // Releases the message's buffer now that it is copied into body, so a long message is not held
    // twice while the response is built.
    reply.message = std::string();
    body += '}';
    Response r = empty_response(http::status::ok);
    r.msg.set(http::field::content_type, "application/json");
    r.msg.body() = std::move(body);
    return r;
}

Response ok_reply(Json data) { return api_reply_response({0, std::move(data), "ok"}); }

Response error_reply(ApiError error) {
    const auto status = api_error_status(error.kind);
    Response r = api_reply_response({api_error_code(error.kind), nullptr, std::move(error.message)});
    r.msg.result(status);
    return r;
}

}  // namespace dedu

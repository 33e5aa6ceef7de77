#include "api/reply.hpp"

namespace dedu {

boost::asio::awaitable<Result<std::string, Response>> Request::read_body() {
    std::string body;
    const BodyPieceHandler append = [&body](std::string_view piece) -> boost::asio::awaitable<void> {
        body.append(piece);
        co_return;
    };
    std::optional<Response> refused = co_await body_.read_body_pieces(append, BodyPieces::kept);
    if (refused) co_return unexpected(std::move(*refused));
    co_return body;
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

Response api_reply_response(const ApiReply& reply) {
    Json env = Json::object();
    env["code"] = reply.code;
    env["data"] = reply.data;
    env["message"] = reply.message;
    Response r = empty_response(http::status::ok);
    r.msg.set(http::field::content_type, "application/json");
    r.msg.body() = to_json_text(env);
    return r;
}

Response ok_reply(Json data) { return api_reply_response({0, std::move(data), "ok"}); }

Response error_reply(const ApiError& error) {
    Response r = api_reply_response({api_error_code(error.kind), nullptr, error.message});
    r.msg.result(api_error_status(error.kind));
    return r;
}

}  // namespace dedu

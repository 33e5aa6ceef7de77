/*
 * Guards requests by their Origin header. request_origin reads the header, and origin_guard
 * compares it with ALLOWED_ORIGINS. It then does one of three things: answers a CORS preflight
 * itself, refuses through refusal's 403 envelope, or passes the request to next. Paths outside
 * API_PATH_PREFIX go through even without an allowed origin, but only allowed origins get
 * Access-Control-Allow-Origin on the reply.
 */
#include "api/origin_guard.hpp"

#include <algorithm>
#include <optional>
#include <string>

#include "api/reply.hpp"

namespace dedu {

namespace {

// The first Origin header, if it is made of visible ASCII and tabs only.
std::optional<std::string> request_origin(const http::request_header<>& head) {
    // Only the first Origin field is looked at; any later ones are ignored.
    auto it = head.find(http::field::origin);
    if (it == head.end()) return std::nullopt;
    const std::string_view v = it->value();
    const bool visible = std::all_of(v.begin(), v.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return (c >= 0x20 && c <= 0x7E) || c == '\t';
    });
    if (!visible) return std::nullopt;
    return std::string(v);
}

// Builds the envelope with code CODE_ORIGIN_DENIED and null data, then replaces its 200 status
// with 403.
Response refusal(std::string message) {
    Response r = api_reply_response({CODE_ORIGIN_DENIED, nullptr, std::move(message)});
    r.msg.result(http::status::forbidden);
    return r;
}

}  // namespace

boost::asio::awaitable<Response> origin_guard(Request& req, const Handler& next) {
    const std::optional<std::string> origin = request_origin(req.head());
    const bool allowed =
        origin && std::find(ALLOWED_ORIGINS.begin(), ALLOWED_ORIGINS.end(), *origin) != ALLOWED_ORIGINS.end();
    const bool api_path = req.path().starts_with(API_PATH_PREFIX);

    // Every OPTIONS request is treated as a preflight, on any path, and never reaches next.
    if (req.method() == http::verb::options) {
        if (!origin) co_return refusal("OPTIONS 缺少 Origin 头");
        if (!allowed) co_return refusal("Origin 非白名单: " + *origin);
        Response r = empty_response(http::status::no_content);
        r.msg.insert(http::field::access_control_allow_origin, *origin);
        r.msg.insert(http::field::access_control_allow_methods, "GET, POST, OPTIONS");
        r.msg.insert(http::field::access_control_allow_headers, "Content-Type");
        r.msg.insert("Access-Control-Allow-Private-Network", "true");
        r.msg.insert(http::field::access_control_max_age, "86400");
        co_return r;
    }
    if (api_path && !allowed) {
        if (!origin) co_return refusal("缺少 Origin 头（/api/* 要求白名单 Origin）");
        co_return refusal("Origin 非白名单: " + *origin);
    }
    Response r = co_await next(req);
    // set rather than insert, so a header the handler already added is replaced rather than
    // duplicated.
    if (allowed) r.msg.set(http::field::access_control_allow_origin, *origin);
    co_return r;
}

}  // namespace dedu

#pragma once
// Keeps paths under "/api/" for a fixed list of web origins, answers
// preflight requests, and lets whitelisted pages read the replies.
#include <array>
#include <string_view>

#include "api/http_types.hpp"
#include "config/identity.hpp"

namespace dedu {

inline constexpr std::array<std::string_view, 5> ALLOWED_ORIGINS = {
    APP_SCHEME_ORIGIN, "http://localhost:5555", "http://127.0.0.1:5555", PRODUCTION_WEB_ORIGIN, TEST_WEB_ORIGIN};
inline constexpr std::string_view API_PATH_PREFIX = "/api/";
inline constexpr int CODE_ORIGIN_DENIED = 105;

boost::asio::awaitable<Response> origin_guard(Request& req, const Handler& next);

}  // namespace dedu

#pragma once
#include "api/http_types.hpp"

namespace dedu {

// GET /health: {app, running_since, version}.
boost::asio::awaitable<Response> health(Request& req);

}  // namespace dedu

/*
 * Answers the health check with the app name, the version and the server state's running_since
 * value, without blocking.
 */
#include "api/handlers/health.hpp"

#include <string>

#include "api/reply.hpp"
#include "api/server_state.hpp"
#include "config/identity.hpp"

namespace dedu {

boost::asio::awaitable<Response> health(Request& req) {
    co_return ok_reply(sorted_object({{"app", std::string(APP_NAME)},
                                      {"version", std::string(APP_VERSION)},
                                      {"running_since", req.state().running_since}}));
}

}  // namespace dedu

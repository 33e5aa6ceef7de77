/*
 * Lists the API's routes: a single GET /health handled by health.
 */
#include "routes.hpp"

#include "reply.hpp"

namespace dedu {

std::vector<Route> api_routes() {
    return {
        {"/health", http::verb::get, health},
    };
}

}  // namespace dedu

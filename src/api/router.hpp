#pragma once
// The route table and how a request finds its handler in it.
#include <string>
#include <string_view>
#include <vector>

#include "api/http_types.hpp"

namespace dedu {

struct Route {
    std::string_view pattern;  // exact path; "{name}" stands for one non-empty segment
    http::verb method;
    Handler handler;
};

// The API's routes, in registration order.
std::vector<Route> api_routes();

// What serves one request: a route's handler, or the answer for a path no
// route has (404) or has with other methods only (405, with `allow` set).
struct Endpoint {
    Handler handler;
    std::string allow;  // set for a route's method-mismatch endpoint
};

// Finds the endpoint of `req` in `routes`; on a match, sets its path
// parameters, percent-decoded.
Endpoint resolve(const std::vector<Route>& routes, Request& req);

// The path of a request target, without its query: an origin-form target
// ("/a?b") as it is; an absolute-form one ("http://host:port/a?b") from its
// path on, "/" when it has none.
std::string_view request_path(std::string_view target);

}  // namespace dedu

#pragma once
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

}  // namespace dedu

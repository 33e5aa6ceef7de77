#pragma once
#include <string_view>

#include "api/http_types.hpp"
#include "base/api_error.hpp"
#include "core/json.hpp"

namespace dedu {

// POST /api/folders: creates a folder, with missing parents, under the save root.
boost::asio::awaitable<Response> create_folder(Request& req);

// The handler's work on a body already read: {absolute_path, created}.
ApiResult<Json> create_folder_from_body(std::string body);

}  // namespace dedu

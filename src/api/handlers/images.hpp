#pragma once
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "api/handlers/image_body.hpp"
#include "api/http_types.hpp"
#include "base/api_error.hpp"

namespace dedu {

inline constexpr std::size_t MAX_FILENAME_BYTES = 200;

// POST /api/images/save: stores one picture, downloaded or from a data: URL.
boost::asio::awaitable<Response> save_image(Request& req);

// The trimmed file name, or why it is refused.
ApiResult<std::string> validate_filename(std::string_view filename);
ApiResult<std::string> require_url(std::optional<std::string> url);
ApiResult<std::string> require_data_url(std::optional<std::string> data_url);
std::string invalid_mode_message(std::string_view mode);
// Downloads the picture into `into` as it arrives; reading stops once more
// than MAX_IMAGE_BYTES arrived. `into` counts the bytes.
boost::asio::awaitable<Status<ApiError>> fetch_image(std::string url, std::chrono::milliseconds timeout,
                                                     PictureFile& into);

}  // namespace dedu

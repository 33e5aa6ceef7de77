#pragma once
// Decoding of the base64 data: URLs that the picture save accepts.
#include <string>
#include <string_view>

#include "core/api_error.hpp"

namespace dedu {

// Decodes a base64 data: URL ("data:<header>,<payload>", the header holding
// ";base64") into its bytes, possibly none. The payload is trimmed of Unicode
// white space and may use the standard or the URL-safe alphabet, even mixed.
// Every refusal is a BadRequest error with one of five fixed texts.
ApiResult<std::string> decode_data_url(std::string_view data_url);

}  // namespace dedu

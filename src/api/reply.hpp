#pragma once
// The JSON envelope of the API's replies.
#include <cstdint>
#include <string>

#include "api/http_types.hpp"
#include "base/api_error.hpp"
#include "config/identity.hpp"
#include "core/json.hpp"

namespace dedu {

struct ApiReply {
    std::int32_t code;
    Json data;
    std::string message;
};

// Status 200, Content-Type "application/json", the envelope as body.
Response api_reply_response(ApiReply reply);
Response ok_reply(Json data);
Response error_reply(ApiError error);

}  // namespace dedu

#include "api/handlers/data_url.hpp"

#include <algorithm>
#include <array>

#include "core/base64.hpp"
#include "core/text.hpp"

namespace dedu {
namespace {

constexpr std::string_view prefix = "data:";

ApiResult<std::string> refuse(const char* message) { return unexpected(ApiError::bad_request(message)); }

// '-' to '+', '_' to '/', every other byte to itself; a table keeps the
// copy free of branches.
constexpr auto url_safe_to_standard = [] {
    std::array<char, 256> t{};
    for (int c = 0; c < 256; ++c) t[c] = static_cast<char>(c);
    t['-'] = '+';
    t['_'] = '/';
    return t;
}();

bool is_standard(char c) { return c == '=' || base64::is_alphabet(c); }

}  // namespace

ApiResult<std::string> decode_data_url(std::string_view data_url) {
    if (!data_url.starts_with(prefix)) return refuse("data_url 必须以 data: 开头");
    const std::string_view rest = data_url.substr(prefix.size());
    const std::size_t comma = rest.find(',');
    if (comma == std::string_view::npos) return refuse("data_url 缺少逗号分隔");
    const std::string_view header = rest.substr(0, comma);
    std::string_view payload = rest.substr(comma + 1);
    // Checked before trimming: a payload of blanks only is not empty here.
    if (payload.empty()) return refuse("data_url payload 为空");
    if (header.find(";base64") == std::string_view::npos)
        return refuse("v1.0 仅支持 base64 dataURL（data:image/...;base64,...）");
    payload = text::trim(payload);

    // The output is sized from the payload and cut to the decoded length.
    std::string bytes(base64::decoded_size_bound(payload.size()), '\0');
    auto n = base64::decode_into(payload, bytes.data());
    // The URL-safe alphabet is taken by mapping '-' to '+' and '_' to '/' when
    // the payload holds anything outside the standard alphabet and '='. Such a
    // payload can never decode as it is, so decoding it directly first gives
    // the same answers while sparing the common, standard payload a scan and
    // a copy.
    if (!n && !std::all_of(payload.begin(), payload.end(), is_standard)) {
        std::string mapped(payload.size(), '\0');
        std::transform(payload.begin(), payload.end(), mapped.begin(),
                       [](char c) { return url_safe_to_standard[static_cast<unsigned char>(c)]; });
        n = base64::decode_into(mapped, bytes.data());
    }
    if (!n) return refuse("data_url base64 解码失败");
    bytes.resize(*n);
    return bytes;
}

}  // namespace dedu

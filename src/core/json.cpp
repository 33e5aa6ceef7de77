#include "core/json.hpp"

#include <algorithm>
#include <vector>

namespace dedu {

std::string to_json_text(const Json& value) {
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Json sorted_object(std::initializer_list<std::pair<std::string, Json>> members) {
    std::vector<std::pair<std::string, Json>> v(members);
    // std::string compares as unsigned bytes.
    std::stable_sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    Json obj = Json::object();
    for (auto& [k, val] : v) obj[k] = std::move(val);
    return obj;
}

}  // namespace dedu

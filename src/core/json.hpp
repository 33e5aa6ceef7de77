#pragma once
// JSON writing: compact; records keep their declared member order (Json is
// an insertion-ordered object); ad hoc maps are built with sorted_object so
// their keys come out in ascending byte order. Only '"', '\\' and
// U+0000..U+001F are escaped, lower-case \u00xx where no short form exists.
#include <nlohmann/json.hpp>

#include <initializer_list>
#include <string>
#include <utility>

namespace dedu {

using Json = nlohmann::ordered_json;

// Compact text; invalid UTF-8 inside a string is written as U+FFFD.
std::string to_json_text(const Json& value);

// An object whose members are sorted by key bytes.
Json sorted_object(std::initializer_list<std::pair<std::string, Json>> members);

}  // namespace dedu

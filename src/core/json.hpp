#pragma once
// JSON writing: compact; records keep their declared member order (Json is
// an insertion-ordered object); ad hoc maps are built with sorted_object so
// their keys come out in ascending byte order. Only '"', '\\' and
// U+0000..U+001F are escaped, lower-case \u00xx where no short form exists.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace dedu {

using Json = nlohmann::ordered_json;

// Compact text; invalid UTF-8 inside a string is written as U+FFFD.
std::string to_json_text(const Json& value);

// `s` as a JSON string, escaped as to_json_text escapes it (invalid UTF-8 as
// U+FFFD), appended to `out`; and the length that adds. A caller that
// reserves for it first writes a text as long as a request body without a
// copy of it in a Json value, and without growing `out` on the way.
void append_json_string(std::string& out, std::string_view s);
std::size_t json_string_size(std::string_view s);

// An object whose members are sorted by key bytes.
Json sorted_object(std::initializer_list<std::pair<std::string, Json>> members);

}  // namespace dedu

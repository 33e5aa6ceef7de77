/*
 * Writes JSON text. to_json_text is nlohmann's compact dump with invalid UTF-8 replaced.
 * append_json_string and json_string_size write and measure one string by hand with the same
 * escapes, so a caller can size a buffer and then fill it exactly. For input that is not valid
 * UTF-8, both fall back to building and dumping a Json value, because replacement with U+FFFD can
 * change the byte count. sorted_object sorts members by key before inserting them into the
 * insertion-ordered Json.
 */
#include "core/json.hpp"

#include <algorithm>
#include <string_view>
#include <vector>

#include "base/text.hpp"

namespace dedu {

std::string to_json_text(const Json& value) {
    // Indent -1 gives compact output, false keeps non-ASCII as raw UTF-8, and replace writes
    // U+FFFD for invalid UTF-8 instead of throwing.
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

namespace {

// The escape of a byte that JSON text may not hold as it is ("\\u00" is
// followed by two hex digits), or nothing.
std::string_view escape_of(unsigned char c) {
    switch (c) {
        case '"': return "\\\"";
        case '\\': return "\\\\";
        case '\b': return "\\b";
        case '\f': return "\\f";
        case '\n': return "\\n";
        case '\r': return "\\r";
        case '\t': return "\\t";
        default: return c < 0x20 ? "\\u00" : "";
    }
}

constexpr std::string_view HEX_ESCAPE = "\\u00";

}  // namespace

std::size_t json_string_size(std::string_view s) {
    if (text::utf8_error(s)) return to_json_text(Json(text::to_valid_utf8(s))).size();
    std::size_t size = s.size() + 2;
    for (const unsigned char c : s) {
        const std::string_view e = escape_of(c);
        if (!e.empty()) size += e == HEX_ESCAPE ? 5 : e.size() - 1;
    }
    return size;
}

void append_json_string(std::string& out, std::string_view s) {
    if (text::utf8_error(s)) {
        out += to_json_text(Json(text::to_valid_utf8(s)));
        return;
    }
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    std::size_t plain = 0;  // start of the run not yet appended
    for (std::size_t i = 0; i < s.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        const std::string_view e = escape_of(c);
        if (e.empty()) continue;
        // The unescaped run before this byte is flushed in one append, so plain bytes are never
        // copied one at a time.
        out.append(s, plain, i - plain);
        out += e;
        if (e == HEX_ESCAPE) {
            out += hex[c >> 4];
            out += hex[c & 15];
        }
        plain = i + 1;
    }
    out.append(s, plain, s.size() - plain);
    out += '"';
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

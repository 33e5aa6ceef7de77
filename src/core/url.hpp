#pragma once
// Addresses of pictures and batch items, normalised before they are fetched.
#include <optional>
#include <string>
#include <string_view>

namespace dedu {

// An http(s) address as a browser requests it: leading and trailing C0
// controls and blanks removed, tabs and line breaks removed anywhere, "\"
// read as "/" before the query, spaces, control bytes (NUL included),
// non-ASCII bytes and the other bytes a browser escapes percent-encoded in
// user info, path and query (existing escapes kept), a control byte in the
// host refused, a non-ASCII host converted to its IDNA (UTS #46) ASCII
// form, and the fragment dropped. Nothing when the address cannot be parsed
// as an http(s) URL; callers then send it as it is, so the HTTP client
// refuses it with its own text.
std::optional<std::string> normalize_url(std::string_view address);

}  // namespace dedu

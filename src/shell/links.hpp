#pragma once
// The deep-link texts that bring the settings window forward.
#include <string_view>

namespace dedu::shell {

inline constexpr std::string_view OPEN_URL = "qvhelper://open";

// A start URL opens the window only when it is exactly OPEN_URL.
bool opens_window_at_start(std::string_view url);
// A later notification also accepts OPEN_URL with a trailing "/".
bool opens_window_when_notified(std::string_view url);

}  // namespace dedu::shell

/*
 * Compares deep-link URLs with OPEN_URL; only the notified form also accepts one trailing slash.
 */
#include "shell/links.hpp"

#include <string>

namespace dedu::shell {

bool opens_window_at_start(std::string_view url) { return url == OPEN_URL; }

bool opens_window_when_notified(std::string_view url) { return url == OPEN_URL || url == std::string(OPEN_URL) + "/"; }

}  // namespace dedu::shell

#pragma once
#include <string_view>

namespace dedu {

// One diagnostic line on the error stream: LOG_TAG + text + line break.
void log_line(std::string_view text);

}  // namespace dedu

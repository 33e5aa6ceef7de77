#include "core/log.hpp"

#include <cstdio>
#include <string>

#include "config/identity.hpp"

namespace dedu {

void log_line(std::string_view text) {
    std::string line(LOG_TAG);
    line.append(text);
    line += '\n';
    // One write call, so lines of different threads do not interleave.
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace dedu

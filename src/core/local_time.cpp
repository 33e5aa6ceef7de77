/*
 * Formats a time in the local zone with strftime, after rewriting each "%:z" into the literal
 * offset from os::local_time, and copying "%%" as a pair so its second percent never begins a
 * "%:z" match.
 */
#include "core/local_time.hpp"

#include <cstdio>
#include <cstdlib>

#include "os/os.hpp"

namespace dedu {

std::string format_local_time(std::time_t t, std::string_view format) {
    const os::LocalTime lt = os::local_time(t);
    const std::tm& tm = lt.tm;
    // Expand "%:z" first; strftime has no such conversion.
    std::string fmt;
    for (std::size_t i = 0; i < format.size(); ++i) {
        if (format.substr(i, 3) == "%:z") {
            const long off = lt.utc_offset_secs;
            const long a = std::labs(off);
            char buf[40];
            // An offset of -19800 seconds gives a = 19800, that is 5 hours and 30 minutes:
            // "-05:30".
            std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
            fmt += buf;
            i += 2;
        } else if (format.substr(i, 2) == "%%") {
            fmt += "%%";
            ++i;
        } else {
            fmt += format[i];
        }
    }
    char out[256];
    const std::size_t n = std::strftime(out, sizeof out, fmt.c_str(), &tm);
    return std::string(out, n);
}

}  // namespace dedu

#pragma once
#include <ctime>
#include <string>
#include <string_view>

namespace dedu {

// strftime in the local time zone, with "%:z" as the offset "+hh:mm".
std::string format_local_time(std::time_t t, std::string_view format);

}  // namespace dedu

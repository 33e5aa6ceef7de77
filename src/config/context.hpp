#pragma once
// The compiled-in configuration: every value of the AppContext the desktop
// application is built from.
#include <memory>
#include <string>
#include <string_view>

#include "config/app_context.hpp"

namespace dedu {

inline constexpr std::string_view MAIN_WINDOW_LABEL = "main";
inline constexpr std::string_view DEEP_LINK_SCHEME = "qvhelper";
inline constexpr std::string_view DEV_URL = "http://localhost:5173/";
inline constexpr std::string_view FRONTEND_DIST = "../ui/dist";
// A semantic version "MAJOR.MINOR.PATCH[-PRE][+BUILD]" in its normal form;
// throws std::invalid_argument when the text is none.
std::string parse_semver(std::string_view text);
// An absolute http(s) URL in its normal form (scheme and host in lower case,
// "/" for an empty path); throws std::invalid_argument when the text is none.
std::string parse_http_url(std::string_view text);

// The whole configuration with the given pages. Throws only if a compiled-in
// constant failed to parse.
AppContext generate_context(std::unique_ptr<const AssetStore> assets);

}  // namespace dedu

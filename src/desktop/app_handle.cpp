/*
 * Turns a file URL into a local path. It checks the scheme without regard to case, accepts only an
 * empty or "localhost" host, percent-decodes the path up to any query or fragment, and refuses a
 * decoded NUL. On Windows the decoded path must begin with a drive, as in "/C:/a", which becomes
 * "C:\a".
 */
#include "desktop/app_handle.hpp"

#include <cctype>

#include "base/text.hpp"
#include "os/os.hpp"

namespace dedu {

Result<std::filesystem::path, std::string> file_url_to_path(std::string_view url) {
    const std::string bad = "URL is not a valid path";
    constexpr std::string_view scheme = "file://";
    if (url.size() < scheme.size()) return unexpected(bad);
    for (std::size_t i = 0; i < scheme.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return unexpected(bad);
    std::string_view rest = url.substr(scheme.size());
    const std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return unexpected(bad);
    const std::string_view host = rest.substr(0, slash);
    if (!host.empty() && host != "localhost") return unexpected(bad);
    std::string_view raw = rest.substr(slash);
    std::string out = text::percent_decode(raw.substr(0, raw.find_first_of("?#")));
    if (out.find('\0') != std::string::npos) return unexpected(bad);
#ifdef _WIN32
    // "/C:/a" names the drive path "C:\a"; anything without a drive is not a local path.
    if (out.size() < 3 || out[0] != '/' || !std::isalpha(static_cast<unsigned char>(out[1])) || out[2] != ':' ||
        (out.size() > 3 && out[3] != '/'))
        return unexpected(bad);
    out.erase(0, 1);
    // A bare drive such as "C:" gets a slash so that it names the drive's root, not the current
    // folder on that drive.
    if (out.size() == 2) out += '/';
    return os::path_from_utf8(out).make_preferred();
#else
    return os::path_from_utf8(out);
#endif
}

}  // namespace dedu

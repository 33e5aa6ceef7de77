#include "core/url.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <memory>

#include "os/os.hpp"

namespace dedu {

namespace {

// The percent-encode sets of the WHATWG URL standard, for special schemes.
bool c0_control_set(unsigned char c) { return c < 0x20 || c > 0x7E; }
bool query_set(unsigned char c) {
    return c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '\'';
}
bool path_set(unsigned char c) {
    return c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '^' ||
           c == '`' || c == '{' || c == '}';
}
bool userinfo_set(unsigned char c) {
    return path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') ||
           c == '|';
}

std::string percent_encode(std::string_view s, bool (*in_set)(unsigned char)) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size());
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (!in_set(c)) {
            out += ch;
            continue;
        }
        out += '%';
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return out;
}

struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

// A part as curl holds it; nothing when the URL has none.
std::optional<std::string> get_part(CURLU* u, CURLUPart part) {
    char* value = nullptr;
    if (curl_url_get(u, part, &value, 0) != CURLUE_OK || !value) return std::nullopt;
    std::string s(value);
    curl_free(value);
    return s;
}

bool control_set(unsigned char c) { return c < 0x20 || c == 0x7F; }

bool has_control(std::string_view s) {
    return std::any_of(s.begin(), s.end(), [](char c) { return control_set(c); });
}

// The host and port of an address: the authority after "://" up to the path
// or the query, without the user info.
std::string_view host_text(std::string_view s) {
    const std::size_t start = s.find("://");
    if (start == std::string_view::npos) return {};
    std::string_view authority = s.substr(start + 3);
    authority = authority.substr(0, authority.find_first_of("/?"));
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    return authority;
}

bool has_non_ascii(std::string_view s) {
    for (const char c : s)
        if (static_cast<unsigned char>(c) >= 0x80) return true;
    return false;
}

}  // namespace

std::optional<std::string> normalize_url(std::string_view address) {
    // What a browser does to the text before parsing it.
    while (!address.empty() && static_cast<unsigned char>(address.front()) <= 0x20) address.remove_prefix(1);
    while (!address.empty() && static_cast<unsigned char>(address.back()) <= 0x20) address.remove_suffix(1);
    std::string s;
    s.reserve(address.size());
    for (const char c : address)
        if (c != '\t' && c != '\n' && c != '\r') s += c;
    s.erase(std::min(s.find('#'), s.size()));
    for (std::size_t i = 0, end = std::min(s.find('?'), s.size()); i < end; ++i)
        if (s[i] == '\\') s[i] = '/';
    // Other control bytes are refused in the host and escaped elsewhere, as
    // a browser does; curl would refuse them, and would read a NUL as the
    // end of the address.
    if (has_control(host_text(s))) return std::nullopt;
    s = percent_encode(s, control_set);

    UrlHandle u(curl_url());
    if (!u) return std::nullopt;
    if (curl_url_set(u.get(), CURLUPART_URL, s.c_str(), CURLU_ALLOW_SPACE) != CURLUE_OK) return std::nullopt;
    const auto scheme = get_part(u.get(), CURLUPART_SCHEME);
    if (!scheme || (*scheme != "http" && *scheme != "https")) return std::nullopt;

    // The address is put together from curl's parts: setting a part back
    // would change the case of the escapes already in it.
    auto host = get_part(u.get(), CURLUPART_HOST);
    if (!host) return std::nullopt;
    if (has_non_ascii(*host)) {
        auto ace = os::host_to_ascii(*host);
        if (!ace) return std::nullopt;
        *host = std::move(*ace);
    }
    if (const auto zone = get_part(u.get(), CURLUPART_ZONEID)) host->insert(host->size() - 1, "%25" + *zone);

    std::string out = *scheme + "://";
    const auto user = get_part(u.get(), CURLUPART_USER);
    const auto password = get_part(u.get(), CURLUPART_PASSWORD);
    if (user || password) {
        out += percent_encode(user.value_or(""), userinfo_set);
        if (password) out += ":" + percent_encode(*password, userinfo_set);
        out += '@';
    }
    out += *host;
    if (const auto port = get_part(u.get(), CURLUPART_PORT)) out += ":" + *port;
    out += percent_encode(get_part(u.get(), CURLUPART_PATH).value_or("/"), path_set);
    if (const auto query = get_part(u.get(), CURLUPART_QUERY); query && !query->empty())
        out += "?" + percent_encode(*query, query_set);
    return out;
}

}  // namespace dedu

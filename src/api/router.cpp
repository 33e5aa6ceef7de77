/*
 * Matches requests against a route table. resolve walks the routes in order and compares each
 * pattern segment by segment through match_pattern. It returns the first route whose method also
 * fits, with its decoded path parameters stored on the request. A path that fits only under other
 * methods gets a 405 endpoint with an Allow list, and a path no route fits gets 404. request_path
 * strips a target's query and, for absolute-form targets, the scheme and authority.
 */
#include "api/router.hpp"

#include <algorithm>
#include <cctype>
#include <utility>

#include "api/handlers/folders.hpp"
#include "api/handlers/health.hpp"
#include "base/text.hpp"
#ifdef DEDU_WITH_FETCH
#include "api/handlers/downloads.hpp"
#include "api/handlers/images.hpp"
#endif

namespace dedu {

namespace asio = boost::asio;

std::vector<Route> api_routes() {
    return {
        {"/health", http::verb::get, health},
        {"/api/folders", http::verb::post, create_folder},
#ifdef DEDU_WITH_FETCH
        {"/api/images/save", http::verb::post, save_image},
        {"/api/downloads", http::verb::post, start_download},
        {"/api/downloads/{task_id}", http::verb::get, download_status},
        {"/api/downloads/{task_id}/events", http::verb::get, download_events},
#endif
    };
}

namespace {

std::vector<std::string_view> split_path(std::string_view p) {
    std::vector<std::string_view> out;
    // Assumes p starts with '/': "/a//b" gives "a", "", "b", and "/" gives one empty segment, so
    // empty segments count in the size comparison.
    std::size_t start = 1;  // after the leading '/'
    for (;;) {
        const std::size_t slash = p.find('/', start);
        out.push_back(p.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return out;
}

// Matches one pattern ("/api/downloads/{task_id}") against a raw path.
bool match_pattern(std::string_view pattern, std::string_view path,
                   std::vector<std::pair<std::string, std::string>>& params) {
    if (path.empty() || path[0] != '/') return false;
    const auto ps = split_path(pattern), xs = split_path(path);
    if (ps.size() != xs.size()) return false;
    std::vector<std::pair<std::string, std::string>> found;
    for (std::size_t i = 0; i < ps.size(); ++i) {
        // A segment is a placeholder only if it has a name between the braces, so "{}" is compared
        // literally. The value kept is the raw segment, decoded later only for the chosen route.
        if (ps[i].size() > 2 && ps[i].front() == '{' && ps[i].back() == '}') {
            if (xs[i].empty()) return false;
            found.emplace_back(std::string(ps[i].substr(1, ps[i].size() - 2)), std::string(xs[i]));
        } else if (ps[i] != xs[i]) {
            return false;
        }
    }
    // params is written only on success, so a failed match leaves the caller's vector as it was.
    params = std::move(found);
    return true;
}

std::string allow_text(const std::vector<http::verb>& methods) {
    std::string out;
    for (auto m : methods) {
        if (!out.empty()) out += ',';
        out += std::string(http::to_string(m));
        // GET routes also serve HEAD (see resolve), so Allow lists it: a GET and a POST route on
        // one path give "GET,HEAD,POST".
        if (m == http::verb::get) out += ",HEAD";
    }
    return out;
}

}  // namespace

Endpoint resolve(const std::vector<Route>& routes, Request& req) {
    std::vector<http::verb> methods;
    for (const Route& r : routes) {
        std::vector<std::pair<std::string, std::string>> p;
        if (!match_pattern(r.pattern, req.path(), p)) continue;
        const bool method_ok =
            req.method() == r.method || (r.method == http::verb::get && req.method() == http::verb::head);
        if (method_ok) {
            for (auto& [k, v] : p) {
                // Decoding happens only once the method fits; a value that is not valid UTF-8
                // after decoding makes the request a 400 instead of trying later routes.
                v = text::percent_decode(v);
                if (text::utf8_error(v)) {
                    return {[](Request&) -> asio::awaitable<Response> {
                        co_return text_response(http::status::bad_request,
                                                "Invalid URL: path parameter is not valid UTF-8");
                    }};
                }
            }
            req.set_params(std::move(p));
            return {r.handler};
        }
        // A route whose path fits but whose method does not is remembered for Allow; a later route
        // may still fit both.
        methods.push_back(r.method);
    }
    if (!methods.empty()) {
        return {
            [](Request&) -> asio::awaitable<Response> { co_return empty_response(http::status::method_not_allowed); },
            allow_text(methods)};
    }
    return {[](Request&) -> asio::awaitable<Response> { co_return empty_response(http::status::not_found); }};
}

std::string_view request_path(std::string_view target) {
    // A target that neither starts with '/' nor has a valid scheme, such as "*", is returned up to
    // its '?' unchanged.
    if (!target.starts_with('/')) {
        const std::size_t sep = target.find("://");
        const std::string_view scheme = target.substr(0, sep);
        const bool is_scheme =
            sep != std::string_view::npos && !scheme.empty() && std::isalpha(static_cast<unsigned char>(scheme[0])) &&
            std::all_of(scheme.begin(), scheme.end(), [](char c) {
                return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
            });
        if (is_scheme) {
            const std::size_t path = target.find_first_of("/?", sep + 3);
            target = path == std::string_view::npos ? std::string_view() : target.substr(path);
            if (target.empty() || target.front() == '?') return "/";
        }
    }
    return target.substr(0, target.find('?'));
}

}  // namespace dedu

/*
 * Builds a page's content security policy text from a fixed list of five directives, joined by ";
 * " in list order, with the given script hashes added only to script-src.
 */
#include "config/content_security_policy.hpp"

#include <array>
#include <string_view>

namespace dedu {
namespace {

struct Directive {
    std::string_view name;
    std::string_view sources;
};

constexpr std::array<Directive, 5> directives{{
    {"default-src", "'self'"},
    {"connect-src", "'self' dedu: http://dedu.localhost"},
    {"img-src", "'self' data:"},
    {"style-src", "'self' 'unsafe-inline'"},
    {"script-src", "'self'"},
}};

}  // namespace

std::string content_security_policy(std::span<const std::string> script_hashes) {
    std::string out;
    for (const Directive& d : directives) {
        if (!out.empty()) out += "; ";
        out.append(d.name).append(" ").append(d.sources);
        // With one hash h, the last directive becomes "script-src 'self' h".
        if (d.name == "script-src")
            for (const std::string& h : script_hashes) out.append(" ").append(h);
    }
    return out;
}

}  // namespace dedu

/*
 * Rewrites text for served pages and for start arguments, with no GUI types. A policy is cut into
 * directives by split_policy, edited, and joined again with "; ". insert_policy_meta finds the
 * head or html start tag with after_open_tag, which skips comments, and puts an escaped meta
 * element there. scheme_url cleans a command-line argument and keeps it only for a listed scheme.
 * The instance message is JSON written and read under one size limit, and describe_json words a
 * JSON value for error texts.
 */
#include "desktop/rules.hpp"

#include <algorithm>
#include <cctype>

#include "base/format.hpp"
#include "base/text.hpp"

namespace dedu::desktop {

namespace {

struct Directive {
    std::string name;
    std::string text;  // the whole directive as written, trimmed
};

std::string_view trim_ascii(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// Parts between semicolons are trimmed, and empty ones are dropped. The name is the first word in
// lower case, or the whole part when it has no blank. For example, "Default-Src 'self';;img-src *"
// gives {"default-src", "Default-Src 'self'"} and {"img-src", "img-src *"}.
std::vector<Directive> split_policy(std::string_view policy) {
    std::vector<Directive> out;
    while (!policy.empty()) {
        const auto semi = policy.find(';');
        const std::string_view part = trim_ascii(policy.substr(0, semi));
        policy = semi == std::string_view::npos ? std::string_view() : policy.substr(semi + 1);
        if (part.empty()) continue;
        const auto blank = part.find_first_of(" \t\n\f\r");
        out.push_back({text::ascii_lower(part.substr(0, blank)), std::string(part)});
    }
    return out;
}

// The tag is matched without regard to case, so `tag` must be given in lower case. The character
// after it must be '>', '/' or a space, so "<header>" is not taken for "head". A tag name that
// ends the text does not count.
bool starts_with_tag(std::string_view html, std::size_t at, std::string_view tag) {
    if (html.size() < at + 1 + tag.size() || html[at] != '<') return false;
    if (text::ascii_lower(html.substr(at + 1, tag.size())) != tag) return false;
    if (html.size() == at + 1 + tag.size()) return false;
    const char next = html[at + 1 + tag.size()];
    return next == '>' || next == '/' || std::isspace(static_cast<unsigned char>(next));
}

// The position just after the '>' of the first <tag ...> outside comments.
std::optional<std::size_t> after_open_tag(std::string_view html, std::string_view tag) {
    std::size_t i = 0;
    while ((i = html.find('<', i)) != std::string_view::npos) {
        // An unclosed comment runs to the end of the text, so no tag after it can be found.
        if (html.substr(i, 4) == "<!--") {
            const auto end = html.find("-->", i + 4);
            if (end == std::string_view::npos) return std::nullopt;
            i = end + 3;
            continue;
        }
        if (starts_with_tag(html, i, tag)) {
            const auto close = html.find('>', i);
            if (close == std::string_view::npos) return std::nullopt;
            return close + 1;
        }
        ++i;
    }
    return std::nullopt;
}

bool is_scheme_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'; }

}  // namespace

std::string policy_with_script_hashes(std::string_view policy, const std::vector<std::string>& hashes) {
    if (hashes.empty()) return std::string(policy);
    std::vector<Directive> ds = split_policy(policy);
    // Only the first script-src directive is edited.
    auto script = std::find_if(ds.begin(), ds.end(), [](const Directive& d) { return d.name == "script-src"; });
    // Sources the directive holds already are not repeated.
    std::string extra;
    for (const auto& h : hashes)
        if (script == ds.end() || (" " + script->text + " ").find(" " + h + " ") == std::string::npos) extra += " " + h;
    if (script != ds.end()) {
        script->text += extra;
    } else {
        auto def = std::find_if(ds.begin(), ds.end(), [](const Directive& d) { return d.name == "default-src"; });
        if (def == ds.end()) return std::string(policy);
        // The new directive copies default-src's sources after its name. For example, "default-src
        // 'self'" with hash h adds "script-src 'self' h". The name in lower case has the same
        // length as the name as written.
        ds.push_back({"script-src", "script-src" + def->text.substr(def->name.size()) + extra});
    }
    std::string out;
    // Once the directives are split, the output is rebuilt from them, so empty parts and extra
    // spaces around ';' do not come back even when no hash was added.
    for (const auto& d : ds) out += (out.empty() ? "" : "; ") + d.text;
    return out;
}

std::string escape_html(std::string_view s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '"': out += "&quot;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string insert_policy_meta(std::string_view html, std::string_view policy) {
    // The policy is escaped because it goes inside a double-quoted attribute.
    const std::string meta = "<meta http-equiv=\"Content-Security-Policy\" content=\"" + escape_html(policy) + "\">";
    if (auto at = after_open_tag(html, "head"))
        return std::string(html.substr(0, *at)) + meta + std::string(html.substr(*at));
    if (auto at = after_open_tag(html, "html"))
        return std::string(html.substr(0, *at)) + "<head>" + meta + "</head>" + std::string(html.substr(*at));
    // No html element: after a leading doctype, if any.
    std::size_t at = 0;
    // Only a doctype that starts the document (after any spaces) counts. For example, "<!DOCTYPE
    // html><p>x" becomes "<!DOCTYPE html><head><meta ...></head><p>x". Empty text becomes just the
    // head element.
    const std::string_view lead = trim_ascii(html.substr(0, std::min<std::size_t>(html.size(), 64)));
    if (text::ascii_lower(lead).starts_with("<!doctype")) {
        const auto close = html.find('>');
        if (close != std::string_view::npos) at = close + 1;
    }
    return std::string(html.substr(0, at)) + "<head>" + meta + "</head>" + std::string(html.substr(at));
}

std::optional<std::string> scheme_url(std::string_view arg, const std::vector<std::string>& schemes) {
    auto c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
    while (!arg.empty() && c0_or_space(arg.front())) arg.remove_prefix(1);
    while (!arg.empty() && c0_or_space(arg.back())) arg.remove_suffix(1);
    std::string s;
    for (char c : arg)
        if (c != '\t' && c != '\n' && c != '\r') s += c;
    const auto colon = s.find(':');
    if (colon == 0 || colon == std::string::npos || !std::isalpha(static_cast<unsigned char>(s[0])))
        return std::nullopt;
    // The scheme must start with a letter and may then hold letters, digits, '+', '-' and '.'.
    if (!std::all_of(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(colon), is_scheme_char)) return std::nullopt;
    const std::string scheme = text::ascii_lower(std::string_view(s).substr(0, colon));
    if (std::none_of(schemes.begin(), schemes.end(),
                     [&](const std::string& k) { return text::ascii_lower(k) == scheme; }))
        return std::nullopt;
    std::string out = scheme;
    static constexpr char hex[] = "0123456789ABCDEF";
    // Only the scheme is lowered; the rest is copied from the colon on. For example, "  MyApp:open
    // me\n" gives "myapp:open%20me", and the UTF-8 bytes C3 A9 become "%C3%A9".
    for (std::size_t i = colon; i < s.size(); ++i) {
        const auto b = static_cast<unsigned char>(s[i]);
        if (b <= 0x20 || b >= 0x7F) {
            out += '%';
            out += hex[b >> 4];
            out += hex[b & 15];
        } else {
            out += static_cast<char>(b);
        }
    }
    return out;
}

std::string encode_instance_message(const InstanceMessage& m) {
    std::vector<std::string> args = m.args;
    // The arguments are dropped from the last one until the JSON fits. With no arguments left, the
    // text is returned whatever its size.
    for (;;) {
        Json j = Json::object();
        j["args"] = args;
        j["cwd"] = m.cwd;
        std::string text = to_json_text(j);
        if (text.size() <= MAX_INSTANCE_MESSAGE || args.empty()) return text;
        args.pop_back();
    }
}

std::optional<InstanceMessage> decode_instance_message(std::string_view text) {
    if (text.size() > MAX_INSTANCE_MESSAGE) return std::nullopt;
    // The parse does not throw: text that is not valid JSON gives a discarded value, which is not
    // an object. Keys other than args and cwd are ignored.
    Json j = Json::parse(text, nullptr, false);
    if (!j.is_object()) return std::nullopt;
    auto args = j.find("args");
    auto cwd = j.find("cwd");
    if (args == j.end() || !args->is_array() || cwd == j.end() || !cwd->is_string()) return std::nullopt;
    InstanceMessage m;
    for (const auto& a : *args) {
        // One argument that is not a string refuses the whole message.
        if (!a.is_string()) return std::nullopt;
        m.args.push_back(a.get<std::string>());
    }
    m.cwd = cwd->get<std::string>();
    return m;
}

std::string describe_json(const Json& v) {
    switch (v.type()) {
        case Json::value_t::boolean: return text::fill("boolean `{}`", v.get<bool>() ? "true" : "false");
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned: return text::fill("integer `{}`", to_json_text(v));
        case Json::value_t::number_float: return text::fill("floating point `{}`", to_json_text(v));
        // to_json_text keeps the quotes and escapes, so "abc" is shown as "abc" in quotes.
        case Json::value_t::string: return text::fill("string {}", to_json_text(v));
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        default: return "null";
    }
}

}  // namespace dedu::desktop

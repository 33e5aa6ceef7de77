/*
 * Parses semantic version text into a Version and orders two versions by precedence. parse_version
 * first cuts off build metadata at the first '+' and checks it, then cuts off the pre-release at
 * the first '-' in what is left, and reads exactly three dot-separated numbers from the rest.
 * Build metadata is checked but not kept, so compare never sees it.
 */
#include "updater/semver.hpp"

#include <algorithm>

namespace dedu::updater {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_ident_char(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'; }

bool is_numeric(std::string_view s) { return std::all_of(s.begin(), s.end(), is_digit); }

// A numeric identifier: digits, no leading zero unless it is "0".
bool valid_number(std::string_view s) { return !s.empty() && is_numeric(s) && (s.size() == 1 || s.front() != '0'); }

std::optional<std::uint64_t> parse_number(std::string_view s) {
    if (!valid_number(s)) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        const auto d = static_cast<std::uint64_t>(c - '0');
        // Rejects a value that would pass UINT64_MAX: at the last digit of "18446744073709551615",
        // v = 1844674407370955161 and d = 5 passes, while d = 6 gives (MAX - 6) / 10 =
        // 1844674407370955160 < v and fails.
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

// Dot-separated non-empty identifiers; numeric ones without leading zeros
// when `numbers_strict`.
std::optional<std::vector<std::string>> parse_identifiers(std::string_view s, bool numbers_strict) {
    std::vector<std::string> out;
    for (;;) {
        const auto dot = s.find('.');
        const std::string_view id = s.substr(0, dot);
        if (id.empty() || !std::all_of(id.begin(), id.end(), is_ident_char)) return std::nullopt;
        // Only pre-release numbers must lack leading zeros; build metadata accepts "01".
        if (numbers_strict && is_numeric(id) && !valid_number(id)) return std::nullopt;
        out.emplace_back(id);
        if (dot == std::string_view::npos) return out;
        s.remove_prefix(dot + 1);
    }
}

std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
    const bool na = is_numeric(a), nb = is_numeric(b);
    if (na && nb) {
        // Without leading zeros the longer number is the larger one.
        if (a.size() != b.size()) return a.size() <=> b.size();
        // Equal lengths of digits compare lexicographically just as they do numerically: "19" <
        // "20".
        return a.compare(b) <=> 0;
    }
    // A numeric identifier sorts below an alphanumeric one: "1" < "alpha".
    if (na != nb) return na ? std::strong_ordering::less : std::strong_ordering::greater;
    return a.compare(b) <=> 0;
}

}  // namespace

std::optional<Version> parse_version(std::string_view text) {
    std::string_view core = text;
    // The first '+' starts the metadata, so "1.0.0+a+b" fails: '+' is not an identifier character.
    if (const auto plus = core.find('+'); plus != std::string_view::npos) {
        if (!parse_identifiers(core.substr(plus + 1), false)) return std::nullopt;
        core = core.substr(0, plus);
    }
    Version v;
    if (const auto dash = core.find('-'); dash != std::string_view::npos) {
        auto pre = parse_identifiers(core.substr(dash + 1), true);
        if (!pre) return std::nullopt;
        v.pre_release = std::move(*pre);
        core = core.substr(0, dash);
    }
    std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
    for (int i = 0; i < 3; ++i) {
        const auto dot = core.find('.');
        if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
        const auto n = parse_number(core.substr(0, dot));
        if (!n) return std::nullopt;
        *parts[i] = *n;
        // Empties the rest after the third number, which has already consumed everything up to the
        // end.
        core = i < 2 ? core.substr(dot + 1) : std::string_view{};
    }
    return v;
}

std::strong_ordering compare(const Version& a, const Version& b) {
    if (auto c = a.major <=> b.major; c != 0) return c;
    if (auto c = a.minor <=> b.minor; c != 0) return c;
    if (auto c = a.patch <=> b.patch; c != 0) return c;
    const bool ra = a.pre_release.empty(), rb = b.pre_release.empty();
    // An empty pre-release list is a release and sorts above any pre-release of the same numbers.
    if (ra || rb)
        return ra == rb ? std::strong_ordering::equal : ra ? std::strong_ordering::greater : std::strong_ordering::less;
    const std::size_t n = std::min(a.pre_release.size(), b.pre_release.size());
    for (std::size_t i = 0; i < n; ++i)
        if (auto c = compare_identifier(a.pre_release[i], b.pre_release[i]); c != 0) return c;
    // All shared identifiers are equal here, so the longer list wins: "1.0.0-alpha" <
    // "1.0.0-alpha.1".
    return a.pre_release.size() <=> b.pre_release.size();
}

}  // namespace dedu::updater

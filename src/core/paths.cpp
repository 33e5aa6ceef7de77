/*
 * Turns client-given names and relative folder paths into on-disk names, and opens folders only
 * inside a save root. The text checks are plain string work on UTF-8: separators, drive prefixes,
 * illegal and control characters, and device names. The save root is resolved and then opened as
 * an OpenDir. validate_relative_path yields the components that open_folder_under_root walks level
 * by level through handles. Each level is compared with the root's canonical path by is_inside.
 */
#include "core/paths.hpp"

#include <array>
#include <optional>
#include <vector>

#include "base/format.hpp"
#include "base/text.hpp"
#include "os/os.hpp"

namespace dedu::paths {

namespace fs = std::filesystem;

namespace {

// Matched against a whole upper-cased stem, so "COM10" or "CONX" do not match.
constexpr std::array<std::string_view, 22> RESERVED_DEVICE_NAMES = {
    "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
    "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};

// Compared with the lower-cased text of a leading path component.
constexpr std::array<std::string_view, 3> IGNORED_LEADING_FOLDERS = {"下载", "dedu", "downloads"};

// The component set leaves out the two separators, which split the text before it is checked, and
// the colon.
constexpr std::string_view ILLEGAL_NAME_CHARS = "<>:\"/\\|?*";
constexpr std::string_view ILLEGAL_COMPONENT_CHARS = "<>\"|?*";

bool is_separator(char c) { return c == '/' || c == '\\'; }

// An ASCII letter and a colon: a drive on Windows.
bool has_drive_prefix(std::string_view s) {
    return s.size() >= 2 && s[1] == ':' && ((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z'));
}

// Steps by whole decoded code points, so a multibyte character is tested as one value.
bool has_control_char(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const auto d = text::decode_utf8(s, i);
        if (text::is_control(d.cp)) return true;
        i += d.len;
    }
    return false;
}

// Example: "a. . " becomes "a"; a name of dots and blanks only becomes empty.
std::string_view strip_trailing_dots_and_blanks(std::string_view s) {
    while (!s.empty() && (s.back() == '.' || s.back() == ' ')) s.remove_suffix(1);
    return s;
}

// "con.tar.gz" gives "con"; a name without a dot is its own stem.
std::string_view stem_of(std::string_view name) { return name.substr(0, name.find('.')); }

bool in_device_names(std::string_view upper) {
    for (auto d : RESERVED_DEVICE_NAMES)
        if (upper == d) return true;
    return false;
}

// Components compared by ensure_under_root; empty elements (a trailing
// separator) carry no meaning.
std::vector<fs::path> components_of(const fs::path& p) {
    std::vector<fs::path> out;
    for (const auto& c : p)
        if (!c.empty()) out.push_back(c);
    return out;
}

// Components are compared by exact native text, with no case folding. So "/a/bc" is not inside
// "/a/b", and a candidate equal to root counts as inside.
bool is_inside(const fs::path& root, const fs::path& candidate) {
    const auto r = components_of(root);
    const auto c = components_of(candidate);
    if (c.size() < r.size()) return false;
    for (std::size_t i = 0; i < r.size(); ++i)
        if (r[i].native() != c[i].native()) return false;
    return true;
}

ApiError outside_root(const fs::path& canonical, const fs::path& root) {
    return ApiError::path_denied(
        text::fill("路径越出白名单根: {} 不在 {} 下", os::path_to_text(canonical), os::path_to_text(root)));
}

}  // namespace

bool is_reserved_device_name(std::string_view stem) { return in_device_names(text::ascii_upper(stem)); }

// Example: "com²" is upper-cased to "COM²", and the ² then becomes '2', giving "COM2", a device
// name.
bool is_reserved_device_name_folded(std::string_view stem) {
    const std::string upper = text::ascii_upper(stem);
    std::string folded;
    folded.reserve(upper.size());
    for (std::size_t i = 0; i < upper.size();) {
        const auto d = text::decode_utf8(upper, i);
        switch (d.cp) {
            case U'\u00B9': folded += '1'; break;
            case U'\u00B2': folded += '2'; break;
            case U'\u00B3': folded += '3'; break;
            // Any other code point is copied as its original bytes.
            default: folded.append(upper, i, d.len);
        }
        i += d.len;
    }
    return in_device_names(folded);
}

fs::path resolve_save_root() {
    // A value of blanks only is trimmed to empty and falls through to the known folders below.
    if (auto value = os::env_utf8(SAVE_ROOT_ENV)) {
        std::string_view v = text::trim(*value);
        if (!v.empty()) {
            while (!v.empty() && is_separator(v.back())) v.remove_suffix(1);
            return os::path_from_utf8(v);
        }
    }
    if (auto downloads = os::known_folder(os::KnownFolder::Downloads)) return *downloads / "DEdu";
    if (auto profile = os::known_folder(os::KnownFolder::Profile)) return *profile / "Downloads" / "DEdu";
    return fs::path(".") / "Downloads" / "DEdu";
}

ApiResult<os::OpenDir> ensure_save_root() {
    const fs::path root = resolve_save_root();
    // The folder must exist before OpenDir::open can open it; both failures carry the OS message
    // as internal errors.
    if (auto made = os::create_dir_all(root); !made)
        return unexpected(ApiError::internal("创建保存根目录失败: " + made.error().message));
    auto opened = os::OpenDir::open(root);
    if (!opened) return unexpected(ApiError::internal("canonicalize 根目录失败: " + opened.error().message));
    return std::move(*opened);
}

ApiResult<fs::path> validate_relative_path(std::string_view p) {
    const std::string_view t = text::trim(p);
    if (t.empty()) return unexpected(ApiError::bad_request("path 不能为空"));
    if (is_separator(t[0])) return unexpected(ApiError::bad_request("不允许绝对路径"));
    const ApiError drive = ApiError::bad_request("不允许盘符路径");
    if (has_drive_prefix(t)) return unexpected(drive);

    std::vector<std::string_view> kept;
    std::size_t start = 0;
    // The "<=" also visits the piece after the last separator, and start = end + 1 then ends the
    // loop. Example: "a//b/" yields "a", "", "b", "", and only a and b are kept.
    while (start <= t.size()) {
        std::size_t end = start;
        while (end < t.size() && !is_separator(t[end])) ++end;
        const std::string_view c = t.substr(start, end - start);
        start = end + 1;
        if (c.empty() || c == ".") continue;
        // ".." is refused as PathDenied, not BadRequest, and so is never silently dropped like
        // ".".
        if (c == "..") return unexpected(ApiError::path_denied("路径不允许包含 .."));
        // Joined on Windows, a later "c:x" would restart the path on drive C.
        if (has_drive_prefix(c)) return unexpected(drive);
        if (c.find_first_of(ILLEGAL_COMPONENT_CHARS) != std::string_view::npos || has_control_char(c))
            return unexpected(ApiError::bad_request("路径含非法字符: " + std::string(c)));
        kept.push_back(c);
    }

    // Leading ignored folders are dropped, case-insensitively for ASCII. "Downloads/DEdu/x" keeps
    // only "x", while "x/downloads" keeps both, because only a leading run is skipped.
    std::size_t skip = 0;
    auto ignored = [](std::string_view c) {
        const std::string lower = text::ascii_lower(c);
        for (auto f : IGNORED_LEADING_FOLDERS)
            if (lower == f) return true;
        return false;
    };
    while (skip < kept.size() && ignored(kept[skip])) ++skip;
    // A path made only of ignored folders, such as "dedu/下载", leaves nothing to open.
    if (skip == kept.size()) return unexpected(ApiError::bad_request("path 解析后为空"));

    // Joined as text: appending "c:x" as a path of its own would make it a
    // drive-relative path on Windows and drop what came before.
    std::string joined;
    for (std::size_t i = skip; i < kept.size(); ++i) {
        if (!joined.empty()) joined += static_cast<char>(fs::path::preferred_separator);
        joined.append(kept[i]);
    }
    return os::path_from_utf8(std::move(joined));
}

// Invalid UTF-8 is repaired before trimming, so every later step decodes whole code points. Each
// illegal ASCII character and each control character becomes one '_'.
ApiResult<std::string> sanitize_name(std::string_view name, std::size_t max_chars) {
    const ApiError empty = ApiError::bad_request("名称清洗后为空");
    const std::string valid = text::to_valid_utf8(name);
    const std::string_view trimmed = text::trim(valid);

    std::string cleaned;
    cleaned.reserve(trimmed.size());
    for (std::size_t i = 0; i < trimmed.size();) {
        const auto d = text::decode_utf8(trimmed, i);
        // Only code points below 0x80 are looked up, so no byte of a multibyte character can match
        // the set.
        const bool illegal = d.cp < 0x80 && ILLEGAL_NAME_CHARS.find(static_cast<char>(d.cp)) != std::string_view::npos;
        if (illegal || text::is_control(d.cp))
            cleaned += '_';
        else
            cleaned.append(trimmed, i, d.len);
        i += d.len;
    }

    std::string n(strip_trailing_dots_and_blanks(cleaned));
    if (n.empty()) return unexpected(empty);

    // The underscore goes right after the stem: "con.txt" becomes "con_.txt", "NUL" becomes
    // "NUL_", and "COM¹.log" becomes "COM¹_.log".
    auto guard_device_name = [](std::string& s) {
        if (!is_reserved_device_name_folded(stem_of(s))) return;
        const auto dot = s.find('.');
        s = dot == std::string::npos ? s + "_" : s.substr(0, dot) + "_." + s.substr(dot + 1);
    };
    guard_device_name(n);

    // The cut may end inside trailing dots or blanks, so they are stripped again. With max_chars
    // 5, "abcd. e" is cut to "abcd." and then becomes "abcd".
    std::string cut(strip_trailing_dots_and_blanks(text::take_chars(n, max_chars)));
    if (cut.empty()) return unexpected(empty);
    // The cut and the stripping can leave a device name behind ("CON . . .x"
    // cut inside the dots gives CON). It is then at most four characters
    // long, so with max_chars >= 5 its underscore still fits.
    guard_device_name(cut);
    return cut;
}

ApiResult<fs::path> ensure_under_root(const fs::path& root, const os::OpenDir& dir, const fs::path& name) {
    // An empty name checks the held folder itself. Either way, the path is read through the handle
    // rather than by resolving root's text again.
    auto canonical = name.empty() ? dir.current_path() : dir.canonical_of(name);
    if (!canonical) return unexpected(ApiError::internal("canonicalize 失败: " + canonical.error().message));
    if (!is_inside(root, *canonical)) return unexpected(outside_root(*canonical, root));
    return std::move(*canonical);
}

ApiResult<os::OpenDir> open_folder_under_root(const os::OpenDir& root, const fs::path& rel, bool* created) {
    std::optional<os::OpenDir> level;
    for (const fs::path& name : rel) {
        // The parent is root for the first component, and then always the level opened just
        // before.
        const os::OpenDir& parent = level ? *level : root;
        auto child = parent.open_or_create_child(name, created);
        if (!child) return unexpected(ApiError::internal("创建目录失败: " + child.error().message));
        // The check runs before the next iteration, so nothing is made inside a level that
        // resolved outside root.
        if (!is_inside(root.path(), child->path())) return unexpected(outside_root(child->path(), root.path()));
        level.emplace(std::move(*child));
    }
    // An empty rel opens no level at all; validate_relative_path never yields one, but direct
    // callers may.
    if (!level) return unexpected(ApiError::bad_request("path 解析后为空"));
    return std::move(*level);
}

}  // namespace dedu::paths

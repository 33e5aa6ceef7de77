// The path policy: whatever validate_relative_path and sanitize_name accept,
// joined under a root, stays inside it; what they give back is clean, and
// accepting it again gives it back unchanged.
//
// The first byte picks the function (low bit) and sanitize_name's limit
// (the other bits, n: 0 means 200, 1 means 233, else n + 3 characters, as
// the limit is at least 5); the rest is the text. Names come from JSON texts, so only valid UTF-8 is taken.
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "base/text.hpp"
#include "core/paths.hpp"
#include "os/os.hpp"

namespace fs = std::filesystem;
using namespace dedu;

namespace {

[[noreturn]] void fail(std::string_view input, const std::string& what) {
    std::fprintf(stderr, "paths_fuzz: %s (input \"%.*s\")\n", what.c_str(), static_cast<int>(input.size()),
                 input.data());
    std::abort();
}

fs::path fuzz_root;

bool has_any(std::string_view s, std::string_view chars) { return s.find_first_of(chars) != std::string_view::npos; }

bool has_control(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const auto d = text::decode_utf8(s, i);
        if (text::is_control(d.cp)) return true;
        i += d.len;
    }
    return false;
}

// Whether `inner` has all components of `outer` first and at least one more.
bool strictly_inside(const fs::path& outer, const fs::path& inner) {
    auto o = outer.begin(), i = inner.begin();
    for (; o != outer.end(); ++o, ++i)
        if (i == inner.end() || *o != *i) return false;
    return i != inner.end();
}

void check_relative_path(std::string_view input) {
    const auto got = paths::validate_relative_path(input);
    if (!got) return;
    const fs::path& rel = *got;
    if (rel.empty() || rel.has_root_name() || rel.has_root_directory()) fail(input, "not a relative path");
    bool first = true;
    for (const fs::path& part : rel) {
        const std::string c = part.string();
        if (c.empty() || c == "." || c == "..") fail(input, "component \"" + c + "\"");
        if (has_any(c, "/\\<>\"|?*") || has_control(c)) fail(input, "unclean component \"" + c + "\"");
        // Windows joins a component that begins with a drive as a new start on that drive.
        if (c.size() >= 2 && c[1] == ':' && std::isalpha(static_cast<unsigned char>(c[0])))
            fail(input, "a drive in component \"" + c + "\"");
        const std::string lower = text::ascii_lower(c);
        if (first && (lower == "downloads" || lower == "dedu" || c == "下载")) fail(input, "leading folder kept");
        first = false;
    }
    const fs::path joined = (fuzz_root / rel).lexically_normal();
    if (!strictly_inside(fuzz_root, joined)) fail(input, "leaves the root: " + joined.string());

    // Accepted again unchanged, unless the text now begins or ends with
    // white space (a component is kept as it is, the whole text is trimmed).
    const std::string back = os::path_to_text(rel);
    if (text::trim(back).size() == back.size()) {
        const auto again = paths::validate_relative_path(back);
        if (!again || *again != rel) fail(input, "not stable: " + back);
    }

    // On disk, too, made level by level as the routes make it.
    std::error_code ec;
    auto root = os::OpenDir::open(fuzz_root);
    if (!root) fail(input, "the root cannot be opened: " + root.error().message);
    auto made = paths::open_folder_under_root(*root, rel);
    if (!made) {
        // A name too long for this file system is the one refusal expected.
        if (made.error().message != "创建目录失败: " + os::os_error(ENAMETOOLONG).message)
            fail(input, "open_folder_under_root refuses it: " + made.error().message);
    } else {
        const fs::path canonical = fs::canonical(fuzz_root / rel, ec);
        if (ec || canonical != made->path() || !strictly_inside(fuzz_root, canonical))
            fail(input, "made elsewhere: " + made->path().string());
        if (!paths::ensure_under_root(fuzz_root, *made)) fail(input, "ensure_under_root refuses it");
    }
    fs::remove_all(fuzz_root / *rel.begin(), ec);
}

bool ends_with_white_space(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const auto d = text::decode_utf8(s, i);
        if (i + d.len == s.size()) return text::is_white_space(d.cp);
        i += d.len;
    }
    return false;
}

void check_name(std::string_view input, std::size_t max_chars) {
    const auto got = paths::sanitize_name(input, max_chars);
    if (!got) return;
    const std::string& name = *got;
    if (name.empty() || name == "." || name == "..") fail(input, "name \"" + name + "\"");
    if (text::char_count(name) > max_chars) fail(input, "longer than the limit: " + name);
    if (has_any(name, "<>:\"/\\|?*") || has_control(name)) fail(input, "unclean name: " + name);
    if (name.back() == '.' || name.back() == ' ') fail(input, "trailing dot or blank: " + name);
    if (text::is_white_space(text::decode_utf8(name, 0).cp)) fail(input, "leading white space: " + name);
    if (paths::is_reserved_device_name_folded(name.substr(0, name.find('.')))) fail(input, "device name: " + name);
    const fs::path joined = (fuzz_root / os::path_from_utf8(name)).lexically_normal();
    if (joined.parent_path() != fuzz_root) fail(input, "not one name under the root: " + joined.string());

    // Cleaning a clean name changes nothing. The one exception is a name
    // that ends in white space other than a blank (U+3000, say): it is
    // exposed by the removal of trailing dots and blanks or by the cut, and
    // the next cleaning trims it.
    if (ends_with_white_space(name)) return;
    const auto again = paths::sanitize_name(name, max_chars);
    if (!again || *again != name)
        fail(input, "not idempotent: " + name + " -> " + (again ? *again : again.error().message));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::error_code ec;
    fuzz_root = fs::temp_directory_path() / ("dedu-paths-fuzz-" + std::to_string(::getpid()));
    fs::create_directories(fuzz_root);
    fuzz_root = fs::canonical(fuzz_root);
    std::atexit([] {
        std::error_code ec;
        fs::remove_all(fuzz_root, ec);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (text::utf8_error(input)) return -1;
    const unsigned selector = data[0];
    if ((selector & 1) == 0) {
        check_relative_path(input);
    } else {
        const std::size_t limit = selector >> 1;
        check_name(input, limit == 0   ? paths::FILE_NAME_MAX_CHARS
                          : limit == 1 ? paths::FOLDER_NAME_MAX_CHARS
                                       : limit + 3);
    }
    return 0;
}

/*
 * Implements temporary folders, scoped environment variables and whole-file reads and writes, with
 * separate Windows and POSIX code for making folders, removing them and reaching the environment.
 */
#include "support/temp_dir.hpp"

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "os/os.hpp"

namespace dedu::testing {

#ifdef _WIN32
namespace {
std::wstring wide(const std::string& utf8) { return os::path_from_utf8(utf8).native(); }
}  // namespace

TempDir::TempDir() {
    static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::mt19937_64 rng{std::random_device{}()};
    // Six characters out of 36 are drawn, up to 100 times; create_directory returns false when the
    // name is taken.
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = "dedu-test-";
        for (int i = 0; i < 6; ++i) name += alphabet[rng() % (sizeof alphabet - 1)];
        const std::filesystem::path p = std::filesystem::temp_directory_path() / name;
        if (std::filesystem::create_directory(p)) {
            path_ = p;
            return;
        }
    }
    throw std::runtime_error("no free temporary folder name");
}

TempDir::~TempDir() {
    // Removed through the \\?\ form, in which folders named like devices
    // (CON, nul) are plain folders.
    std::error_code ec;
    std::filesystem::remove_all(L"\\\\?\\" + std::filesystem::absolute(path_).native(), ec);
}

// _wputenv_s keeps the C runtime's copy and the process environment in step;
// an empty value removes the variable.
ScopedEnv::ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
    const wchar_t* old = _wgetenv(wide(name_).c_str());
    had_ = old != nullptr;
    if (had_) old_ = os::path_to_text(old);
    // A null value becomes the empty string, which removes the variable.
    _wputenv_s(wide(name_).c_str(), value ? wide(value).c_str() : L"");
}

// A variable that was absent before is removed again.
ScopedEnv::~ScopedEnv() { _wputenv_s(wide(name_).c_str(), had_ ? wide(old_).c_str() : L""); }
#else
TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "dedu-test-XXXXXX").string();
    // mkdtemp replaces the XXXXXX and creates the folder in one step.
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // Folders made read-only by a test must not keep their contents alive.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // Permissions are added when a folder is visited, before the iterator goes into it, so
        // read-only folders can be listed and emptied. Links are skipped, so no target outside the
        // tree is changed.
        if (it->is_directory(ec) && !it->is_symlink(ec))
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ec);
    }
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    // Every call reports to ec, so failures during removal are ignored.
    std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
    const char* old = std::getenv(name_.c_str());
    had_ = old != nullptr;
    if (had_) old_ = old;
    if (value)
        setenv(name_.c_str(), value, 1);
    else
        unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
    if (had_)
        setenv(name_.c_str(), old_.c_str(), 1);
    else
        unsetenv(name_.c_str());
}
#endif

ScopedEnv::ScopedEnv(std::string name, const std::filesystem::path& value)
    : ScopedEnv(std::move(name), os::path_to_text(value).c_str()) {}

std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    // Binary mode keeps the bytes as they are; a missing or unreadable file throws.
    if (!in) throw std::runtime_error("cannot read " + p.string());
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const std::filesystem::path& p, const std::string& content) {
    // Truncates any existing file, and throws only when the file cannot be opened.
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + p.string());
    out << content;
}

}  // namespace dedu::testing

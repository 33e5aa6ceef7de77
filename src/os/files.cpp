// File operations built on the per-system ones, the same on every system.
#include "os/os.hpp"

namespace dedu::os {

Status<OsError> write_file_replacing(const std::filesystem::path& target, std::string_view content) {
    const std::filesystem::path folder = target.parent_path();
    if (auto d = create_dir_all(folder); !d) return d;
    auto tmp = TempFile::create_in(folder);
    if (!tmp) return unexpected(tmp.error());
    if (auto w = tmp->write(content); !w) return w;
    if (auto s = tmp->sync(); !s) return s;
    return tmp->commit_replace(target.filename());
}

}  // namespace dedu::os

#pragma once
#include <filesystem>

namespace dedu::testing {

// Makes an existing folder refuse new files for the life of the object, also
// for root, whom permission bits do not stop: root gets the folder's
// immutable attribute, other users lose its write permission.
class UnwritableDir {
public:
    explicit UnwritableDir(std::filesystem::path dir);
    ~UnwritableDir();
    UnwritableDir(const UnwritableDir&) = delete;
    UnwritableDir& operator=(const UnwritableDir&) = delete;

    // The error number that creating a file there gives (EPERM or EACCES);
    // 0 when the folder could not be made unwritable (a file system without
    // the attribute).
    int error_code() const { return error_code_; }

private:
    std::filesystem::path dir_;
    int error_code_ = 0;
};

}  // namespace dedu::testing

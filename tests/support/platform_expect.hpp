#pragma once
// What tests that run on both systems expect from the platform: the OS
// layer's error texts for the failures they provoke, canonical paths worked
// out without the OS layer, and folder links where the file system has them.
#include <filesystem>
#include <string>

namespace dedu::testing {

enum class OsFailure {
    NotFound,      // a path that does not exist
    EmptyPath,     // the empty path
    Exists,        // a folder asked for where a file is
    FileInTheWay,  // a folder asked for below a file
    AddressInUse,  // a port another socket holds
    Replaced,      // an open folder whose path now leads to another one
};
// The OS layer's text for it: "<description> (os error N)".
std::string os_failure_text(OsFailure f);

// The canonical form of an existing path: realpath's on POSIX; on Windows
// the \\?\ form of the full path.
std::filesystem::path canonical_path(const std::filesystem::path& p);
std::string canonical_text(const std::filesystem::path& p);

// Makes `link` a folder link to `target`; false where the file system
// cannot (Wine's).
bool make_folder_link(const std::filesystem::path& target, const std::filesystem::path& link);
inline constexpr const char* kNoLinksHere = "this file system cannot make folder links";

// Whether the tests run under Wine.
bool under_wine();

}  // namespace dedu::testing

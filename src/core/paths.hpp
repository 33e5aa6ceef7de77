#pragma once
// Where the assistant may write, and what client-given names and relative
// paths become on disk. Text rules are the Windows rules on every OS: `/` and
// `\` both separate, drive prefixes are refused, device names are cleaned.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/api_error.hpp"
#include "os/os.hpp"

namespace dedu::paths {

inline constexpr std::size_t FOLDER_NAME_MAX_CHARS = 233;
inline constexpr std::size_t FILE_NAME_MAX_CHARS = 200;
inline constexpr const char* SAVE_ROOT_ENV = "QV_ASSISTANT_SAVE_ROOT";

// The save root: QV_ASSISTANT_SAVE_ROOT (read on every call; trimmed;
// trailing separators removed; a value of separators only gives the empty
// path), else Downloads/DEdu, else <profile>/Downloads/DEdu, else the
// relative ./Downloads/DEdu. Never fails; nothing is checked on disk.
std::filesystem::path resolve_save_root();

// Creates the save root with its parents and opens it; its path() is the
// canonical save root, read from what was opened.
// Internal "创建保存根目录失败: {}" / "canonicalize 根目录失败: {}".
ApiResult<os::OpenDir> ensure_save_root();

// A client-given relative folder path as a relative path of one or more
// clean components joined with the platform separator. A drive ("c:") is
// refused at the start of the text and of every component.
ApiResult<std::filesystem::path> validate_relative_path(std::string_view p);

// A client-given file or folder name cleaned into one safe name of at most
// max_chars characters (Unicode scalar values; at least 5, so that a device
// name with its underscore fits). BadRequest "名称清洗后为空".
ApiResult<std::string> sanitize_name(std::string_view name, std::size_t max_chars);

// The canonical path of a folder held open (read from its handle now), or
// of what `name` in it leads to, refused unless it lies inside root (already
// canonical), compared component by component.
// Internal "canonicalize 失败: {}" / PathDenied "路径越出白名单根: {} 不在 {} 下".
ApiResult<std::filesystem::path> ensure_under_root(const std::filesystem::path& root, const os::OpenDir& dir,
                                                   const std::filesystem::path& name = {});

// The folder `rel` (as validate_relative_path gives it) under the folder
// `root` holds open, each missing level made. Every level is made and opened
// in the one before it and refused, before anything is made in it, unless
// what was opened lies inside root: so a link inside root may lead to
// another place inside it, and nothing is made or written outside, however
// the names change meanwhile. `created`: the last level was made by this call.
// Internal "创建目录失败: {}" / PathDenied as ensure_under_root.
ApiResult<os::OpenDir> open_folder_under_root(const os::OpenDir& root, const std::filesystem::path& rel,
                                              bool* created = nullptr);

// Whether a stem (the text before a name's first dot), upper-cased, is one of
// the Windows device names CON, PRN, AUX, NUL, COM1-9, LPT1-9. Superscript
// digits are not folded, so COM¹ is no device name.
bool is_reserved_device_name(std::string_view stem);
// The same with the superscript digits ¹ ² ³ read as 1 2 3 (COM¹ is COM1).
bool is_reserved_device_name_folded(std::string_view stem);

}  // namespace dedu::paths

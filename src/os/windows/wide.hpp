#pragma once
// UTF-8 <-> UTF-16 for the Windows files of the OS layer.
#include <optional>
#include <string>
#include <string_view>

namespace dedu::os::win {

// UTF-16 to UTF-8. Lenient: each unpaired surrogate becomes U+FFFD. Strict:
// nothing when the text is not valid UTF-16.
std::string narrow(std::wstring_view w);
std::optional<std::string> narrow_strict(std::wstring_view w);
// UTF-8 to UTF-16; each invalid sequence becomes U+FFFD.
std::wstring widen(std::string_view s);

}  // namespace dedu::os::win

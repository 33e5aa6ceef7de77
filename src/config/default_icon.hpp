#pragma once
// The default window icon: the application icon's 16-pixel form as raw RGBA.
#include <array>
#include <cstddef>
#include <cstdint>

namespace dedu {

inline constexpr std::uint32_t DEFAULT_ICON_SIZE = 16;
inline constexpr std::size_t DEFAULT_ICON_BYTES = DEFAULT_ICON_SIZE * DEFAULT_ICON_SIZE * 4;

// Rows from top to bottom (tools/gen_default_icon.py writes it).
extern const std::array<std::uint8_t, DEFAULT_ICON_BYTES> DEFAULT_WINDOW_ICON_RGBA;

}  // namespace dedu

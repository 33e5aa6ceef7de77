/*
 * Holds the tray's helpers that need no menu: choosing between the window icon and a drawn
 * fallback image, and toggling start at login.
 */
#include "shell/tray_model.hpp"

#include "desktop/plugins.hpp"

namespace dedu::shell {

Image draw_fallback_tray_icon() {
    constexpr std::uint32_t side = 32;
    // Row-major RGBA buffer, four bytes per pixel: 32 * 32 * 4 = 4096 bytes, with the pixel at (x,
    // y) starting at (y * 32 + x) * 4.
    Image img{std::vector<std::uint8_t>(side * side * 4), side, side};
    for (std::uint32_t y = 0; y < side; ++y) {
        for (std::uint32_t x = 0; x < side; ++x) {
            // Border pixels are those in the first or last row or column.
            const bool frame = x == 0 || y == 0 || x == side - 1 || y == side - 1;
            std::uint8_t* p = &img.rgba[(y * side + x) * 4];
            p[0] = frame ? 0x0E : 0x16;
            p[1] = frame ? 0x7A : 0xA0;
            p[2] = frame ? 0x5F : 0x85;
            p[3] = 0xFF;
        }
    }
    return img;
}

bool usable_image(const Image& image) {
    // Widening to size_t before multiplying keeps width * height * 4 from wrapping in a narrower
    // type; a 32 x 32 image must hold exactly 4096 bytes.
    return image.width > 0 && image.height > 0 &&
           image.rgba.size() == static_cast<std::size_t>(image.width) * image.height * 4;
}

Image tray_image(const std::optional<Image>& default_window_icon) {
    if (default_window_icon && usable_image(*default_window_icon)) return *default_window_icon;
    return draw_fallback_tray_icon();
}

std::optional<std::string> toggle_autostart(desktop::Autostart& autostart) {
    auto enabled = autostart.is_enabled();
    // A failed query is treated as disabled, so the toggle then tries to enable.
    auto done = enabled && *enabled ? autostart.disable() : autostart.enable();
    if (done) return std::nullopt;
    return std::move(done.error());
}

}  // namespace dedu::shell

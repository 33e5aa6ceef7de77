#pragma once
// What the tray shows: its id, tooltip, menu items and image.
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "config/app_context.hpp"

namespace dedu::desktop {
class Autostart;
}

namespace dedu::shell {

inline constexpr std::string_view TRAY_ID = "main-tray";
inline constexpr std::string_view TRAY_TOOLTIP = "dedu · 禾森CRM 本地zu";
inline constexpr std::string_view CHECK_UPDATE_EVENT = "tray://check-update";

struct TrayItem {
    std::string_view id;
    std::string_view label;
    bool check;  // a check item, checked when start at login is enabled
};

// The menu, in order. All enabled, no accelerators.
inline constexpr std::array<TrayItem, 4> TRAY_ITEMS{{
    {"show", "显示设置", false},
    {"check-update", "检查更新", false},
    {"autostart", "开机自启", true},
    {"quit", "退出", false},
}};

// 32 x 32 opaque RGBA: #16A085 inside a one-pixel #0E7A5F frame.
Image draw_fallback_tray_icon();

// Whether the platform can show it: a non-empty size and width * height * 4 bytes.
bool usable_image(const Image& image);

// The tray image: the default window icon when there is a usable one, else
// the fallback.
Image tray_image(const std::optional<Image>& default_window_icon);

// The menu's start-at-login item: disables an entry the query reports
// enabled, enables it otherwise. The facility's error text on failure.
std::optional<std::string> toggle_autostart(desktop::Autostart& autostart);

}  // namespace dedu::shell

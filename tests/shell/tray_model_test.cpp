/*
 * Pins the tray's fixed texts and menu items, the drawn fallback icon, the choice between a
 * supplied icon and that fallback, and what toggling autostart calls. RecordingAutostart logs
 * every call in order and can fail enable or disable on demand. This lets the toggle test check
 * both which operation was chosen and the error it passes back.
 */
#include "shell/tray_model.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "desktop/plugins.hpp"

namespace dedu::shell {
namespace {

TEST(TrayModel, IdTooltipAndTheFourItemsInOrder) {
    EXPECT_EQ(TRAY_ID, "main-tray");
    EXPECT_EQ(TRAY_TOOLTIP, "dedu · 禾森CRM 本地zu");
    EXPECT_EQ(CHECK_UPDATE_EVENT, "tray://check-update");
    struct Row {
        std::string_view id, label;
        bool check;
    } expect[] = {
        {"show", "显示设置", false},
        {"check-update", "检查更新", false},
        {"autostart", "开机自启", true},
        {"quit", "退出", false},
    };
    // ASSERT rather than EXPECT, so a count mismatch ends the test before the index loop reads
    // past either array.
    ASSERT_EQ(TRAY_ITEMS.size(), std::size(expect));
    for (std::size_t i = 0; i < TRAY_ITEMS.size(); ++i) {
        SCOPED_TRACE(expect[i].id);
        EXPECT_EQ(TRAY_ITEMS[i].id, expect[i].id);
        EXPECT_EQ(TRAY_ITEMS[i].label, expect[i].label);
        EXPECT_EQ(TRAY_ITEMS[i].check, expect[i].check);
    }
}

TEST(FallbackTrayIcon, TealSquareInADarkOnePixelFrame) {
    const Image img = draw_fallback_tray_icon();
    ASSERT_EQ(img.width, 32u);
    ASSERT_EQ(img.height, 32u);
    // 32 × 32 pixels × 4 RGBA bytes gives 4096.
    ASSERT_EQ(img.rgba.size(), 4096u);
    for (std::uint32_t y = 0; y < 32; ++y) {
        for (std::uint32_t x = 0; x < 32; ++x) {
            // The frame is the outermost row or column on each side, one pixel thick; every inner
            // pixel gets the second colour, and alpha is 0xFF throughout.
            const bool frame = x == 0 || y == 0 || x == 31 || y == 31;
            const std::vector<std::uint8_t> expect = frame ? std::vector<std::uint8_t>{0x0E, 0x7A, 0x5F, 0xFF}
                                                           : std::vector<std::uint8_t>{0x16, 0xA0, 0x85, 0xFF};
            // Pixels are stored row by row, so pixel (x, y) starts at byte (y * 32 + x) * 4; for
            // example, (1, 0) starts at byte 4.
            const auto* p = &img.rgba[(y * 32 + x) * 4];
            ASSERT_EQ(std::vector<std::uint8_t>(p, p + 4), expect) << "x " << x << " y " << y;
        }
    }
}

TEST(TrayImage, TheDefaultIconWhenUsableElseTheFallback) {
    const Image icon{std::vector<std::uint8_t>(16 * 16 * 4, 7), 16, 16};
    const Image fallback = draw_fallback_tray_icon();
    // An icon is used only if both sides are non-zero and its bytes fill width × height × 4. A 16
    // × 16 icon needs 1024 bytes, so 100 bytes, or a zero side, falls back.
    struct Row {
        const char* name;
        std::optional<Image> icon;
        // A reference to icon or fallback, both of which outlive the rows array.
        const Image& expect;
    } rows[] = {
        {"default icon", icon, icon},
        {"no default icon", std::nullopt, fallback},
        {"bytes short of the size", Image{std::vector<std::uint8_t>(100), 16, 16}, fallback},
        {"zero width", Image{{}, 0, 16}, fallback},
        {"zero height", Image{{}, 16, 0}, fallback},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const Image got = tray_image(row.icon);
        EXPECT_EQ(got.width, row.expect.width);
        EXPECT_EQ(got.height, row.expect.height);
        EXPECT_EQ(got.rgba, row.expect.rgba);
    }
}

// Records which operation the toggle chose; each may be made to fail.
class RecordingAutostart final : public desktop::Autostart {
public:
    Result<bool, std::string> query = false;
    std::optional<std::string> enable_error, disable_error;
    std::vector<std::string> calls;
    // The query is logged too, so calls shows it came before the chosen operation.
    Result<bool, std::string> is_enabled() override {
        calls.push_back("query");
        return query;
    }
    Status<std::string> enable() override { return done("enable", enable_error); }
    Status<std::string> disable() override { return done("disable", disable_error); }

private:
    // Logs the operation name, then returns the configured error if one is set, otherwise success.
    Status<std::string> done(const char* what, const std::optional<std::string>& error) {
        calls.push_back(what);
        if (error) return unexpected(*error);
        return Ok{};
    }
};

// Expects one query, then exactly one of disable or enable. A query error is treated as disabled
// and leads to enable. The toggle returns the operation's error text unchanged, or nullopt on
// success.
TEST(ToggleAutostart, DisablesWhenEnabledElseEnables) {
    struct Row {
        const char* name;
        Result<bool, std::string> query;
        std::optional<std::string> enable_error, disable_error;
        std::vector<std::string> calls;
        std::optional<std::string> error;
    } rows[] = {
        {"enabled is disabled", true, {}, {}, {"query", "disable"}, {}},
        {"disabled is enabled", false, {}, {}, {"query", "enable"}, {}},
        {"a failed query enables", unexpected(std::string("no access")), {}, {}, {"query", "enable"}, {}},
        {"a failed disable is reported",
         true,
         {},
         "Permission denied (os error 13)",
         {"query", "disable"},
         "Permission denied (os error 13)"},
        {"a failed enable is reported", false, "disk full", {}, {"query", "enable"}, "disk full"},
    };
    for (auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh recorder per row, so call logs never carry over between rows.
        RecordingAutostart a;
        a.query = row.query;
        a.enable_error = row.enable_error;
        a.disable_error = row.disable_error;
        EXPECT_EQ(toggle_autostart(a), row.error);
        EXPECT_EQ(a.calls, row.calls);
    }
}

}  // namespace
}  // namespace dedu::shell

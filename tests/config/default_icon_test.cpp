// The values of the default window icon that its design fixes.
#include "config/default_icon.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace dedu {
namespace {

// Channels are held as int so they compare and print as numbers rather than as characters.
struct Px {
    int r, g, b, a;
};

// The table is row-major, 16 pixels per row and 4 bytes per pixel; (x 3, y 1) starts at (16 + 3) ×
// 4 = 76. x and y must be 0 to 15, since nothing checks the range.
Px at(int x, int y) {
    const auto* p = &DEFAULT_WINDOW_ICON_RGBA[(y * 16 + x) * 4];
    return {p[0], p[1], p[2], p[3]};
}

// Alpha is left out; eight bytes fit "#", six hex digits and the terminator when each channel is
// at most 255.
std::string hex(const Px& p) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "#%02X%02X%02X", p.r, p.g, p.b);
    return buf;
}

// Each pixel (x, y) with its three mirror images.
template <class F>
void each_mirror(int x, int y, F f) {
    // Mirrors across both axes; (1, 0) yields (1, 0), (14, 0), (1, 15) and (14, 15), each traced
    // as it is checked.
    for (auto [mx, my] : std::array<std::pair<int, int>, 4>{{{x, y}, {15 - x, y}, {x, 15 - y}, {15 - x, 15 - y}}}) {
        SCOPED_TRACE("x " + std::to_string(mx) + " y " + std::to_string(my));
        f(mx, my);
    }
}

// dx and dy are distances to the nearest edge. A pixel counts as near a corner when it lies on an
// edge within two steps of one, e.g. (13, 0) gives dx 2 and dy 0. Only those pixels may be less
// than opaque; their exact values are then fixed per distance.
TEST(DefaultIcon, AlphaTransparentCornersHalfNeighboursOpaqueElsewhere) {
    for (int y = 0; y < 16; ++y) {
        for (int x = 0; x < 16; ++x) {
            const int dx = std::min(x, 15 - x), dy = std::min(y, 15 - y);
            const bool near_corner = (dx == 0 && dy <= 2) || (dy == 0 && dx <= 2);
            if (!near_corner) {
                EXPECT_EQ(at(x, y).a, 255) << "x " << x << " y " << y;
            }
        }
    }
    each_mirror(0, 0, [](int x, int y) { EXPECT_EQ(at(x, y).a, 0); });
    each_mirror(1, 0, [](int x, int y) { EXPECT_EQ(at(x, y).a, 127); });
    each_mirror(0, 1, [](int x, int y) { EXPECT_EQ(at(x, y).a, 125); });
    for (auto [x0, y0] : {std::pair{2, 0}, std::pair{0, 2}}) {
        each_mirror(x0, y0, [](int x, int y) {
            EXPECT_GE(at(x, y).a, 236);
            EXPECT_LE(at(x, y).a, 254);
        });
    }
}

TEST(DefaultIcon, BandsAndBody) {
    for (int i = 0; i < 16; ++i) {
        // Outer band positions 2, 3, 12 and 13 may take either of two shades; every other position
        // on the outer edge is one fixed colour.
        const char* outer = (i == 2 || i == 3 || i == 12 || i == 13) ? nullptr : "#128E73";
        for (auto [x, y] : {std::pair{i, 0}, std::pair{i, 15}, std::pair{0, i}, std::pair{15, i}}) {
            SCOPED_TRACE("x " + std::to_string(x) + " y " + std::to_string(y));
            const std::string c = hex(at(x, y));
            if (outer)
                EXPECT_EQ(c, outer);
            else
                EXPECT_TRUE(c == "#128F74" || c == "#118B70") << c;
        }
    }
    for (int i = 3; i <= 12; ++i) {
        for (auto [x, y] : {std::pair{i, 1}, std::pair{i, 14}, std::pair{1, i}, std::pair{14, i}}) {
            SCOPED_TRACE("x " + std::to_string(x) + " y " + std::to_string(y));
            EXPECT_EQ(hex(at(x, y)), "#16A287");
        }
    }
    each_mirror(1, 1, [](int x, int y) {
        const std::string c = hex(at(x, y));
        EXPECT_TRUE(c == "#17A489" || c == "#159F83") << c;
    });
    // The body between the bands and the disc's halo.
    for (int y = 2; y <= 13; ++y) {
        for (int x = 2; x <= 13; ++x) {
            // Skips the central 8×8 square, 4 to 11, which holds the disc and its halo.
            if (x >= 4 && x <= 11 && y >= 4 && y <= 11) continue;
            EXPECT_EQ(hex(at(x, y)), "#16A085") << "x " << x << " y " << y;
        }
    }
}

TEST(DefaultIcon, WhiteDiscWithBlendedEdgeAndHalo) {
    for (int y = 6; y <= 9; ++y) {
        for (int x = 6; x <= 9; ++x) {
            SCOPED_TRACE("x " + std::to_string(x) + " y " + std::to_string(y));
            const Px p = at(x, y);
            EXPECT_GE(std::min({p.r, p.g, p.b}), 0xF0);  // white or near-white
        }
    }
    // Beside the middle of each side: about half white over the teal.
    each_mirror(7, 5, [](int x, int y) {
        // at(y, x) checks the transposed pixel, so the mirrors of (7, 5) also cover the left and
        // right sides: (5, 7), (5, 8), (10, 7) and (10, 8).
        for (const Px p : {at(x, y), at(y, x)}) {
            EXPECT_GT(p.r, 0x60);
            EXPECT_LT(p.r, 0xD0);
            EXPECT_GT(p.g, p.r);
        }
    });
    // The halo is darker than the body.
    each_mirror(7, 4, [](int x, int y) {
        // The same transposition covers rows and columns 4 and 11, the ring just outside the
        // blended edge.
        for (const Px p : {at(x, y), at(y, x)}) {
            EXPECT_LT(p.r, 0x16);
            EXPECT_LT(p.g, 0xA0);
        }
    });
}

}  // namespace
}  // namespace dedu

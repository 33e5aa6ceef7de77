/*
 * Tests parse_version and compare against semantic-versioning precedence: numeric fields compare
 * as numbers, a pre-release sorts below its release, pre-release identifiers compare field by
 * field, and build metadata is ignored. Each pair is checked in both orders, so the comparison
 * must be antisymmetric. A second test lists strings that must not parse, among them leading
 * zeros, empty identifiers, surrounding spaces and a major number past 18446744073709551615.
 */
#include "updater/semver.hpp"

#include <gtest/gtest.h>

namespace dedu::updater {
namespace {

// Reduces compare's result to -1, 0 or 1; 99 marks an unparsable input so it can never equal an
// expected value.
int order(const char* a, const char* b) {
    const auto va = parse_version(a), vb = parse_version(b);
    EXPECT_TRUE(va && vb) << a << " / " << b;
    if (!va || !vb) return 99;
    const auto c = compare(*va, *vb);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

TEST(Semver, Precedence) {
    struct Case {
        const char* a;
        const char* b;
        int want;
    };
    // The last two pairs sit at the 64-bit limit: 18446744073709551615 is still accepted as a
    // major number, and twenty-digit numeric pre-release identifiers still parse and compare.
    const Case cases[] = {
        {"1.2.0", "1.1.0", 1},
        {"1.1.0", "1.1.0", 0},
        {"1.0.9", "1.1.0", -1},
        {"1.10.0", "1.9.0", 1},
        {"2.0.0", "1.99.99", 1},
        {"1.1.10", "1.1.9", 1},
        {"1.1.0-rc.1", "1.1.0", -1},
        {"1.1.0-alpha", "1.1.0-alpha.1", -1},
        {"1.1.0-alpha.1", "1.1.0-alpha.beta", -1},
        {"1.1.0-alpha.beta", "1.1.0-beta", -1},
        {"1.1.0-beta.2", "1.1.0-beta.11", -1},
        {"1.1.0-rc.1", "1.1.0-rc.1", 0},
        {"1.1.0-1", "1.1.0-a", -1},
        {"1.1.0+build.5", "1.1.0", 0},
        {"1.1.0-rc.1+b1", "1.1.0-rc.1+b2", 0},
        {"18446744073709551615.0.0", "18446744073709551614.0.0", 1},
        {"1.0.0-99999999999999999999", "1.0.0-99999999999999999998", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        EXPECT_EQ(order(c.a, c.b), c.want);
        // Swapping the operands must flip the sign: 1.2.0 vs 1.1.0 gives 1 and the reverse gives
        // -1, while equal pairs give 0 both ways.
        EXPECT_EQ(order(c.b, c.a), -c.want);
    }
}

TEST(Semver, RefusesWhatIsNotOneVersion) {
    for (const char* text :
         {"",         "1",          "1.2",     "1.2.3.4", "v1.2.3",   " 1.2.3",     "1.2.3 ",
          "01.2.3",   "1.02.3",     "1.2.03",  "1.2.3-",  "1.2.3-01", "1.2.3-a..b", "1.2.3-a_b",
          "1.2.3+",   "1.2.3+a..b", "1.2.3+é", "-1.2.3",  "1.-2.3",   "1.2.x",      "18446744073709551616.0.0",
          "1.2.3-rc+"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(parse_version(text));
    }
    // Uses every part: the pre-release splits on dots into identifiers, a hyphen staying inside
    // one, and the build metadata +0001.sha is accepted despite its leading zeros but kept out of
    // pre_release.
    const auto v = parse_version("10.20.30-rc.1.x-y+0001.sha");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->major, 10u);
    EXPECT_EQ(v->minor, 20u);
    EXPECT_EQ(v->patch, 30u);
    EXPECT_EQ(v->pre_release, (std::vector<std::string>{"rc", "1", "x-y"}));
}

}  // namespace
}  // namespace dedu::updater

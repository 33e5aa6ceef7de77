/*
 * Checks read_manifest against a table of manifest bodies, each expected either to read or to fail
 * with one exact error text, then checks the values read from the fullest body. Most error texts
 * end with a line and column in the input, so editing a body's characters moves the expected
 * column. current_package picks the record's entry for the running platform, and the last two
 * checks show it found for a linux-x86_64 entry and absent when only other platforms are listed.
 */
#include "updater/manifest.hpp"

#include <gtest/gtest.h>

namespace dedu::updater {
namespace {

// Unknown members are tolerated, but each known member is typed: a wrong type, a duplicate, a
// missing required field or trailing text rejects the whole manifest.
TEST(Manifest, ReadsOurFormatStrictly) {
    struct Case {
        const char* name;
        std::string body;
        std::string error;  // empty: read
    };
    // A complete package entry spliced into several bodies; read_manifest accepts its signature as
    // plain text here, without treating it as a minisign signature.
    const std::string pkg = R"({"url":"https://h/p","signature":"c2ln"})";
    const Case cases[] = {
        {"all members",
         R"({"version":"1.2.0","notes":"n","pub_date":"2025-06-01T08:00:00Z","platforms":{"linux-x86_64":)" + pkg +
             "}}",
         ""},
        {"only the required members", R"({"version":"1.2.0","platforms":{}})", ""},
        {"null optional texts and entries",
         R"({"version":"1.2.0","notes":null,"pub_date":null,"platforms":{"linux-x86_64":null}})", ""},
        {"unknown members and platforms are skipped",
         R"({"x":[1,{"y":2}],"version":"1.2.0","platforms":{"darwin-aarch64":{"url":1},"windows-x86_64":)" + pkg + "}}",
         ""},
        {"no version", R"({"platforms":{}})", "missing field `version` at line 1 column 16"},
        {"no platforms", R"({"version":"1.2.0"})", "missing field `platforms` at line 1 column 19"},
        {"version twice", R"({"version":"1.2.0","version":"1.3.0","platforms":{}})",
         "duplicate field `version` at line 1 column 28"},
        {"version a number", R"({"version":1.2,"platforms":{}})",
         "invalid type: floating point `1.2`, expected a string at line 1 column 14"},
        {"version not semantic", R"({"version":"v1.2.0","platforms":{}})", "版本号不是语义化版本: v1.2.0"},
        {"notes an object", R"({"version":"1.2.0","notes":{},"platforms":{}})",
         "invalid type: map, expected a string at line 1 column 27"},
        {"entry without signature", R"({"version":"1.2.0","platforms":{"linux-x86_64":{"url":"https://h/p"}}})",
         "missing field `signature` at line 1 column 68"},
        {"entry a text", R"({"version":"1.2.0","platforms":{"linux-x86_64":"https://h/p"}})",
         "invalid type: string \"https://h/p\", expected struct PackageEntry at line 1 column 60"},
        {"truncated", R"({"version":"1.2.0")", "EOF while parsing an object at line 1 column 18"},
        {"trailing text", R"({"version":"1.2.0","platforms":{}} x)", "trailing characters at line 1 column 36"},
        {"empty", "", "EOF while parsing a value at line 1 column 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto m = read_manifest(c.body);
        // A successful read maps to the empty string, so success and each failure compare against
        // the case's error text in one EXPECT_EQ.
        EXPECT_EQ(m ? "" : m.error(), c.error);
    }
    // Case 0 is the only body with notes and a non-null linux-x86_64 entry, so it is read again to
    // check the parsed values.
    const auto m = read_manifest(cases[0].body);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->record.notes, "n");
    // This passes only where the current platform key is linux-x86_64, the sole platform listed in
    // case 0.
    ASSERT_TRUE(current_package(*m));
    EXPECT_EQ(current_package(*m)->url, "https://h/p");
    EXPECT_EQ(current_package(*m)->signature, "c2ln");
    // Case 3 lists only darwin-aarch64 and windows-x86_64, so no entry matches here; its malformed
    // darwin entry was skipped, not rejected.
    EXPECT_FALSE(current_package(*read_manifest(cases[3].body)));
}

}  // namespace
}  // namespace dedu::updater

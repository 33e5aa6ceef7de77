#include "base/text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "base/format.hpp"
#include "core/json.hpp"

namespace dedu::text {
namespace {

TEST(Utf8Error, DescribesFirstBadSequenceLikeAUtf8Decoder) {
    struct Case {
        std::string in;
        std::optional<std::string> want;
    } cases[] = {
        {"plain ascii", std::nullopt},
        {"中文 ok", std::nullopt},
        {"hello\xFF", "invalid utf-8 sequence of 1 bytes from index 5"},
        {"hello\x80zz", "invalid utf-8 sequence of 1 bytes from index 5"},
        {"hello\xE4\xB8", "incomplete utf-8 byte sequence from index 5"},
        {"ab\xE4\xB8x", "invalid utf-8 sequence of 2 bytes from index 2"},
        {"\xC0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
        {"\xE0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
        {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // surrogate
        {"\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
        {"x\xF0\x9F\x98", "incomplete utf-8 byte sequence from index 1"},
        // Past long ASCII runs, read eight bytes at a time, and across them.
        {std::string(16, 'a') + "\xFF", "invalid utf-8 sequence of 1 bytes from index 16"},
        {std::string(13, 'a') + "中" + std::string(9, 'b') + "\xE4\xB8",
         "incomplete utf-8 byte sequence from index 25"},
        {std::string(7, 'a') + "\xC3\xA9" + std::string(20, 'c'), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(utf8_error(c.in), c.want) << c.in;
}

TEST(Fill, PutsEachValueInItsHoleInTurn) {
    const std::string owned = "a.png";
    const std::string_view view = "更新包";
    struct Row {
        const char* name;
        std::string got;
        std::string want;
    } rows[] = {
        {"no holes", fill("更新配置无效: 没有结束程序的方法"), "更新配置无效: 没有结束程序的方法"},
        {"text kinds", fill("{} 及其 {} 个{}", owned, view, "名称"), "a.png 及其 更新包 个名称"},
        {"holes at both ends and side by side", fill("{}{}（{}）", "x", "y", "z"), "xy（z）"},
        {"integers", fill("{} {} {}", -5, std::numeric_limits<std::uint64_t>::max(), std::size_t{0}),
         "-5 18446744073709551615 0"},
        {"a value's own braces stay", fill("{}: {}", "{}", "z"), "{}: z"},
        {"other braces are text", fill("\\u{ {} }", 7u), "\\u{ 7 }"},
        {"empty value", fill("a{}b", ""), "ab"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.got, row.want);
    }
}

TEST(Trim, RemovesUnicodeWhiteSpaceOnly) {
    EXPECT_EQ(trim("  a b \t\n"), "a b");
    EXPECT_EQ(trim("\u3000\u00A0x\u2028\u205F"), "x");
    EXPECT_EQ(trim("\u200Bx"), "\u200Bx");  // zero-width space is not White_Space
    EXPECT_EQ(trim(" \u3000 "), "");
    EXPECT_EQ(trim(""), "");
}

TEST(Chars, CountAndTakeScalarValues) {
    EXPECT_EQ(char_count("a中b"), 3u);
    EXPECT_EQ(take_chars("a中b", 2), "a中");
    EXPECT_EQ(take_chars("ab", 5), "ab");
}

TEST(ToValidUtf8, ReplacesEachBadSequence) {
    EXPECT_EQ(to_valid_utf8("a\xFF"
                            "b\xE4\xB8"),
              "a\uFFFDb\uFFFD");
}

// The characters whose full Unicode case mapping yields ASCII letters; the
// path rules rely on ascii_upper/ascii_lower answering the same comparisons.
TEST(CaseMapping, NonAsciiLettersNeverFormDeviceOrFolderNames) {
    const char* upper_to_ascii[] = {"\u0131", "\u017F", "\u00DF", "\uFB00", "\uFB01",
                                    "\uFB02", "\uFB03", "\uFB04", "\uFB05", "\uFB06"};
    // Their full upper-case forms (I, S, SS, FF, FI, FL, FFI, FFL, ST, ST)
    // all hold F, I or S; no device name does.
    for (const char* dev : {"CON", "PRN", "AUX", "NUL", "COM1", "LPT9"}) {
        for (char bad : std::string("FIS")) EXPECT_EQ(std::string(dev).find(bad), std::string::npos);
    }
    for (const char* s : upper_to_ascii) EXPECT_EQ(ascii_upper(s), s);
    // Kelvin sign lower-cases to k under full mapping; no folder name has a k.
    EXPECT_EQ(std::string("downloads").find('k'), std::string::npos);
    EXPECT_EQ(std::string("dedu").find('k'), std::string::npos);
    EXPECT_EQ(ascii_lower("DownLoads"), "downloads");
    EXPECT_EQ(ascii_upper("lpt1"), "LPT1");
}

TEST(JsonText, EscapesOnlyQuoteBackslashAndControls) {
    Json j = Json::object();
    j["m"] = std::string("a\"b\\c/d\x7f\x01\b\t\n\f\r中");
    EXPECT_EQ(to_json_text(j), "{\"m\":\"a\\\"b\\\\c/d\x7f\\u0001\\b\\t\\n\\f\\r中\"}");
    Json k = Json::object();
    k["m"] = std::string("\x1f");
    EXPECT_EQ(to_json_text(k), "{\"m\":\"\\u001f\"}");
}

// A string written straight into a text is written as the Json value would
// be, every byte below 0x20, and invalid UTF-8, included; its size is known
// before it is written.
TEST(JsonText, AStringAppendedReadsAsTheJsonValue) {
    std::string every_control;
    for (char c = 0; c < 0x20; ++c) every_control += c;
    const std::string rows[] = {"",
                                "ok",
                                "a\"b\\c/d\x7f中",
                                every_control,
                                "bad \xff\xfe seq",
                                "cut \xe4\xb8",
                                std::string(1 << 16, 'x') + "\n"};
    for (const std::string& s : rows) {
        SCOPED_TRACE(to_json_text(Json(to_valid_utf8(s))));
        std::string out = "[";
        append_json_string(out, s);
        EXPECT_EQ(out, "[" + to_json_text(Json(to_valid_utf8(s))));
        EXPECT_EQ(json_string_size(s), out.size() - 1);
    }
}

TEST(JsonText, RecordsKeepOrderAndMapsSortByBytes) {
    Json rec = Json::object();
    rec["code"] = 0;
    rec["data"] = sorted_object({{"version", "1"}, {"app", "x"}, {"running_since", "t"}, {"Z", 1}});
    rec["message"] = "ok";
    EXPECT_EQ(to_json_text(rec),
              R"({"code":0,"data":{"Z":1,"app":"x","running_since":"t","version":"1"},"message":"ok"})");
}

}  // namespace
}  // namespace dedu::text

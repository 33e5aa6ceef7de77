/*
 * Tests read_record, which parses a JSON body into one request type or returns an error message
 * ending in a line and a column. Most tests pass bodies through error_of and compare the resulting
 * string, so a success shows up as a fixed marker instead of a message; check_cases runs tables of
 * such rows. A record can be read from an object, where members are matched by key and unknown
 * keys are skipped but still checked for syntax. It can also be read from an array holding its
 * fields in declared order. Later tests cover nested optional records, a capped item list, very
 * deep nesting, escape decoding and a large string member.
 */
#include "core/json_read.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>

#include "api/requests.hpp"
#include "base/text.hpp"

namespace dedu {
namespace {

using json_read::read_record;

// Turns the reader's result into one comparable string: the marker "<accepted>" when the body
// reads, otherwise the error text, which is taken only from a failed result.
template <class T>
std::string error_of(std::string_view body) {
    auto r = read_record<T>(body);
    if (r) return "<accepted>";
    return r.error();
}

// One table row: the reader to run, the body fed to it, and the exact expected string, which is
// either an error message with its position or the success marker.
struct ErrorCase {
    std::function<std::string(std::string_view)> read;
    std::string body;
    std::string want;
};

// Short aliases, one instantiation per request type, so table rows fit on one line; each function
// pointer converts to the std::function in ErrorCase.
const auto cf = error_of<CreateFolderRequest>;
const auto si = error_of<SaveImageRequest>;
const auto dr = error_of<DownloadRequest>;

// EXPECT_EQ lets every row run even after a mismatch, and the attached body identifies the failing
// row in the output.
void check_cases(const std::vector<ErrorCase>& cases) {
    for (const auto& c : cases) EXPECT_EQ(c.read(c.body), c.want) << "body: " << c.body;
}

// Array bodies fill fields by position. Too few elements give invalid length with the expected
// count, and an extra element is reported as trailing characters at its first character, column 6
// in ["a","b"]. Non-container bodies name the record type taken from its Record name.
TEST(JsonRead, RecordErrorsWithPositions) {
    check_cases({
        {cf, "", "EOF while parsing a value at line 1 column 0"},
        {cf, "   ", "EOF while parsing a value at line 1 column 3"},
        {cf, "{}", "missing field `path` at line 1 column 2"},
        {cf, "{ \"other\": 1 }", "missing field `path` at line 1 column 14"},
        {cf, R"({"path":1})", "invalid type: integer `1`, expected a string at line 1 column 9"},
        {cf, R"({"path":null})", "invalid type: null, expected a string at line 1 column 12"},
        {cf, R"({"path":true})", "invalid type: boolean `true`, expected a string at line 1 column 12"},
        {cf, R"({"path":false})", "invalid type: boolean `false`, expected a string at line 1 column 13"},
        {cf, R"({"path":[]})", "invalid type: sequence, expected a string at line 1 column 8"},
        {cf, R"({"path":{"a":1}})", "invalid type: map, expected a string at line 1 column 8"},
        {cf, R"({"path":"a"} x)", "trailing characters at line 1 column 14"},
        {cf, R"({"path":"a"}})", "trailing characters at line 1 column 13"},
        {cf, "[]", "invalid length 0, expected struct CreateFolderRequest with 1 element at line 1 column 2"},
        {cf, R"(["a","b"])", "trailing characters at line 1 column 6"},
        {cf, R"(["a" "b"])", "trailing characters at line 1 column 6"},
        {cf, R"(["a",])", "trailing comma at line 1 column 6"},
        {cf, R"(["a")", "EOF while parsing a list at line 1 column 4"},
        {cf, "[", "EOF while parsing a list at line 1 column 1"},
        {cf, R"([,"a"])", "expected value at line 1 column 2"},
        {cf, R"({"path":"a","path":"b"})", "duplicate field `path` at line 1 column 18"},
        {cf, R"({"path":"a","path" :"b"})", "duplicate field `path` at line 1 column 19"},
        {cf, R"({"path":"a","\u0070ath":"b"})", "duplicate field `path` at line 1 column 23"},
        {cf, "5", "invalid type: integer `5`, expected struct CreateFolderRequest at line 1 column 1"},
        {cf, "-5", "invalid type: integer `-5`, expected struct CreateFolderRequest at line 1 column 2"},
        {cf, R"("abc")", "invalid type: string \"abc\", expected struct CreateFolderRequest at line 1 column 5"},
        {cf, "null", "invalid type: null, expected struct CreateFolderRequest at line 1 column 4"},
        {cf, " true ", "invalid type: boolean `true`, expected struct CreateFolderRequest at line 1 column 5"},
        {cf, "x", "expected value at line 1 column 1"},
        // SaveImageRequest: members looked for in declared order.
        {si, "{}", "missing field `mode` at line 1 column 2"},
        {si, R"({"filename":"a"})", "missing field `mode` at line 1 column 16"},
        {si, R"({"mode":"url"})", "missing field `filename` at line 1 column 14"},
        {si, R"({"mode":null,"filename":"a"})", "invalid type: null, expected a string at line 1 column 12"},
        {si, R"({"mode":"x","url":1,"filename":"a"})",
         "invalid type: integer `1`, expected a string at line 1 column 19"},
        {si, R"({"mode":"x","folder":{},"filename":"a"})", "invalid type: map, expected a string at line 1 column 21"},
        {si, R"({"mode":"url","url":null,"url":null,"filename":"a"})", "duplicate field `url` at line 1 column 30"},
        {si, R"({"mode":"a","data_url":"x","data_url":null,"filename":"a"})",
         "duplicate field `data_url` at line 1 column 37"},
        {si, R"(["data",null,null])",
         "invalid length 3, expected struct SaveImageRequest with 5 elements at line 1 column 18"},
        {si, R"([null,null,null,null,"a"])", "invalid type: null, expected a string at line 1 column 5"},
        {si, R"(["data",null,null,null,"a",1])", "trailing characters at line 1 column 28"},
        {si, R"(["url" "b"])", "expected `,` or `]` at line 1 column 8"},
        {si, R"(["url",])", "trailing comma at line 1 column 8"},
        {si, R"(["url",)", "EOF while parsing a value at line 1 column 7"},
        {si, "[1]", "invalid type: integer `1`, expected a string at line 1 column 2"},
        // DownloadRequest and its items.
        {dr, "{}", "missing field `folder_name` at line 1 column 2"},
        {dr, R"({"folder_name":"x"})", "missing field `items` at line 1 column 19"},
        {dr, R"(["x"])", "invalid length 1, expected struct DownloadRequest with 2 elements at line 1 column 5"},
        {dr, R"({"folder_name":"x","items":{}})", "invalid type: map, expected a sequence at line 1 column 27"},
        {dr, R"({"folder_name":"x","items":"abc"})",
         "invalid type: string \"abc\", expected a sequence at line 1 column 32"},
        {dr, R"({"folder_name":"x","items":null})", "invalid type: null, expected a sequence at line 1 column 31"},
        {dr, R"({"folder_name":"x","items":[{}]})", "missing field `url` at line 1 column 30"},
        {dr, R"({"folder_name":"x","items":[{"filename":"f"}]})", "missing field `url` at line 1 column 44"},
        {dr, R"({"folder_name":"x","items":[{"url":"u"}]})", "missing field `filename` at line 1 column 39"},
        {dr, R"({"folder_name":"x","items":[{"url":"u","url":"v","filename":"f"}]})",
         "duplicate field `url` at line 1 column 44"},
        {dr, R"({"folder_name":"x","folder_name":"y","items":[]})",
         "duplicate field `folder_name` at line 1 column 32"},
        {dr, R"({"folder_name":"x","items":[{"url":5,"filename":"f"}]})",
         "invalid type: integer `5`, expected a string at line 1 column 36"},
        {dr, R"(["b",[5]])", "invalid type: integer `5`, expected struct DownloadItemReq at line 1 column 7"},
        {dr, R"(["b",["u"]])", "invalid type: string \"u\", expected struct DownloadItemReq at line 1 column 9"},
        {dr, R"(["b",[["http://a"]]])",
         "invalid length 1, expected struct DownloadItemReq with 2 elements at line 1 column 18"},
        {dr, R"(["b",[["u","f","g"]]])", "trailing characters at line 1 column 16"},
        {dr, R"({"folder_name":"x","items":[["u","f"],]})", "trailing comma at line 1 column 39"},
        {dr, R"({"folder_name":"x","items":[["u","f"] ["v","g"]]})", "expected `,` or `]` at line 1 column 39"},
        {dr, R"({"folder_name":"x","items":[)", "EOF while parsing a list at line 1 column 28"},
        {dr, R"({"folder_name":1,"items":[]})", "invalid type: integer `1`, expected a string at line 1 column 16"},
    });
}

TEST(JsonRead, ObjectSyntaxErrors) {
    // A key with no colon at end of input is still inside the object, so the error is EOF while
    // parsing an object; ending right after a colon or comma gives EOF while parsing a value. A
    // misspelled literal such as nul is reported at the first character that breaks it, the
    // closing brace at column 12, while a literal cut off by the end of input gives EOF instead.
    check_cases({
        {cf, "{", "EOF while parsing an object at line 1 column 1"},
        {cf, R"({"path":"a")", "EOF while parsing an object at line 1 column 11"},
        {cf, R"({"path":"a",)", "EOF while parsing a value at line 1 column 12"},
        {cf, R"({"path":"a",})", "trailing comma at line 1 column 13"},
        {cf, R"({"path")", "EOF while parsing an object at line 1 column 7"},
        {cf, R"({"path":)", "EOF while parsing a value at line 1 column 8"},
        {cf, R"({"path" "a"})", "expected `:` at line 1 column 9"},
        {cf, R"({"path":"a" "b"})", "expected `,` or `}` at line 1 column 13"},
        {cf, "{1:2}", "key must be a string at line 1 column 2"},
        {cf, "{,}", "key must be a string at line 1 column 2"},
        {cf, R"({"path":@})", "expected value at line 1 column 9"},
        {cf, R"({"path":nul})", "expected ident at line 1 column 12"},
        {cf, R"({"path":nu)", "EOF while parsing a value at line 1 column 10"},
        {si, R"({"mode":"x","url":nul,"filename":"a"})", "expected ident at line 1 column 22"},
        {si, R"({"mode":"x","url":)", "EOF while parsing a value at line 1 column 18"},
    });
}

TEST(JsonRead, StringErrors) {
    check_cases({
        {cf, R"({"path":"abc)", "EOF while parsing a string at line 1 column 12"},
        {cf, R"({"path":"a\)", "EOF while parsing a string at line 1 column 11"},
        {cf, R"({"path":"\x"})", "invalid escape at line 1 column 11"},
        {cf, R"({"path":"\u12G4"})", "invalid escape at line 1 column 15"},
        {cf, R"({"path":"\u12"})", "invalid escape at line 1 column 15"},
        {cf, R"({"path":"\u12)", "EOF while parsing a string at line 1 column 13"},
        {cf, R"({"path":"\ude00"})", "lone leading surrogate in hex escape at line 1 column 15"},
        {cf, R"({"path":"\ud83d"})", "unexpected end of hex escape at line 1 column 16"},
        {cf, R"({"path":"\ud83d\n"})", "unexpected end of hex escape at line 1 column 17"},
        {cf, R"({"path":"\ud83d\u0041"})", "lone leading surrogate in hex escape at line 1 column 21"},
        {cf, R"({"path":"\ud83d)", "EOF while parsing a string at line 1 column 15"},
        {cf, "{\"path\":\"a\tb\"}",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 11"},
        {cf, "{\"pa\nth\":\"a\"}",
         "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        {cf, "{\"path\":\"\xff\"}", "invalid unicode code point at line 1 column 11"},
        {cf, "{\"path\":\"a\xe4\xb8\"}", "invalid unicode code point at line 1 column 13"},
    });
}

TEST(JsonRead, NumbersAreDescribedLikeTheReferenceReader) {
    // Integers from -9223372036854775808 up to 18446744073709551615 are shown as integers, and one
    // step past either end is shown as floating point. A fraction or exponent makes a floating
    // point, and so does -0, shown as -0.0. Floats print plainly with at least one decimal place,
    // but 0.000001, 1.5e-7 and 1e16 switch to exponent form while 0.0001 and 1e15 stay plain.
    // Overflow to infinity is an error, while underflow reads as 0.0, even with a huge negative
    // exponent.
    check_cases({
        {cf, R"({"path":-5})", "invalid type: integer `-5`, expected a string at line 1 column 10"},
        {cf, R"({"path":1.5})", "invalid type: floating point `1.5`, expected a string at line 1 column 11"},
        {cf, R"({"path":1.0})", "invalid type: floating point `1.0`, expected a string at line 1 column 11"},
        {cf, R"({"path":100e-2})", "invalid type: floating point `1.0`, expected a string at line 1 column 14"},
        {cf, R"({"path":1E2})", "invalid type: floating point `100.0`, expected a string at line 1 column 11"},
        {cf, R"({"path":-0})", "invalid type: floating point `-0.0`, expected a string at line 1 column 10"},
        {cf, R"({"path":0})", "invalid type: integer `0`, expected a string at line 1 column 9"},
        {cf, R"({"path":123.456})", "invalid type: floating point `123.456`, expected a string at line 1 column 15"},
        {cf, R"({"path":1.5e-7})", "invalid type: floating point `1.5e-7`, expected a string at line 1 column 14"},
        {cf, R"({"path":0.0001})", "invalid type: floating point `0.0001`, expected a string at line 1 column 14"},
        {cf, R"({"path":0.000001})", "invalid type: floating point `1e-6`, expected a string at line 1 column 16"},
        {cf, R"({"path":1e15})",
         "invalid type: floating point `1000000000000000.0`, expected a string at line 1 column 12"},
        {cf, R"({"path":1e16})", "invalid type: floating point `1e16`, expected a string at line 1 column 12"},
        {cf, R"({"path":18446744073709551615})",
         "invalid type: integer `18446744073709551615`, expected a string at line 1 column 28"},
        {cf, R"({"path":18446744073709551616})",
         "invalid type: floating point `1.8446744073709552e19`, expected a string at line 1 column 28"},
        {cf, R"({"path":-9223372036854775808})",
         "invalid type: integer `-9223372036854775808`, expected a string at line 1 column 28"},
        {cf, R"({"path":-9223372036854775809})",
         "invalid type: floating point `-9.223372036854776e18`, expected a string at line 1 column 28"},
        {cf, R"({"path":0e999})", "invalid type: floating point `0.0`, expected a string at line 1 column 13"},
        {cf, R"({"path":1e-400})", "invalid type: floating point `0.0`, expected a string at line 1 column 14"},
        {cf, R"({"path":1e309})", "number out of range at line 1 column 13"},
        {cf, R"({"path":1e2147483648000})", "number out of range at line 1 column 20"},
        {cf, R"({"path":1e-2147483648000})",
         "invalid type: floating point `0.0`, expected a string at line 1 column 24"},
        {cf, R"({"path":-})", "invalid number at line 1 column 10"},
        {cf, R"({"path":-)", "EOF while parsing a value at line 1 column 9"},
        {cf, R"({"path":01})", "invalid number at line 1 column 10"},
        {cf, R"({"path":1.})", "invalid number at line 1 column 11"},
        {cf, R"({"path":1.)", "EOF while parsing a value at line 1 column 10"},
        {cf, R"({"path":1e)", "EOF while parsing a value at line 1 column 10"},
        {cf, R"({"path":1ex})", "invalid number at line 1 column 11"},
    });
}

// The expected column equals the body length because a top-level string is reported at its closing
// quote, the last character read.
TEST(JsonRead, FoundStringsUseDebugEscaping) {
    // Controls, quote and backslash escaped; a no-break space and a combining
    // accent are shown as code points; other text stays as it is.
    const std::string body = R"("a\"b\\c\nd\re\tf\u0000g\u0001h\u007fi\u00a0j\u0301中😀")";
    EXPECT_EQ(cf(body), "invalid type: string \"a\\\"b\\\\c\\nd\\re\\tf\\0g\\u{1}h\\u{7f}i\\u{a0}j\\u{301}中😀\", "
                        "expected struct CreateFolderRequest at line 1 column " +
                            std::to_string(body.size()));
}

TEST(JsonRead, CodePointsShownEscapedFollowUnicode14) {
    // The edges of the escaped ranges, a grapheme extender that only the
    // Other_Grapheme_Extend list names, and code points first assigned after
    // Unicode 14 (still unassigned, so escaped).
    struct Row {
        const char* name;
        char32_t cp;
        bool escaped;
    };
    const Row rows[] = {
        {"no-break space, end of the first range", 0xA0, true},
        {"inverted exclamation mark, after it", 0xA1, false},
        {"soft hyphen (format)", 0xAD, true},
        {"first combining mark", 0x300, true},
        {"last combining mark of the block", 0x36F, true},
        {"Greek letter after the block", 0x370, false},
        {"Bengali vowel sign AU length mark (other grapheme extend)", 0x9BE, true},
        {"halfwidth katakana voiced sound mark (other grapheme extend)", 0xFF9E, true},
        {"halfwidth katakana letter before it", 0xFF9D, false},
        {"zero width joiner", 0x200D, true},
        {"ideographic space", 0x3000, true},
        {"CJK ideograph", 0x4E2D, false},
        {"private use", 0xE000, true},
        {"emoji", 0x1F600, false},
        {"emoji skin tone modifier", 0x1F3FB, false},
        {"assigned in Unicode 15.0 (wireless)", 0x1F6DC, true},
        {"assigned in Unicode 15.0 (shaking face)", 0x1FAE8, true},
        {"last ideograph of CJK extension G", 0x3134A, false},
        {"first ideograph of CJK extension H (Unicode 15.0)", 0x31350, true},
        {"tag space", 0xE0020, true},
        {"variation selector 17", 0xE0100, true},
        {"last code point", 0x10FFFF, true},
    };
    // SCOPED_TRACE attaches the row name to any failure inside the loop, so a wrong row can be
    // told apart.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::string raw;
        // The raw UTF-8 text of the code point, which the message must contain when the code point
        // is not escaped.
        text::append_utf8(raw, row.cp);
        char hex[16];
        std::snprintf(hex, sizeof hex, "\\u{%x}", static_cast<unsigned>(row.cp));
        const std::string body = "\"" + raw + "\"";
        EXPECT_EQ(cf(body), "invalid type: string \"" + (row.escaped ? std::string(hex) : raw) +
                                "\", expected struct CreateFolderRequest at line 1 column " +
                                std::to_string(body.size()));
    }
}

TEST(JsonRead, UnknownMembersAreSkippedWhateverTheirValue) {
    const auto r = read_record<CreateFolderRequest>(
        R"({"z":[{"a":[1,2,{"b":null}]},{}],"path":"p","y":{"k":[true,false,-1.5e3,"s\"\\\u1234\udc00"]},)"
        R"( "n": -0.0e+5, "e": [], "o": {}})");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->path, "p");
}

TEST(JsonRead, SkippedValuesMustStillBeValid) {
    // A syntax fault inside an unknown value fails the read before any missing-field check.
    // Positions match the typed path, except that end of input inside a skipped number gives
    // invalid number, not EOF while parsing a value. For example, {"x":- fails with invalid number
    // at column 6, while {"path":- gives EOF at column 9.
    check_cases({
        {cf, R"({"x":[1,],"path":"a"})", "expected value at line 1 column 9"},
        {cf, R"({"x":{"a":1,},"path":"a"})", "key must be a string at line 1 column 13"},
        {cf, R"({"x":[1 2]})", "expected `,` or `]` at line 1 column 9"},
        {cf, R"({"x":{"a":1 "b":2}})", "expected `,` or `}` at line 1 column 13"},
        {cf, R"({"x":{"a" 1}})", "expected `:` at line 1 column 11"},
        {cf, R"({"x":[}]})", "expected value at line 1 column 7"},
        {cf, R"({"x":tru})", "expected ident at line 1 column 9"},
        {cf, R"({"x":-})", "invalid number at line 1 column 7"},
        {cf, R"({"x":-)", "invalid number at line 1 column 6"},
        {cf, R"({"x":01})", "invalid number at line 1 column 7"},
        {cf, R"({"x":1.})", "invalid number at line 1 column 8"},
        {cf, R"({"x":1.)", "invalid number at line 1 column 7"},
        {cf, R"({"x":1e})", "invalid number at line 1 column 8"},
        {cf, R"({"x":"a\qb"})", "invalid escape at line 1 column 9"},
        {cf, R"({"x":"\u12G4"})", "invalid escape at line 1 column 12"},
        {cf, "{\"x\":\"a\tb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 7"},
        {cf, R"({"x":)", "EOF while parsing a value at line 1 column 5"},
        {cf, R"({"x":[)", "EOF while parsing a list at line 1 column 6"},
        {cf, R"({"x":[1)", "EOF while parsing a list at line 1 column 7"},
        {cf, R"({"x":{)", "EOF while parsing an object at line 1 column 6"},
        {cf, R"({"x":{"a")", "EOF while parsing an object at line 1 column 9"},
        {cf, R"({"x":"ab)", "EOF while parsing a string at line 1 column 8"},
        {cf, R"({"x":@})", "expected value at line 1 column 6"},
        {cf, R"({"x" 1})", "expected `:` at line 1 column 6"},
        {dr, R"({"folder_name":"x","items":[{"url":"u","filename":"f","k":[{"a":}]}]})",
         "expected value at line 1 column 65"},
    });
}

// Each shape nests 100000 levels inside an unknown member placed before path, deep enough that one
// call frame per level would make a large stack demand; all three bodies must still read and yield
// path.
TEST(JsonRead, VeryDeepSkippedValuesDoNotRecurse) {
    constexpr int depth = 100000;
    const std::string arrays = std::string(depth, '[') + std::string(depth, ']');
    std::string objects;
    for (int i = 0; i < depth; ++i) objects += R"({"a":)";
    objects += "1";
    objects += std::string(depth, '}');
    std::string mixed;
    // Even i opens an array holding an empty object and a comma. Odd i opens an object whose k
    // member is an array holding 0 and a comma. Every level is therefore waiting for one more
    // value, and null fills the innermost.
    for (int i = 0; i < depth; ++i) mixed += i % 2 ? R"({"k":[0,)" : "[{},";
    mixed += "null";
    // Closes the levels in reverse order: odd levels need ] and then }, and even levels need only
    // ].
    for (int i = depth - 1; i >= 0; --i) mixed += i % 2 ? "]}" : "]";

    for (const auto& deep : {arrays, objects, mixed}) {
        const auto r = read_record<CreateFolderRequest>(R"({"deep":)" + deep + R"(,"path":"p"})");
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->path, "p");
    }
    const std::string open = R"({"deep":)" + std::string(depth, '[');
    // With every array still open, the fault is reported as EOF at the last column, which is the
    // body length.
    EXPECT_EQ(cf(open), "EOF while parsing a list at line 1 column " + std::to_string(open.size()));
    // One array is still open when the } arrives, so the fault is reported at that final
    // character.
    const std::string unbalanced = R"({"deep":)" + std::string(depth, '[') + std::string(depth - 1, ']') + "}";
    EXPECT_EQ(cf(unbalanced), "expected `,` or `]` at line 1 column " + std::to_string(unbalanced.size()));
}

TEST(JsonRead, LinesAndColumnsAfterLineFeeds) {
    check_cases({
        {cf, "{\n  \"path\": 1\n}", "invalid type: integer `1`, expected a string at line 2 column 11"},
        {cf, "{\n\"path\":\"a\",\n\"path\":\"b\"\n}", "duplicate field `path` at line 3 column 6"},
        {cf, "{\r\n}", "missing field `path` at line 2 column 1"},
        {cf, "{\"path\":\r\n1}", "invalid type: integer `1`, expected a string at line 2 column 1"},
        {cf, "{\"path\":\"a\"}\n x", "trailing characters at line 2 column 2"},
        {cf, "{\"path\":\"a\"}\n\n", "<accepted>"},
        {cf, "\n\n\n", "EOF while parsing a value at line 4 column 0"},
        {si, "{\n\"mode\": \"url\"\n}", "missing field `filename` at line 3 column 1"},
        {dr, "[\"b\",\n [\n  [\"u\"]\n ]\n]",
         "invalid length 1, expected struct DownloadItemReq with 2 elements at line 3 column 7"},
    });
}

TEST(JsonRead, ReadsEachRecord) {
    {
        // Keys may be escaped and surrounded by whitespace, and decoded string values are kept
        // exactly, with the backslash escape reduced to one backslash.
        const auto r = read_record<CreateFolderRequest>(" \t\r\n{ \"\\u0070ath\" : \"a/b\\\\c\" , \"x\":1 }\n ");
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->path, "a/b\\c");
        const auto a = read_record<CreateFolderRequest>(R"([ "shop" ])");
        ASSERT_TRUE(a) << a.error();
        EXPECT_EQ(a->path, "shop");
    }
    {
        // null leaves an optional member empty, the same as an absent key. Leading and trailing
        // spaces in filename are kept, not trimmed.
        const auto r = read_record<SaveImageRequest>(
            R"({"filename":" a.png ","folder":null,"mode":"data","data_url":"data:image/png;base64,AAAA"})");
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->mode, "data");
        EXPECT_EQ(r->url, std::nullopt);
        EXPECT_EQ(r->data_url, "data:image/png;base64,AAAA");
        EXPECT_EQ(r->folder, std::nullopt);
        EXPECT_EQ(r->filename, " a.png ");
        // An empty string stays a present value, distinct from std::nullopt.
        const auto full =
            read_record<SaveImageRequest>(R"({"mode":"url","url":"","data_url":"d","folder":"","filename":"f"})");
        ASSERT_TRUE(full) << full.error();
        EXPECT_EQ(full->url, "");
        EXPECT_EQ(full->folder, "");
        // In array form SaveImageRequest takes mode, url, data_url, folder and filename in that
        // order, and null stands for an empty optional.
        const auto a = read_record<SaveImageRequest>(R"(["url","http://x/a.png",null,"a/b","a.png"])");
        ASSERT_TRUE(a) << a.error();
        EXPECT_EQ(a->url, "http://x/a.png");
        EXPECT_EQ(a->data_url, std::nullopt);
        EXPECT_EQ(a->folder, "a/b");
        EXPECT_EQ(a->filename, "a.png");
    }
    {
        // Items may mix object and array form, unknown keys are skipped at both levels, and with
        // two items under the cap, count and kept agree.
        const auto r = read_record<DownloadRequest>(
            R"({"items":[{"filename":"a.png","url":"http://a","extra":{"x":[1]}},["https://b","b.png"]],)"
            R"("folder_name":"  批次 ","note":null})");
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->folder_name, "  批次 ");
        ASSERT_EQ(r->items.count, 2u);
        ASSERT_EQ(r->items.kept.size(), 2u);
        EXPECT_EQ(r->items.kept[0].url, "http://a");
        EXPECT_EQ(r->items.kept[0].filename, "a.png");
        EXPECT_EQ(r->items.kept[1].url, "https://b");
        EXPECT_EQ(r->items.kept[1].filename, "b.png");
        const auto a = read_record<DownloadRequest>(R"(["b",[["u1","f1"],["u2","f2"]]])");
        ASSERT_TRUE(a) << a.error();
        ASSERT_EQ(a->items.kept.size(), 2u);
        EXPECT_EQ(a->items.kept[1].url, "u2");
        // An empty list reads with count 0 and nothing kept, and an empty folder_name is accepted.
        const auto empty = read_record<DownloadRequest>(R"({"folder_name":"","items":[]})");
        ASSERT_TRUE(empty) << empty.error();
        EXPECT_EQ(empty->items.count, 0u);
        EXPECT_TRUE(empty->items.kept.empty());
    }
}

// A capped sequence keeps its first items only, counts them all, and reads
// every one: a fault after the cap is found where it is.
TEST(ReadRecord, ACappedSequenceKeepsItsFirstItemsAndCountsAll) {
    // 250 item objects with urls u0 to u249, well past the cap.
    std::string list;
    for (int i = 0; i < 250; ++i)
        list += (i ? "," : "") + std::string(R"({"url":"u)") + std::to_string(i) + R"(","filename":"f"})";
    const auto r = read_record<DownloadRequest>(R"({"folder_name":"a","items":[)" + list + "]}");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->items.count, 250u);
    ASSERT_EQ(r->items.kept.size(), MAX_DOWNLOAD_ITEMS);
    // The hundredth item, u99, must be the last one kept, so kept holds items in input order
    // starting from the first.
    EXPECT_EQ(r->items.kept.back().url, "u99");
    const std::string broken = R"({"folder_name":"a","items":[)" + list + R"(,{"url":"x"}]})";
    const auto e = read_record<DownloadRequest>(broken);
    ASSERT_FALSE(e);
    // The item without filename is the 251st, beyond the cap, yet it still fails the read. Its
    // closing brace is followed only by ]}, so the column is the body length minus 2.
    EXPECT_EQ(e.error(), "missing field `filename` at line 1 column " + std::to_string(broken.size() - 2));
}

// Test-only types: a record with one required string, and a record holding it as an optional
// member.
struct Inner {
    std::string a;
};
struct Outer {
    std::optional<Inner> inner;
};

}  // namespace

// The qualified specializations are declared in dedu rather than inside the anonymous namespace,
// because an explicit specialization must appear in a namespace enclosing json_read. name is the
// label used in messages such as expected struct Inner, and fields binds each JSON key to a
// member; their order is the array-form order.
template <>
struct json_read::Record<Inner> {
    static constexpr std::string_view name = "Inner";
    static constexpr auto fields = std::make_tuple(field("a", &Inner::a));
};
template <>
struct json_read::Record<Outer> {
    static constexpr std::string_view name = "Outer";
    static constexpr auto fields = std::make_tuple(field("inner", &Outer::inner));
};

namespace {

// Absent and null both leave inner empty, and an object or a nested array fills it. A wrong type
// or a broken literal fails the read, and a missing field inside a present inner object is
// reported at that object's closing brace.
TEST(JsonRead, OptionalRecordMember) {
    struct Case {
        const char* name;
        std::string body;
        std::optional<std::string> a;  // inner.a when the record is read and inner is present
        std::string error;             // empty: read
    };
    const std::vector<Case> cases = {
        {"absent", "{}", std::nullopt, ""},
        {"null", R"({"inner": null})", std::nullopt, ""},
        {"object", R"({"inner":{"a":"x"}})", "x", ""},
        {"array form", R"([["y"]])", "y", ""},
        {"wrong type", R"({"inner":1})", std::nullopt,
         "invalid type: integer `1`, expected struct Inner at line 1 column 10"},
        {"broken null", R"({"inner":nul})", std::nullopt, "expected ident at line 1 column 13"},
        {"inner error", R"({"inner":{}})", std::nullopt, "missing field `a` at line 1 column 11"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = read_record<Outer>(c.body);
        // A non-empty error means the read must fail with exactly that text; otherwise the test
        // compares whether inner is present and, if so, its value of a.
        if (!c.error.empty()) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), c.error);
            continue;
        }
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->inner.has_value(), c.a.has_value());
        if (r->inner && c.a) {
            EXPECT_EQ(r->inner->a, *c.a);
        }
    }
}

TEST(JsonRead, DecodesEscapes) {
    const auto r = read_record<CreateFolderRequest>(R"({"path":"\"\\\/\b\f\n\r\t\u00e9\u4E2D\ud83d\ude00\u0000x"})");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->path, std::string("\"\\/\b\f\n\r\t\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80") + '\0' + "x");
}

TEST(JsonRead, LargeStringMemberIsCopiedOnce) {
    // 96 << 20 is 100663296 bytes; the data_url value is 100 bytes shorter than that.
    const std::size_t size = 96u << 20;
    std::string body = R"({"mode":"data","filename":"a.png","data_url":")";
    // The first byte of the value, just after its opening quote.
    const std::size_t start = body.size();
    body.append(size - 100, 'A');
    body += R"("})";
    const auto r = read_record<SaveImageRequest>(body);
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(r->data_url.has_value());
    EXPECT_EQ(r->data_url->size(), size - 100);
    EXPECT_EQ(r->data_url->capacity(), size - 100);  // assigned once, no growth slack
    // The stored bytes must equal the slice of the body between the quotes, starting where the
    // prefix ends.
    EXPECT_EQ(std::string_view(*r->data_url), std::string_view(body).substr(start, size - 100));
}

}  // namespace
}  // namespace dedu

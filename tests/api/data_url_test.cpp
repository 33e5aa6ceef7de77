/*
 * These tests check decode_data_url, the streaming DataUrlDecoder and base64::decode against
 * expected bytes or exact refusal messages. step_cases is one shared table of inputs. The first
 * test runs it through decode_data_url in one call. The second test checks that DataUrlDecoder
 * gives the same outcome however the input is cut. encode is an encoder kept apart from the
 * decoder, and the round-trip test uses it to build every padding and alphabet form of random
 * bytes. outcome turns a result into one string, so runs in one call and in pieces can be compared
 * directly.
 */
#include "api/handlers/data_url.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "core/base64.hpp"

namespace dedu {
namespace {

// These strings must equal the decoder's refusal messages exactly, because the tests compare whole
// ApiError values and message strings.
const std::string kPrefix = "data_url 必须以 data: 开头";
const std::string kComma = "data_url 缺少逗号分隔";
const std::string kEmpty = "data_url payload 为空";
const std::string kNotBase64 = "v1.0 仅支持 base64 dataURL（data:image/...;base64,...）";
const std::string kDecode = "data_url base64 解码失败";

// Bit-by-bit encoder, written apart from the decoder's tables.
std::string encode(const std::string& bytes, bool url_safe, bool pad) {
    const char* std_alpha = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const char* url_alpha = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    const char* alpha = url_safe ? url_alpha : std_alpha;
    std::string out;
    // acc collects input bits and bits counts those not yet emitted. Higher bits of acc may shift
    // out of the 32-bit value, which does no harm because at most the low 14 bits are ever read.
    std::uint32_t acc = 0;
    int bits = 0;
    for (unsigned char b : bytes) {
        acc = (acc << 8) | b;
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out += alpha[(acc >> bits) & 0x3F];
        }
    }
    // Leftover bits are shifted up so the final character has zero low bits. For example, byte
    // 0xFF gives '/' from its top six bits, then (0xFF << 4) & 0x3F = 48, which is 'w'.
    if (bits > 0) out += alpha[(acc << (6 - bits)) & 0x3F];
    // Padding fills the output to a multiple of four characters, so "/w" becomes "/w==".
    if (pad)
        while (out.size() % 4 != 0) out += '=';
    return out;
}

// The output depends only on the rng state, so a fixed seed gives the same bytes on every run.
std::string random_bytes(std::mt19937& rng, std::size_t n) {
    std::uniform_int_distribution<int> byte(0, 255);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(byte(rng));
    return s;
}

// When bytes is set, the input must decode to it and message is left empty. Otherwise the input
// must be refused with message as a bad request.
struct Case {
    const char* name;
    std::string in;
    std::optional<std::string> bytes;  // expected bytes, or
    std::string message;               // the expected refusal
};

const std::vector<Case>& step_cases() {
    const std::string zero3(3, '\0'), zero1(1, '\0');
    const std::string p = "data:image/png;base64,";
    // The table is static, so it is built once on the first call. The order of refusals is pinned:
    // "data:," fails as empty and not as lacking the marker. Blanks around the payload, including
    // U+3000, are trimmed, but blanks inside are refused. The "+/" and "-_" alphabets may be
    // mixed. For example, "+/+/" is 62,63,62,63, whose bits 111110 111111 111110 111111 regroup
    // into 0xFB 0xFF 0xBF.
    static const std::vector<Case> cases = {
        {"three zero bytes", "data:image/png;base64,AAAA", zero3, ""},
        {"empty media type", "data:;base64,AA", zero1, ""},
        {"no base64 marker", "data:,abc", std::nullopt, kNotBase64},
        {"marker anywhere in header", "data:x;base64x,AAAA", zero3, ""},
        {"marker is case-sensitive", "data:image/png;BASE64,AAAA", std::nullopt, kNotBase64},
        {"prefix is case-sensitive", "Data:image/png;base64,AAAA", std::nullopt, kPrefix},
        {"prefix is not trimmed", " data:image/png;base64,AAAA", std::nullopt, kPrefix},
        {"no prefix at all", "", std::nullopt, kPrefix},
        {"prefix only", "data:", std::nullopt, kComma},
        {"no comma", "data:image/png;base64AAAA", std::nullopt, kComma},
        {"nothing after comma", p, std::nullopt, kEmpty},
        {"empty payload before marker check", "data:,", std::nullopt, kEmpty},
        {"blank payload passes the empty test", p + "   ", std::string(), ""},
        {"comma inside payload", p + "AA,AA", std::nullopt, kDecode},
        {"complete padding", p + "AA==", zero1, ""},
        {"partial padding", p + "AA=", zero1, ""},
        {"no padding", p + "AA", zero1, ""},
        {"two bytes unpadded", p + "AAA", std::string(2, '\0'), ""},
        {"too much padding", p + "AA===", std::nullopt, kDecode},
        {"padding after a full group", p + "AAAA=", std::nullopt, kDecode},
        {"padding only", p + "==", std::nullopt, kDecode},
        {"padding inside", p + "A=A=", std::nullopt, kDecode},
        {"single character", p + "A", std::nullopt, kDecode},
        {"single character after a group", p + "AAAAA", std::nullopt, kDecode},
        {"non-zero unused bits", p + "AB==", std::nullopt, kDecode},
        {"non-zero unused bits, two bytes", p + "AAB=", std::nullopt, kDecode},
        {"standard alphabet", p + "+/+/", "\xfb\xff\xbf", ""},
        {"url-safe alphabet", p + "-_-_", "\xfb\xff\xbf", ""},
        {"url-safe minus only", p + "-AAA", std::string("\xf8\0\0", 3), ""},
        {"mixed alphabets", p + "A+_A", "\x03\xef\xc0", ""},
        {"url-safe with a bad character", p + "-_-_*", std::nullopt, kDecode},
        {"line break inside", p + "AAAA\nAAAA", std::nullopt, kDecode},
        {"blank inside", p + "AAAA AAAA", std::nullopt, kDecode},
        {"percent-escape inside", p + "AA%3D%3D", std::nullopt, kDecode},
        {"ideographic space inside", p + "AA\u3000AA", std::nullopt, kDecode},
        {"blanks and line breaks around", p + " \r\n\tAAAA \n", zero3, ""},
        {"ideographic space around", p + "\u3000AAAA\u3000", zero3, ""},
        {"url-safe with blanks around", p + "\n-_-_ ", "\xfb\xff\xbf", ""},
        {"zero-width space is not white space", p + "\u200BAAAA", std::nullopt, kDecode},
    };
    return cases;
}

// Decodes `in` given as pieces of whole UTF-8 sequences cut at `cuts`.
ApiResult<std::string> decode_in_pieces(const std::string& in, const std::vector<std::size_t>& cuts) {
    std::string bytes;
    // The decoder hands its output to this sink in pieces, which are joined in order.
    DataUrlDecoder decoder([&bytes](std::string_view piece) { bytes.append(piece); });
    std::size_t from = 0;
    // cuts must be ascending and no larger than in.size(). A cut at 0 feeds an empty first piece.
    for (std::size_t cut : cuts) {
        decoder.feed(std::string_view(in).substr(from, cut - from));
        from = cut;
    }
    decoder.feed(std::string_view(in).substr(from));
    // On refusal, any bytes already collected are dropped and only the error is returned.
    if (auto done = decoder.finish(); !done) return unexpected(std::move(done).error());
    return bytes;
}

// The bytes or the refusal, comparable.
std::string outcome(const ApiResult<std::string>& r) { return r ? "bytes " + *r : "refused " + r.error().message; }

// For refused cases, the whole error is compared, not only its message.
TEST(DecodeDataUrl, FollowsTheStepsAndTheirMessages) {
    for (const auto& c : step_cases()) {
        SCOPED_TRACE(c.name);
        const auto got = decode_data_url(c.in);
        if (c.bytes) {
            ASSERT_TRUE(got.has_value()) << got.error().message;
            EXPECT_EQ(*got, *c.bytes);
        } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error(), ApiError::bad_request(c.message));
        }
    }
}

TEST(DataUrlDecoder, GivesTheSameAnswersInPiecesCutAnywhere) {
    for (const auto& c : step_cases()) {
        SCOPED_TRACE(c.name);
        const std::string whole = outcome(decode_data_url(c.in));
        std::vector<std::size_t> every;
        // Stepping by the UTF-8 sequence length keeps multi-byte characters such as U+3000 in one
        // piece. Each boundary is tried as a single cut, then all boundaries are used at once. For
        // the empty input the loop does not run, and only the empty cut list is tried.
        for (std::size_t i = 0; i < c.in.size(); i += text::decode_utf8(c.in, i).len) {
            if (i > 0) every.push_back(i);
            EXPECT_EQ(outcome(decode_in_pieces(c.in, {i})), whole) << "cut at " << i;
        }
        EXPECT_EQ(outcome(decode_in_pieces(c.in, every)), whole) << "one character at a time";
    }
}

TEST(DecodeDataUrl, RoundTripsRandomBytesInEveryPaddingForm) {
    std::mt19937 rng(20240611);
    std::vector<std::size_t> lengths;
    // Lengths 0 to 200 cover every remainder modulo 3 many times over.
    for (std::size_t n = 0; n <= 200; ++n) lengths.push_back(n);
    for (std::size_t n : {1021u, 1022u, 1023u, 4096u, 65535u, 65536u, 65537u, 600001u}) lengths.push_back(n);
    for (std::size_t n : lengths) {
        SCOPED_TRACE("length " + std::to_string(n));
        const std::string bytes = random_bytes(rng, n);
        const std::string padded = encode(bytes, false, true);
        const std::string bare = encode(bytes, false, false);
        std::vector<std::string> forms = {padded, bare, encode(bytes, true, true), encode(bytes, true, false)};
        // A difference of two occurs when n % 3 == 1. For n = 1, padded is four characters ending
        // "==" and bare is two, so bare + "=" gives the one-'=' form.
        if (padded.size() - bare.size() == 2) forms.push_back(bare + "=");  // partial padding
        for (const auto& form : forms) {
            const auto got = decode_data_url("data:application/octet-stream;base64," + form);
            // With no bytes, every form is empty, so each one leaves nothing after the comma.
            if (n == 0) {
                // Nothing after the comma.
                ASSERT_FALSE(got.has_value());
                EXPECT_EQ(got.error().message, kEmpty);
                continue;
            }
            ASSERT_TRUE(got.has_value()) << form.substr(0, 40) << ": " << got.error().message;
            EXPECT_EQ(*got, bytes);
            // In pieces of an odd size, across the decoder's output pieces too.
            const std::string url = "data:application/octet-stream;base64," + form;
            std::vector<std::size_t> cuts;
            // Cuts every 997 bytes place piece borders at many different offsets within base64
            // groups.
            for (std::size_t at = 997; at < url.size(); at += 997) cuts.push_back(at);
            EXPECT_TRUE(outcome(decode_in_pieces(url, cuts)) == outcome(got));
        }
    }
}

TEST(Base64Decode, RefusesWhatIsNotStrictBase64) {
    using K = base64::DecodeErrorKind;
    // kind and offset are ignored for cases that decode; {} is only a filler.
    struct Case {
        std::string in;
        std::optional<std::string> bytes;
        K kind;
        std::size_t offset;
    };
    // The offsets expected here point into the input. For "Zm9vYmE==" the offset is 8, the second
    // '='. For "Zm9vY" it is 4, the start of the one-character group. For "Zm9vYh==" it is 5, the
    // 'h' that carries non-zero unused bits.
    const Case cases[] = {
        {"", std::string(), {}, 0},
        {"Zm9vYmFy", "foobar", {}, 0},
        {"Zm9vYg==", "foob", {}, 0},
        {"Zm9vYg=", "foob", {}, 0},
        {"Zm9vYg", "foob", {}, 0},
        {"Zm9vYmE=", "fooba", {}, 0},
        {"Zm9vYmE", "fooba", {}, 0},
        {"//79", "\xff\xfe\xfd", {}, 0},
        {"Zm9vYmE==", std::nullopt, K::InvalidPadding, 8},
        {"Zm9vYg===", std::nullopt, K::InvalidPadding, 8},
        {"Zm9v=", std::nullopt, K::InvalidPadding, 4},
        {"=", std::nullopt, K::InvalidPadding, 0},
        {"====", std::nullopt, K::InvalidPadding, 0},
        {"Z", std::nullopt, K::InvalidLength, 0},
        {"Zm9vY", std::nullopt, K::InvalidLength, 4},
        {"Zm9vY===", std::nullopt, K::InvalidLength, 4},
        {"Zm=vYg==", std::nullopt, K::InvalidCharacter, 2},
        {"Zm9vYm=E", std::nullopt, K::InvalidCharacter, 6},
        {"Zm9v-mE=", std::nullopt, K::InvalidCharacter, 4},
        {"Zm9vY_", std::nullopt, K::InvalidCharacter, 5},
        {"Zm9v\x80mE=", std::nullopt, K::InvalidCharacter, 4},
        {std::string("Zm\0v", 4), std::nullopt, K::InvalidCharacter, 2},
        {"Zm9vYh==", std::nullopt, K::NonZeroTrailingBits, 5},
        {"Zm9vYh", std::nullopt, K::NonZeroTrailingBits, 5},
        {"Zm9vYmF=", std::nullopt, K::NonZeroTrailingBits, 6},
        {"Zm9vYmF", std::nullopt, K::NonZeroTrailingBits, 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        const auto got = base64::decode(c.in);
        if (c.bytes) {
            ASSERT_TRUE(got.has_value());
            EXPECT_EQ(*got, *c.bytes);
        } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error(), (base64::DecodeError{c.kind, c.offset}));
        }
    }
}

TEST(Base64Decode, EveryByteValueDecodesInEveryPosition) {
    std::string bytes;
    // This builds 768 bytes in three blocks of 256. Within each block, i * 7 takes every value
    // modulo 256 once, because 7 is odd. i / 256 shifts each block by 0, 1 or 2.
    for (int i = 0; i < 3 * 256; ++i) bytes += static_cast<char>((i * 7 + i / 256) & 0xFF);
    const std::string enc = encode(bytes, false, true);
    const auto got = base64::decode(enc);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, bytes);
    // decoded_size_bound of the encoded length must be at least the real decoded size.
    EXPECT_LE(got->size(), base64::decoded_size_bound(enc.size()));
}

}  // namespace
}  // namespace dedu

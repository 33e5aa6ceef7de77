// decode_data_url, and the streaming DataUrlDecoder fed the URL in pieces,
// against a plain reference decoder written from the rules: the same bytes
// or the same refusal text for every input. Inputs are texts of a JSON body,
// so only valid UTF-8 is taken.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "api/handlers/data_url.hpp"

namespace {

// Aborting makes libFuzzer keep the input as a crash.
[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "data_url_fuzz: %s\n", what.c_str());
    std::abort();
}

// One scalar value of valid UTF-8 at s[i]; its length in n.
char32_t scalar_at(std::string_view s, std::size_t i, std::size_t& n) {
    // Trusts the lead byte for the length and reads continuation bits without checking them; e.g.
    // E2 82 AC: n = 3, cp = 0x2, then 0x82, then 0x20AC.
    const auto b = static_cast<unsigned char>(s[i]);
    n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    // The lead byte keeps its low bits under mask 0x1F for n = 2, 0x0F for 3 and 0x07 for 4.
    char32_t cp = n == 1 ? b : b & (0x3F >> (n - 1));
    for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return cp;
}

bool valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        // Lead bytes C0, C1 and F5 and up are refused here, which also rules out overlong two-byte
        // forms.
        const std::size_t n = b < 0x80                   ? 1
                              : (b >= 0xC2 && b < 0xE0)  ? 2
                              : (b >= 0xE0 && b < 0xF0)  ? 3
                              : (b >= 0xF0 && b <= 0xF4) ? 4
                                                         : 0;
        if (n == 0 || i + n > s.size()) return false;
        for (std::size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        std::size_t len;
        const char32_t cp = scalar_at(s, i, len);
        // Refuses overlong three- and four-byte forms, code points past 0x10FFFF, and surrogates.
        if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += n;
    }
    return true;
}

// The code points of Unicode's White_Space property.
bool white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Removes whole white-space characters from both ends, decoding each as UTF-8, so the input must
// already be valid.
std::string_view trim(std::string_view s) {
    for (;;) {
        if (s.empty()) return s;
        std::size_t n;
        if (!white_space(scalar_at(s, 0, n))) break;
        s.remove_prefix(n);
    }
    for (;;) {
        if (s.empty()) return s;
        std::size_t start = s.size() - 1;  // back to the lead byte of the last character
        while ((static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        std::size_t n;
        if (!white_space(scalar_at(s, start, n))) break;
        s.remove_suffix(s.size() - start);
    }
    return s;
}

int sextet(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    // '=' and the URL-safe '-' and '_' give -1.
    return -1;
}

using Outcome = std::variant<std::string, const char*>;  // bytes, or the refusal text

// The checks run in a fixed order and the first that fails gives the refusal text: prefix, comma,
// empty payload, base64 marker, then decoding.
Outcome reference(std::string_view url) {
    if (url.substr(0, 5) != "data:") return "data_url 必须以 data: 开头";
    const std::string_view rest = url.substr(5);
    const std::size_t comma = rest.find(',');
    if (comma == std::string_view::npos) return "data_url 缺少逗号分隔";
    const std::string_view header = rest.substr(0, comma);
    const std::string_view raw = rest.substr(comma + 1);
    // Tested before trimming, so a payload of only white space passes here and decodes to zero
    // bytes.
    if (raw.empty()) return "data_url payload 为空";
    // The marker may sit anywhere in the header.
    if (header.find(";base64") == std::string_view::npos)
        return "v1.0 仅支持 base64 dataURL（data:image/...;base64,...）";
    std::string payload(trim(raw));
    bool standard = true;
    // The URL-safe mapping applies only when some character is outside the standard alphabet and
    // '=', so "a+b-" becomes "a+b+".
    for (char c : payload) standard = standard && (c == '=' || sextet(c) >= 0);
    if (!standard) {
        for (char& c : payload) {
            if (c == '-') c = '+';
            if (c == '_') c = '/';
        }
    }
    const char* bad = "data_url base64 解码失败";
    std::size_t pad = 0;
    while (pad < payload.size() && payload[payload.size() - 1 - pad] == '=') ++pad;
    const std::string_view chars = std::string_view(payload).substr(0, payload.size() - pad);
    const std::size_t tail = chars.size() % 4;
    // One leftover character carries only 6 bits, too few for a byte.
    if (tail == 1) return bad;
    const std::size_t needed = tail == 0 ? 0 : 4 - tail;  // what complete padding takes
    // Padding may be short or missing but never more than needed: "QQ" and "QQ==" pass, "QQ==="
    // fails.
    if (pad > needed) return bad;
    std::string out;
    unsigned bits = 0, count = 0;
    for (char c : chars) {
        const int v = sextet(c);
        if (v < 0) return bad;
        // bits keeps shifting and may wrap, which does not matter because only its low count bits
        // are read.
        bits = (bits << 6) | static_cast<unsigned>(v);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out += static_cast<char>((bits >> count) & 0xFF);
        }
    }
    // e.g. "QQ": bits 1040, one byte 0x41, the four bits left are 0, accepted; "QR": bits 1041,
    // the same byte, leftover 1, refused.
    if ((bits & ((1u << count) - 1)) != 0) return bad;  // unused low bits of the last character
    return out;
}

// The URL in pieces of whole UTF-8 sequences, their sizes drawn from `seed`.
std::vector<std::string_view> pieces(std::string_view url, unsigned seed) {
    std::vector<std::string_view> out;
    unsigned state = seed * 2654435761u + 1;
    // Piece lengths run from 1 to seed % 40 + 1; a seed of 0 feeds one character at a time.
    const unsigned longest = seed % 40 + 1;
    for (std::size_t at = 0; at < url.size();) {
        state = state * 1103515245u + 12345u;
        std::size_t len = std::min<std::size_t>(1 + (state >> 16) % longest, url.size() - at);
        while (at + len < url.size() && (static_cast<unsigned char>(url[at + len]) & 0xC0) == 0x80) ++len;
        out.push_back(url.substr(at, len));
        at += len;
    }
    return out;
}

// A refusal must be BadRequest with exactly the reference text; a success must give exactly the
// reference bytes.
void compare(const Outcome& want, const dedu::ApiResult<std::string>& got, const char* how) {
    if (const auto* text = std::get_if<const char*>(&want)) {
        if (got)
            fail(std::string(how) + " decoded " + std::to_string(got->size()) +
                 " bytes, the reference refuses: " + *text);
        if (got.error().kind != dedu::ApiErrorKind::BadRequest || got.error().message != *text)
            fail(std::string(how) + " refused with \"" + got.error().message + "\", the reference with \"" + *text +
                 "\"");
    } else {
        if (!got) fail(std::string(how) + " refused with \"" + got.error().message + "\", the reference decodes it");
        if (*got != std::get<std::string>(want)) fail(std::string(how) + ": decoded bytes differ from the reference");
    }
}

}  // namespace

// The first byte draws the pieces in which the streaming decoder gets the
// URL; the rest is the URL.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // An empty input has no seed byte.
    if (size == 0) return 0;
    const std::string_view url(reinterpret_cast<const char*>(data) + 1, size - 1);
    // Returning -1 tells libFuzzer not to add this input to the corpus.
    if (!valid_utf8(url)) return -1;
    const Outcome want = reference(url);
    compare(want, dedu::decode_data_url(url), "whole");

    std::string streamed;
    dedu::DataUrlDecoder decoder([&](std::string_view bytes) {
        // Each output piece must be at most OUTPUT_PIECE bytes; the pieces are joined for the
        // comparison.
        if (bytes.size() > dedu::DataUrlDecoder::OUTPUT_PIECE) fail("an output piece over OUTPUT_PIECE");
        streamed.append(bytes);
    });
    for (std::string_view piece : pieces(url, data[0])) decoder.feed(piece);
    const auto done = decoder.finish();
    // decoded() must match the total handed to the callback.
    if (done && decoder.decoded() != streamed.size()) fail("decoded() differs from the bytes handed on");
    // The streamed result is put into the same ApiResult form so one comparison covers both paths.
    compare(want,
            done ? dedu::ApiResult<std::string>(std::move(streamed))
                 : dedu::ApiResult<std::string>(dedu::unexpected(done.error())),
            "in pieces");
    return 0;
}

// The strict record reader against a plain reference reader.
//
// The first byte picks the record, the rest is the body. A body that the
// reader accepts must be accepted by the reference and give the same values
// (compared as the JSON both write back); a refused one must be refused by
// the reference too, and its error must end in a well-formed
// " at line L column C" that points into the body.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/requests.hpp"
#include "core/json.hpp"

using dedu::Json;

namespace {

// Prints the reason and aborts, so the fuzzer keeps this input as a crash.
[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "records_fuzz: %s\n", what.c_str());
    std::abort();
}

// ---------------------------------------------------------------- reference

// A JSON value as the reference reads it: strings keep their raw text (the
// bytes between the quotes), decoded only where a record keeps them.
struct Value {
    enum Kind { Null, Bool, Number, String, Array, Object } kind = Null;
    std::string raw;
    std::vector<Value> items;       // of an array, or the member values of an object
    std::vector<std::string> keys;  // of an object, raw
};

// A recursive-descent reader over in_ with the cursor pos_. Each private reader advances pos_ over
// what it takes and returns false at the first byte it cannot take, leaving pos_ there. document()
// is the entry point for a body; decode and valid_utf8 are static and used on their own by
// project.
class RefParser {
public:
    explicit RefParser(std::string_view in) : in_(in) {}

    // The whole body as one value with white space around it.
    std::optional<Value> document() {
        Value v;
        skip_ws();
        if (!value(v)) return std::nullopt;
        skip_ws();
        // Bytes left after the value refuse the whole body. For example, "01" stops after the 0
        // and "{} x" stops before the x.
        if (pos_ != in_.size()) return std::nullopt;
        return v;
    }

    // Decodes the raw text of a string; nothing when an escape is bad, a
    // surrogate is unpaired or the bytes are not UTF-8.
    static std::optional<std::string> decode(std::string_view raw) {
        std::string out;
        for (std::size_t i = 0; i < raw.size();) {
            if (raw[i] != '\\') {
                out += raw[i++];
                continue;
            }
            const char e = raw[i + 1];
            i += 2;
            switch (e) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    unsigned hi = hex4(raw.substr(i, 4));
                    i += 4;
                    char32_t cp = hi;
                    // A low surrogate with no high one before it is refused.
                    if (hi >= 0xDC00 && hi <= 0xDFFF) return std::nullopt;
                    if (hi >= 0xD800 && hi <= 0xDBFF) {
                        if (raw.substr(i, 2) != "\\u") return std::nullopt;
                        const unsigned lo = hex4(raw.substr(i + 2, 4));
                        i += 6;
                        if (lo < 0xDC00 || lo > 0xDFFF) return std::nullopt;
                        cp = 0x10000 + ((hi - 0xD800) << 10) + (lo - 0xDC00);
                    }
                    append_utf8(out, cp);
                    break;
                }
            }
        }
        // Unescaped bytes were copied as they are, so the whole result is checked here, not just
        // the escapes.
        if (!valid_utf8(out)) return std::nullopt;
        return out;
    }

private:
    // Assumes four hex digits. (c | 0x20) folds 'A'-'F' to 'a'-'f'. Example: "00e9" gives 0xE9.
    static unsigned hex4(std::string_view h) {
        unsigned v = 0;
        for (char c : h)
            v = v * 16 +
                static_cast<unsigned>(std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (c | 0x20) - 'a' + 10);
        return v;
    }
    // Example: 0xE9 is below 0x800, so it becomes 0xC0|3 = 0xC3 and 0x80|0x29 = 0xA9.
    static void append_utf8(std::string& out, char32_t cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

public:
    // Well-formed UTF-8: no overlong forms, no surrogates, at most U+10FFFF.
    static bool valid_utf8(std::string_view s) {
        for (std::size_t i = 0; i < s.size();) {
            const auto b = static_cast<unsigned char>(s[i]);
            std::size_t n;
            char32_t cp;
            if (b < 0x80) {
                ++i;
                continue;
            } else if (b >= 0xC2 && b <= 0xDF) {
                n = 1, cp = b & 0x1F;
            } else if (b >= 0xE0 && b <= 0xEF) {
                n = 2, cp = b & 0x0F;
            } else if (b >= 0xF0 && b <= 0xF4) {
                n = 3, cp = b & 0x07;
            } else {
                return false;
            }
            for (std::size_t k = 1; k <= n; ++k) {
                // A sequence cut off by the end of s is refused.
                if (i + k >= s.size()) return false;
                const auto c = static_cast<unsigned char>(s[i + k]);
                if ((c & 0xC0) != 0x80) return false;
                cp = (cp << 6) | (c & 0x3F);
            }
            // Overlong three- and four-byte forms show in the decoded value. For example, E0 80 80
            // decodes to 0, which is below 0x800.
            if ((n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
                return false;
            i += n + 1;
        }
        return true;
    }

private:
    // Returns -1 at the end, so no character comparison matches there. Bytes are widened as
    // unsigned, so those of 0x80 and above never look like -1.
    int peek() const { return pos_ < in_.size() ? static_cast<unsigned char>(in_[pos_]) : -1; }
    void skip_ws() {
        while (pos_ < in_.size() && (in_[pos_] == ' ' || in_[pos_] == '\t' || in_[pos_] == '\n' || in_[pos_] == '\r'))
            ++pos_;
    }
    bool literal(std::string_view word) {
        if (in_.substr(pos_, word.size()) != word) return false;
        pos_ += word.size();
        return true;
    }
    bool digits() {
        const std::size_t start = pos_;
        while (peek() >= '0' && peek() <= '9') ++pos_;
        return pos_ > start;
    }
    // The JSON number grammar: an optional minus, then a lone 0 or one or more digits, then an
    // optional fraction and exponent, each needing at least one digit. After a leading 0 it stops,
    // so "012" leaves "12" for the caller to refuse. The text is only checked; raw stays empty for
    // numbers.
    bool number() {
        if (peek() == '-') ++pos_;
        if (peek() == '0') {
            ++pos_;
        } else if (!digits()) {
            return false;
        }
        if (peek() == '.') {
            ++pos_;
            if (!digits()) return false;
        }
        if (peek() == 'e' || peek() == 'E') {
            ++pos_;
            if (peek() == '+' || peek() == '-') ++pos_;
            if (!digits()) return false;
        }
        return true;
    }
    // The raw text of a string; escapes are checked for form only.
    bool string(std::string& raw) {
        // Called only when peek() is the quote.
        ++pos_;  // the opening quote
        const std::size_t start = pos_;
        for (;;) {
            const int c = peek();
            // The end of input (-1) or a raw byte below 0x20 refuses the string.
            if (c < 0 || c < 0x20) return false;
            ++pos_;
            if (c == '"') break;
            if (c != '\\') continue;
            const int e = peek();
            ++pos_;
            if (e == 'u') {
                for (int k = 0; k < 4; ++k, ++pos_)
                    if (!std::isxdigit(peek())) return false;
            } else if (e < 0 || std::string_view("\"\\/bfnrt").find(static_cast<char>(e)) == std::string_view::npos) {
                return false;
            }
        }
        // pos_ is one past the closing quote, so raw holds neither quote.
        raw.assign(in_.substr(start, pos_ - 1 - start));
        return true;
    }
    bool value(Value& v) {
        const int c = peek();
        // The comma expression sets the kind first and then returns whether the literal matched.
        if (c == 'n') return v.kind = Value::Null, literal("null");
        if (c == 't') return v.kind = Value::Bool, literal("true");
        if (c == 'f') return v.kind = Value::Bool, literal("false");
        if (c == '-' || (c >= '0' && c <= '9')) return v.kind = Value::Number, number();
        if (c == '"') return v.kind = Value::String, string(v.raw);
        if (c == '[') {
            v.kind = Value::Array;
            ++pos_;
            skip_ws();
            // Only an empty array may close right after '['. After a comma a value is required, so
            // "[1,]" fails inside value() at the ']'.
            if (peek() == ']') return ++pos_, true;
            for (;;) {
                skip_ws();
                v.items.emplace_back();
                if (!value(v.items.back())) return false;
                skip_ws();
                if (peek() == ']') return ++pos_, true;
                if (peek() != ',') return false;
                ++pos_;
            }
        }
        if (c == '{') {
            v.kind = Value::Object;
            ++pos_;
            skip_ws();
            if (peek() == '}') return ++pos_, true;
            for (;;) {
                skip_ws();
                std::string key;
                if (peek() != '"' || !string(key)) return false;
                skip_ws();
                if (peek() != ':') return false;
                ++pos_;
                skip_ws();
                // Keys are pushed in step with items, so keys[k] names items[k]. Duplicate keys
                // are all kept and left for project to judge.
                v.keys.push_back(std::move(key));
                v.items.emplace_back();
                if (!value(v.items.back())) return false;
                skip_ws();
                if (peek() == '}') return ++pos_, true;
                if (peek() != ',') return false;
                ++pos_;
            }
        }
        // Any other first byte, including the end of input, does not begin a value.
        return false;
    }

    std::string_view in_;
    std::size_t pos_ = 0;
};

// ---------------------------------------------------------------- records as JSON

// What a record member of each type becomes in the reference.
std::optional<Json> project(const Value& v, const std::string*);
// Declared before any definition because the overloads call one another: a record member may
// itself be a record or a vector of records.
std::optional<Json> project(const Value& v, const std::optional<std::string>*);
template <dedu::json_read::DeclaredRecord R>
std::optional<Json> project(const Value& v, const R*);
template <dedu::json_read::DeclaredRecord R>
std::optional<Json> project(const Value& v, const std::vector<R>*);

// Strings are decoded only here. So a bad escape, a lone surrogate or invalid UTF-8 in the raw
// bytes refuses a record only when that string is a member it reads.
std::optional<Json> project(const Value& v, const std::string*) {
    if (v.kind != Value::String) return std::nullopt;
    auto s = RefParser::decode(v.raw);
    if (!s) return std::nullopt;
    return Json(*s);
}

std::optional<Json> project(const Value& v, const std::optional<std::string>*) {
    // Null is taken only for an optional member; any other value must be a string.
    if (v.kind == Value::Null) return Json(nullptr);
    return project(v, static_cast<const std::string*>(nullptr));
}

template <dedu::json_read::DeclaredRecord R>
std::optional<Json> project(const Value& v, const std::vector<R>*) {
    if (v.kind != Value::Array) return std::nullopt;
    Json out = Json::array();
    for (const Value& item : v.items) {
        auto j = project(item, static_cast<const R*>(nullptr));
        if (!j) return std::nullopt;
        out.push_back(std::move(*j));
    }
    return out;
}

// A capped sequence: its first Max items and the count of all.
template <dedu::json_read::DeclaredRecord R, std::size_t Max>
std::optional<Json> project(const Value& v, const dedu::json_read::Capped<R, Max>*) {
    // Example: with Max 3 and five items, "kept" holds the first three and "count" is 5. The same
    // shape comes from written() on a Capped.
    auto all = project(v, static_cast<const std::vector<R>*>(nullptr));
    if (!all) return std::nullopt;
    const std::size_t count = all->size();
    if (count > Max) all->erase(all->begin() + Max, all->end());
    return Json{{"kept", std::move(*all)}, {"count", count}};
}

template <dedu::json_read::DeclaredRecord R>
std::optional<Json> project(const Value& v, const R*) {
    using dedu::json_read::Record;
    // n is the number of fields declared for R. An array form must give exactly that many values,
    // in field order.
    constexpr std::size_t n = std::tuple_size_v<std::remove_cvref_t<decltype(Record<R>::fields)>>;
    // The keys of a record are read strictly, those of a skipped value are not.
    std::vector<std::string> keys;
    if (v.kind == Value::Array) {
        if (v.items.size() != n) return std::nullopt;
    } else if (v.kind == Value::Object) {
        // In the object form, each key is decoded. Keys naming no field are simply never matched,
        // so they are ignored.
        for (const std::string& raw : v.keys) {
            auto key = RefParser::decode(raw);
            if (!key) return std::nullopt;
            keys.push_back(std::move(*key));
        }
    } else {
        return std::nullopt;
    }
    Json out = Json::object();
    bool ok = true;
    // Looks up one field's value, by position for an array and by decoded name for an object. It
    // projects that value by the member's type. Once ok is false, the remaining fields are
    // skipped.
    auto each = [&](auto&& f, std::size_t index) {
        using M = std::remove_cvref_t<decltype(std::declval<R&>().*(f.member))>;
        const std::string name(f.name);
        if (!ok) return;
        const Value* found = nullptr;
        if (v.kind == Value::Array) {
            if (index < v.items.size()) found = &v.items[index];
        } else {
            for (std::size_t k = 0; k < keys.size(); ++k) {
                if (keys[k] != name) continue;
                if (found) ok = false;  // given twice
                found = &v.items[k];
            }
        }
        if (!ok) return;
        // A missing optional string in an object reads as null. Any other missing field refuses
        // the record. In the array form a field is never missing, since the size was checked.
        if (!found) {
            if constexpr (std::is_same_v<M, std::optional<std::string>>) {
                if (v.kind == Value::Object) {
                    out[name] = nullptr;
                    return;
                }
            }
            ok = false;
            return;
        }
        auto j = project(*found, static_cast<const M*>(nullptr));
        if (!j) {
            ok = false;
            return;
        }
        out[name] = std::move(*j);
    };
    // The comma fold calls each in field order, so i runs 0, 1, ... n-1 and matches the array
    // positions.
    std::apply(
        [&](auto&&... f) {
            std::size_t i = 0;
            (each(f, i++), ...);
        },
        Record<R>::fields);
    if (!ok) return std::nullopt;
    return out;
}

// What the reader read, written back.
Json written(const std::string& s) { return Json(s); }
// Mirrors project, so that an empty optional and a JSON null member compare equal.
Json written(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }
template <dedu::json_read::DeclaredRecord R>
Json written(const R& r);
template <dedu::json_read::DeclaredRecord R>
Json written(const std::vector<R>& items) {
    Json out = Json::array();
    for (const R& item : items) out.push_back(written(item));
    return out;
}
template <dedu::json_read::DeclaredRecord R, std::size_t Max>
Json written(const dedu::json_read::Capped<R, Max>& items) {
    return Json{{"kept", written(items.kept)}, {"count", items.count}};
}
template <dedu::json_read::DeclaredRecord R>
Json written(const R& r) {
    Json out = Json::object();
    // Keys are the field names, as in project. A Json object compares by key, so the order of
    // insertion does not matter.
    std::apply([&](auto&&... f) { ((out[std::string(f.name)] = written(r.*(f.member))), ...); },
               dedu::json_read::Record<R>::fields);
    return out;
}

// ---------------------------------------------------------------- checks

std::size_t line_length(std::string_view body, std::size_t line) {
    std::size_t start = 0;
    for (std::size_t l = 1; l < line; ++l) {
        const std::size_t nl = body.find('\n', start);
        if (nl == std::string_view::npos) return std::string_view::npos;
        start = nl + 1;
    }
    const std::size_t end = body.find('\n', start);
    return (end == std::string_view::npos ? body.size() : end) - start;
}

void check_error(std::string_view body, const std::string& error) {
    // The whole error must be a message, " at line ", a line number from 1 up, " column ", and a
    // column with no leading zero.
    static const std::regex form(R"(^([^\n]+) at line ([1-9][0-9]*) column (0|[1-9][0-9]*)$)");
    std::smatch m;
    if (!std::regex_match(error, m, form)) fail("malformed error text: " + error);
    static const std::regex texts(
        "^(EOF while parsing (a list|an object|a string|a value)|expected (`:`|`,` or `\\]`|`,` or `\\}`|ident|value)"
        "|invalid (escape|number|unicode code point)|number out of range"
        "|control character \\(\\\\u0000-\\\\u001F\\) found while parsing a string|key must be a string"
        "|lone leading surrogate in hex escape|trailing (comma|characters)|unexpected end of hex escape"
        "|missing field `[a-z_]+`|duplicate field `[a-z_]+`|invalid type: .+, expected .+"
        "|invalid length [0-9]+, expected .+)$");
    const std::string what = m[1].str();
    if (!std::regex_match(what, texts)) fail("unknown error text: " + error);
    const std::size_t line = std::stoul(m[2].str());
    const std::size_t column = std::stoul(m[3].str());
    const std::size_t length = line_length(body, line);
    if (length == std::string_view::npos) fail("error line past the end: " + error);
    // A column equal to the length is allowed; it points just past the last byte of the line, as
    // at the end of input.
    if (column > length) fail("error column past the line: " + error);
}

template <class T>
void check(std::string_view body) {
    // expected stays empty when the reference cannot parse the body, and also when it parses but
    // projects no record of type T.
    const auto got = dedu::json_read::read_record<T>(body);
    std::optional<Json> expected;
    if (auto doc = RefParser(body).document()) expected = project(*doc, static_cast<const T*>(nullptr));
    if (got) {
        if (!expected) fail("accepted, the reference refuses: " + std::string(body));
        const Json back = written(*got);
        if (back != *expected) fail("read " + back.dump() + ", the reference reads " + expected->dump());
    } else {
        // The error text is checked before the comparison, so a malformed error fails even when
        // the reference also refuses.
        check_error(body, got.error());
        if (expected) fail("refused (" + got.error() + "), the reference reads " + expected->dump());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte only selects; it is not part of the body. No UTF-8 filter is applied, so
    // invalid bytes reach both readers.
    const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
    // The selector is taken modulo 4, so bytes 0, 4, 8 and so on all pick the first record.
    switch (data[0] % 4) {
        case 0: check<dedu::CreateFolderRequest>(body); break;
        case 1: check<dedu::SaveImageRequest>(body); break;
        case 2: check<dedu::DownloadItemReq>(body); break;
        case 3: check<dedu::DownloadRequest>(body); break;
    }
    return 0;
}

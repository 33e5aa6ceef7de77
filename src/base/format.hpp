#pragma once
// Messages written whole, with "{}" where a value goes:
//   text::fill("写文件失败: {} 的可用名称一直被占用", name)
// Each "{}" takes the next argument in turn: text (anything a string_view
// is made from) or an integer in decimal. The number of "{}" must equal
// the number of arguments; a mismatch does not compile. Other braces are
// plain text, and a value's own "{}" stays as it is.
#include <concepts>
#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>

namespace dedu::text {

namespace detail {

consteval std::size_t count_holes(std::string_view s) {
    std::size_t n = 0;
    for (std::size_t at = s.find("{}"); at != std::string_view::npos; at = s.find("{}", at + 2)) ++n;
    return n;
}

template <class T>
concept FillText = std::convertible_to<const T&, std::string_view>;
template <class T>
concept FillNumber = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char>;

template <class T>
void put(std::string& out, const T& value) {
    if constexpr (FillText<T>) {
        out += std::string_view(value);
    } else {
        out += std::to_string(value);
    }
}

}  // namespace detail

// A message pattern whose "{}" count is checked against its arguments when
// it is compiled.
template <class... Args>
class Pattern {
public:
    template <class S>
    requires std::convertible_to<const S&, std::string_view>
    consteval Pattern(const S& s) : text_(s) {
        // Not a constant expression, so a mismatch is a compile error.
        if (detail::count_holes(text_) != sizeof...(Args)) throw "the pattern's {} do not match its arguments";
    }
    std::string_view text() const { return text_; }

private:
    std::string_view text_;
};

template <class... Args>
requires((detail::FillText<Args> || detail::FillNumber<Args>)&&...) std::string
    fill(Pattern<std::type_identity_t<Args>...> pattern, const Args&... args) {
    const std::string_view text = pattern.text();
    std::string out;
    out.reserve(text.size() + 16 * sizeof...(Args));
    std::size_t from = 0;
    [[maybe_unused]] const auto next = [&](const auto& value) {
        const std::size_t hole = text.find("{}", from);
        out.append(text, from, hole - from);
        detail::put(out, value);
        from = hole + 2;
    };
    (next(args), ...);
    out.append(text, from);
    return out;
}

}  // namespace dedu::text

// Windows side of the IDNA form of host names: IdnToAscii (normaliz).
//
// The call has no flags: IDN_ALLOW_UNASSIGNED would let through what libidn2
// refuses, and IDN_USE_STD3_ASCII_RULES would refuse "_" in a label, which
// libidn2 accepts (and Wine refuses every name with other than ASCII under
// it). ASCII capitals are lowered before the call, as the mapping of UTS #46
// in libidn2 does; IdnToAscii may keep them. Where the two cannot give the
// same answer:
// - the deviation characters ß, ς, ZWJ and ZWNJ: IdnToAscii maps them as
//   IDNA2003 did ("faß.de" -> "fass.de") and has no flag that keeps them;
//   libidn2 keeps them, as browsers do ("xn--fa-hia.de");
// - a label that begins or ends with "-", and a label of ASCII with "--" in
//   its third and fourth places: libidn2 refuses them; IdnToAscii checks
//   hyphens only under the STD3 flag;
// - an empty label ("a..b", a leading "."): refused here, kept by libidn2;
// - which characters are valid, by the system's own tables: Windows 8 and
//   later follow IDNA2008; Wine follows IDNA2003 and lets through symbols, a
//   leading combining mark, a label that mixes right-to-left and
//   left-to-right letters, a malformed "xn--" label and ASCII punctuation
//   beside other letters, all of which libidn2 refuses.
#include <windows.h>

#include <climits>

#include "os/os.hpp"
#include "os/windows/wide.hpp"

namespace dedu::os {

std::optional<std::string> host_to_ascii(std::string_view host) {
    // IdnToAscii takes no empty input; libidn2 answers an empty name.
    if (host.empty()) return std::string();
    // Invalid UTF-8 becomes U+FFFD, which IDNA refuses.
    std::wstring in = win::widen(host);
    if (in.size() > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
    for (wchar_t& c : in)
        if (c >= L'A' && c <= L'Z') c += L'a' - L'A';
    const int in_len = static_cast<int>(in.size());
    const int size = IdnToAscii(0, in.data(), in_len, nullptr, 0);
    if (size <= 0) return std::nullopt;
    std::wstring out(static_cast<std::size_t>(size), L'\0');
    const int len = IdnToAscii(0, in.data(), in_len, out.data(), size);
    if (len <= 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(len));
    return win::narrow(out);
}

}  // namespace dedu::os

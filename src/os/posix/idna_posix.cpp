// POSIX side of the IDNA form of host names: libidn2.
#include <idn2.h>

#include "os/os.hpp"

namespace dedu::os {

std::optional<std::string> host_to_ascii(std::string_view host) {
    // libidn2 reads the name up to a NUL; one inside it is a control
    // character, which IDNA refuses.
    if (host.find('\0') != std::string_view::npos) return std::nullopt;
    char* ace = nullptr;
    // Non-transitional processing keeps ß, ς, ZWJ and ZWNJ, as browsers do.
    const int rc = idn2_to_ascii_8z(std::string(host).c_str(), &ace, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
    std::optional<std::string> out;
    if (rc == IDN2_OK && ace) out = ace;
    idn2_free(ace);
    return out;
}

}  // namespace dedu::os

#pragma once
// Keys and signatures made by the real minisign tool.
#include <filesystem>
#include <string>
#include <string_view>

namespace dedu::testing {

// Standard base64 with padding.
std::string base64_encode(std::string_view bytes);

// A key pair without password, made by `minisign -G` in `dir`.
class MinisignKey {
public:
    MinisignKey(const std::filesystem::path& dir, const std::string& name);

    // base64 of the public key file.
    std::string public_key() const;
    // base64 of the signature file of `file`: prehashed, or legacy (-l).
    std::string sign(const std::filesystem::path& file, bool legacy = false) const;

private:
    std::filesystem::path pub_, sec_;
};

}  // namespace dedu::testing

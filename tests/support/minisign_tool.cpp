/*
 * Makes minisign keys and signatures for tests by running the minisign binary through run_checked
 * and base64-encoding the files it writes.
 */
#include "support/minisign_tool.hpp"

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace dedu::testing {

std::string base64_encode(std::string_view bytes) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8 |
                           static_cast<unsigned char>(bytes[i + 2]);
        // Each group of 3 bytes forms 24 bits, written as four 6-bit indexes, high bits first.
        for (int s = 18; s >= 0; s -= 6) out += alphabet[(v >> s) & 63];
    }
    // The tail works like this: 1 byte gives two characters plus ==, and 2 bytes give three
    // characters plus =. So 4 input bytes give 8 characters.
    if (const std::size_t rest = bytes.size() - i; rest > 0) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += rest == 2 ? alphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

MinisignKey::MinisignKey(const std::filesystem::path& dir, const std::string& name)
    : pub_(dir / (name + ".pub")), sec_(dir / (name + ".key")) {
    // -W makes the key without a password, and any failure throws.
    run_checked({"minisign", "-G", "-W", "-p", pub_.string(), "-s", sec_.string()});
}

std::string MinisignKey::public_key() const { return base64_encode(read_file(pub_)); }

std::string MinisignKey::sign(const std::filesystem::path& file, bool legacy) const {
    // The legacy suffix differs, so both signatures of one file can exist side by side.
    const std::string sig = file.string() + (legacy ? ".legacy.minisig" : ".minisig");
    std::vector<std::string> argv = {"minisign", "-S", "-s", sec_.string(), "-m", file.string(), "-x", sig};
    if (legacy) argv.push_back("-l");
    run_checked(argv);
    return base64_encode(read_file(sig));
}

}  // namespace dedu::testing

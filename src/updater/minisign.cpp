/*
 * Reads minisign public key and signature files, each given as the base64 text of the whole file,
 * and checks a file's signature with libsodium. Both parsers decode the outer base64, split the
 * text into lines, check the line count and comment prefixes, then decode the inner base64 lines
 * and copy fixed-size slices into the structs. verify takes a parsed key and signature and reads
 * the signed file once through the caller's callback. It checks the key id, then the Ed25519
 * signature over the file or its BLAKE2b digest, and last the global signature over the signature
 * bytes and trusted comment.
 */
#include "updater/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "core/base64.hpp"

namespace dedu::updater {

namespace {

constexpr std::string_view UNTRUSTED_PREFIX = "untrusted comment: ";
constexpr std::string_view TRUSTED_PREFIX = "trusted comment: ";
// verify reads the file in pieces of this many bytes (1 MiB).
constexpr std::size_t READ_PIECE_BYTES = 1 << 20;

// The lines of a file text: each ends with "\n" (or "\r\n"); the last may
// lack its line break.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        // Strips a trailing carriage return, so "\r\n" files split the same as "\n" files.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        // The loop stops once the text is empty, so a final line break adds no empty line:
        // "a\nb\n" gives ["a", "b"], as does "a\nb".
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return lines;
}

std::optional<std::string> decode(std::string_view b64) {
    auto r = base64::decode(b64);
    if (!r) return std::nullopt;
    return std::move(*r);
}

template <std::size_t N>
void copy_out(std::string_view from, std::array<unsigned char, N>& to) {
    // Copies exactly N bytes from the start of `from`; callers check the decoded size first, so
    // `from` is never shorter than N.
    std::copy_n(reinterpret_cast<const unsigned char*>(from.data()), N, to.begin());
}

}  // namespace

Result<PublicKey, std::string> parse_public_key(std::string_view file_base64) {
    const auto text = decode(file_base64);
    if (!text) return unexpected(std::string("不是 base64 文本"));
    const auto lines = split_lines(*text);
    // Exactly two lines; a trailing line break is allowed because split_lines adds no empty last
    // line for it.
    if (lines.size() != 2 || !lines[0].starts_with(UNTRUSTED_PREFIX))
        return unexpected(std::string("不是 minisign 公钥文件"));
    const auto key = decode(lines[1]);
    // 42 bytes: the 2-byte algorithm "Ed", the 8-byte key id at offset 2, and the 32-byte key from
    // offset 10.
    if (!key || key->size() != 42 || key->substr(0, 2) != "Ed")
        return unexpected(std::string("不是 minisign 的 Ed25519 公钥"));
    PublicKey pk;
    copy_out(std::string_view(*key).substr(2, 8), pk.key_id);
    copy_out(std::string_view(*key).substr(10), pk.key);
    return pk;
}

Result<Signature, std::string> parse_signature(std::string_view file_base64) {
    const auto text = decode(file_base64);
    if (!text) return unexpected(std::string("不是 base64 文本"));
    const auto lines = split_lines(*text);
    if (lines.size() != 4 || !lines[0].starts_with(UNTRUSTED_PREFIX) || !lines[2].starts_with(TRUSTED_PREFIX))
        return unexpected(std::string("不是 minisign 签名文件"));
    const auto sig = decode(lines[1]);
    // 74 bytes: the 2-byte algorithm ("ED" prehashed, "Ed" legacy), the 8-byte key id, and the
    // 64-byte signature from offset 10.
    if (!sig || sig->size() != 74 || (sig->substr(0, 2) != "ED" && sig->substr(0, 2) != "Ed"))
        return unexpected(std::string("签名行无效"));
    const auto global = decode(lines[3]);
    if (!global || global->size() != 64) return unexpected(std::string("可信注释的签名行无效"));
    Signature s;
    // The second byte alone tells the two accepted algorithms apart.
    s.prehashed = (*sig)[1] == 'D';
    copy_out(std::string_view(*sig).substr(2, 8), s.key_id);
    copy_out(std::string_view(*sig).substr(10), s.signature);
    // Kept without its prefix; the global signature covers exactly these bytes after the
    // signature.
    s.trusted_comment = std::string(lines[2].substr(TRUSTED_PREFIX.size()));
    copy_out(std::string_view(*global), s.global_signature);
    return s;
}

Status<VerifyError> verify(const PublicKey& key, const Signature& sig, const ReadPiece& read) {
    // Without a working library nothing verifies.
    if (sodium_init() < 0) return unexpected(VerifyError{VerifyFailure::BadSignature, {}});
    if (sig.key_id != key.key_id) return unexpected(VerifyError{VerifyFailure::KeyMismatch, {}});

    std::vector<unsigned char> message;  // the whole file (legacy) or its digest (prehashed)
    crypto_generichash_state state;
    // Unkeyed BLAKE2b with the largest digest size, 64 bytes.
    if (sig.prehashed) crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
    std::vector<unsigned char> piece(READ_PIECE_BYTES);
    for (;;) {
        auto n = read(piece.data(), piece.size());
        if (!n) return unexpected(VerifyError{VerifyFailure::ReadFailed, std::move(n.error())});
        // A read of 0 bytes marks the end of the file; an error ends verification with the
        // callback's text.
        if (*n == 0) break;
        if (sig.prehashed)
            crypto_generichash_update(&state, piece.data(), *n);
        else
            message.insert(message.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    if (sig.prehashed) {
        // The 64-byte digest takes the place of the file as the message that was signed.
        message.resize(crypto_generichash_BYTES_MAX);
        crypto_generichash_final(&state, message.data(), message.size());
    }
    if (crypto_sign_verify_detached(sig.signature.data(), message.data(), message.size(), key.key.data()) != 0)
        return unexpected(VerifyError{VerifyFailure::BadSignature, {}});

    // Global message: the 64 signature bytes followed by the trusted comment's bytes.
    std::vector<unsigned char> global(sig.signature.begin(), sig.signature.end());
    global.insert(global.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
    if (crypto_sign_verify_detached(sig.global_signature.data(), global.data(), global.size(), key.key.data()) != 0)
        return unexpected(VerifyError{VerifyFailure::BadTrustedComment, {}});
    return Ok{};
}

}  // namespace dedu::updater

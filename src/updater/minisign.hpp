#pragma once
// minisign public keys and signatures, verified with libsodium.
//
// Both are handled as the base64 text (standard alphabet) of the whole file
// that the minisign tool writes: the public key file (".pub": an untrusted
// comment line and the key line; 113 bytes, so 152 base64 characters) and
// the signature file (".minisig": an untrusted comment line, the signature
// line, a trusted comment line and the global signature line).
#include <array>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace dedu::updater {

using KeyId = std::array<unsigned char, 8>;

struct PublicKey {
    KeyId key_id{};
    std::array<unsigned char, 32> key{};
};

struct Signature {
    bool prehashed = true;  // "ED": over the BLAKE2b-512 digest of the file; "Ed": over the file itself
    KeyId key_id{};
    std::array<unsigned char, 64> signature{};
    std::string trusted_comment;                       // the text after "trusted comment: "
    std::array<unsigned char, 64> global_signature{};  // over signature + trusted comment
};

// Errors are short texts that name what is wrong.
Result<PublicKey, std::string> parse_public_key(std::string_view file_base64);
Result<Signature, std::string> parse_signature(std::string_view file_base64);

// The signed file in pieces: fills up to `n` bytes of `buf` and returns how
// many it wrote, 0 at the end of the file, or an error text.
using ReadPiece = std::function<Result<std::size_t, std::string>(unsigned char* buf, std::size_t n)>;

enum class VerifyFailure {
    KeyMismatch,        // the signature names another key
    BadSignature,       // the file's signature does not verify
    BadTrustedComment,  // the global signature does not verify
    ReadFailed,         // `read` failed; the text is its error
};

struct VerifyError {
    VerifyFailure kind;
    std::string read_error;
};

// Checks, in this order: the key id, the file's signature, the global
// signature. The file is read once, from its start; a legacy ("Ed")
// signature needs it whole in memory.
Status<VerifyError> verify(const PublicKey& key, const Signature& sig, const ReadPiece& read);

}  // namespace dedu::updater

/*
 * Exercises minisign public-key and signature parsing and verification on keys and signatures made
 * by a test signing tool, so the parser meets real tool output. A fixture writes a file larger
 * than one read piece and signs it in prehashed and legacy form, and verify pulls those bytes
 * through a ReadPiece callback. Helpers rebuild a signature file from its base64 text with one
 * line or the key id replaced, so tampering with a single field can be mapped to the VerifyFailure
 * kind verify reports.
 */
#include "updater/minisign.hpp"

#include <gtest/gtest.h>

#include "core/base64.hpp"
#include "support/minisign_tool.hpp"
#include "support/temp_dir.hpp"

namespace dedu::updater {
namespace {

using testing::base64_encode;
using testing::MinisignKey;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Dereferences without checking, so it is used only on text already known to be valid base64.
std::string decoded(std::string_view b64) { return *base64::decode(b64); }

// The text of a signature file with one line replaced.
std::string with_line(const std::string& sig_b64, std::size_t index, const std::string& line) {
    // Splits the decoded file into lines without their breaks; the rebuilt text puts a break after
    // every line, so a file that ended in one keeps the same layout.
    std::string text = decoded(sig_b64);
    std::vector<std::string> lines;
    for (std::size_t start = 0; start < text.size();) {
        const auto nl = text.find('\n', start);
        lines.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    // at() throws for an index past the last line instead of adding a line.
    lines.at(index) = line;
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return base64_encode(out);
}

// The signature with the key id bytes taken from `key`.
std::string with_key_id(const std::string& sig_b64, const KeyId& id) {
    std::string text = decoded(sig_b64);
    const auto first = text.find('\n') + 1;
    const auto end = text.find('\n', first);
    std::string raw = decoded(text.substr(first, end - first));
    std::copy(id.begin(), id.end(), raw.begin() + 2);
    return with_line(sig_b64, 1, base64_encode(raw));
}

ReadPiece reader_of(const std::string& data) {
    // The lambda is not mutable, so the read position sits behind a shared pointer that every copy
    // of the reader advances; each call copies at most n bytes and returns 0 once the data is used
    // up.
    auto offset = std::make_shared<std::size_t>(0);
    return [data, offset](unsigned char* buf, std::size_t n) -> Result<std::size_t, std::string> {
        const std::size_t k = std::min(n, data.size() - *offset);
        std::copy_n(data.data() + *offset, k, buf);
        *offset += k;
        return k;
    };
}

class MinisignTest : public ::testing::Test {
protected:
    MinisignTest() {
        // Over one read piece, so the file is read in several pieces.
        content.assign((1 << 20) + 12345, 'x');
        // Every 4099th byte gets a varying value (byte 4099 becomes 3, as 4099 mod 256 is 3), so
        // the content is not uniform and a shifted or cut read differs from the original.
        for (std::size_t i = 0; i < content.size(); i += 4099) content[i] = static_cast<char>(i);
        write_file(file, content);
    }
    TempDir dir;
    // Two independent keys in the temporary folder: `key` signs the expected packages, and `other`
    // supplies signatures from the wrong key.
    MinisignKey key{dir.path(), "k"};
    MinisignKey other{dir.path(), "o"};
    std::filesystem::path file = dir / "package";
    std::string content;
};

TEST_F(MinisignTest, VerifiesWhatMinisignSigned) {
    const PublicKey pk = *parse_public_key(key.public_key());
    const PublicKey other_pk = *parse_public_key(other.public_key());
    const std::string prehashed = key.sign(file);
    const std::string legacy = key.sign(file, true);
    const std::string by_other = other.sign(file);
    std::string changed = content;
    // Flips the lowest bit of one byte, so the length stays the same and only the content differs.
    changed[777] ^= 1;

    struct Case {
        const char* name;
        const PublicKey& key;
        std::string signature;
        std::string data;
        std::optional<VerifyFailure> want;
    };
    // Another key's signature is KeyMismatch only while its key id differs; once the id is
    // rewritten to match, it fails as BadSignature. The untrusted comment is covered by no
    // signature, so editing it still verifies, while an edited trusted comment gives
    // BadTrustedComment.
    const Case cases[] = {
        {"prehashed", pk, prehashed, content, std::nullopt},
        {"legacy", pk, legacy, content, std::nullopt},
        {"prehashed, one byte changed", pk, prehashed, changed, VerifyFailure::BadSignature},
        {"legacy, one byte changed", pk, legacy, changed, VerifyFailure::BadSignature},
        {"prehashed, one byte missing", pk, prehashed, content.substr(1), VerifyFailure::BadSignature},
        {"another key", pk, by_other, content, VerifyFailure::KeyMismatch},
        {"another key under our key id", pk, with_key_id(by_other, pk.key_id), content, VerifyFailure::BadSignature},
        {"the right key checked against the other", other_pk, with_key_id(prehashed, other_pk.key_id), content,
         VerifyFailure::BadSignature},
        {"trusted comment edited", pk, with_line(prehashed, 2, "trusted comment: timestamp:0\tfile:other"), content,
         VerifyFailure::BadTrustedComment},
        {"untrusted comment edited", pk, with_line(prehashed, 0, "untrusted comment: anything"), content, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case's signature text must parse; only verify is expected to tell the cases apart.
        const auto sig = parse_signature(c.signature);
        ASSERT_TRUE(sig) << sig.error();
        // Each case gets a fresh reader starting at offset 0, since verify consumes the data
        // through it.
        const auto r = verify(c.key, *sig, reader_of(c.data));
        if (!c.want) {
            EXPECT_TRUE(r);
            continue;
        }
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, *c.want);
    }
    // parse_signature records which form it read: the tool's default output is prehashed, and sign
    // with true gives the legacy form.
    EXPECT_TRUE(parse_signature(prehashed)->prehashed);
    EXPECT_FALSE(parse_signature(legacy)->prehashed);
}

TEST_F(MinisignTest, ReadErrorsStopVerification) {
    const PublicKey pk = *parse_public_key(key.public_key());
    const auto sig = parse_signature(key.sign(file));
    // A reader that fails on its first call: verify must stop and pass the reader's text on
    // unchanged in read_error instead of reporting a signature failure.
    const ReadPiece failing = [](unsigned char*, std::size_t) -> Result<std::size_t, std::string> {
        return unexpected(std::string("Input/output error (os error 5)"));
    };
    const auto r = verify(pk, *sig, failing);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, VerifyFailure::ReadFailed);
    EXPECT_EQ(r.error().read_error, "Input/output error (os error 5)");
}

TEST_F(MinisignTest, ParsesOnlyMinisignFiles) {
    const std::string pub_text = decoded(key.public_key());
    // The 56 characters after the first line break: the key's base64 line alone, without its
    // comment line.
    const std::string pub_key_line = pub_text.substr(pub_text.find('\n') + 1, 56);
    const std::string sig_text = decoded(key.sign(file));
    struct Case {
        const char* name;
        std::string text;  // base64 of it is parsed, unless raw
        bool raw;
        std::string key_error;  // as a public key
        std::string sig_error;  // as a signature
    };
    // Each input is tried both as a key and as a signature; an empty expected text means it must
    // parse as that kind. The edge cases are a key line cut to 52 characters, a 42-byte key line
    // with a foreign tag, an extra blank line, an unknown signature tag, a 63-byte global
    // signature and a trusted comment line without its prefix.
    const Case cases[] = {
        {"not base64", "RWQ***", true, "不是 base64 文本", "不是 base64 文本"},
        {"the key line alone", pub_key_line, false, "不是 minisign 公钥文件", "不是 minisign 签名文件"},
        {"a signature file as the key", sig_text, false, "不是 minisign 公钥文件", ""},
        {"a key file as the signature", pub_text, false, "", "不是 minisign 签名文件"},
        {"key line too short", "untrusted comment: x\n" + pub_key_line.substr(0, 52) + "\n", false,
         "不是 minisign 的 Ed25519 公钥", "不是 minisign 签名文件"},
        {"key of another algorithm", "untrusted comment: x\n" + base64_encode("Xd" + std::string(40, 'k')) + "\n",
         false, "不是 minisign 的 Ed25519 公钥", "不是 minisign 签名文件"},
        {"blank line after the key", pub_text + "\n", false, "不是 minisign 公钥文件", "不是 minisign 签名文件"},
        {"signature of an unknown algorithm",
         "untrusted comment: x\n" + base64_encode("EX" + std::string(72, 's')) + "\ntrusted comment: t\n" +
             base64_encode(std::string(64, 'g')) + "\n",
         false, "不是 minisign 公钥文件", "签名行无效"},
        {"global signature too short",
         "untrusted comment: x\n" + base64_encode("ED" + std::string(72, 's')) + "\ntrusted comment: t\n" +
             base64_encode(std::string(63, 'g')) + "\n",
         false, "不是 minisign 公钥文件", "可信注释的签名行无效"},
        {"trusted comment line missing its prefix",
         "untrusted comment: x\n" + base64_encode("ED" + std::string(72, 's')) + "\ncomment: t\n" +
             base64_encode(std::string(64, 'g')) + "\n",
         false, "不是 minisign 公钥文件", "不是 minisign 签名文件"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The raw case is passed as it is because its text is meant not to be base64; every other
        // text is wrapped in base64, as callers supply it.
        const std::string input = c.raw ? c.text : base64_encode(c.text);
        const auto k = parse_public_key(input);
        EXPECT_EQ(k ? "" : k.error(), c.key_error);
        const auto s = parse_signature(input);
        EXPECT_EQ(s ? "" : s.error(), c.sig_error);
    }
}

TEST_F(MinisignTest, AcceptsCrLfLinesAndAMissingLastLineBreak) {
    std::string crlf;
    // Rewrites every LF as CRLF; the parser must still yield the same key bytes as from the
    // original file.
    for (char ch : decoded(key.public_key())) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
    const auto a = parse_public_key(base64_encode(crlf));
    const auto b = parse_public_key(key.public_key());
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->key, b->key);
    std::string sig = decoded(key.sign(file));
    // Drops the final line break of the signature file; it must still parse and verify the fixture
    // content.
    sig.pop_back();
    const auto s = parse_signature(base64_encode(sig));
    ASSERT_TRUE(s);
    EXPECT_TRUE(verify(*b, *s, reader_of(content)));
}

}  // namespace
}  // namespace dedu::updater

// The compiled-in defaults of a development build.
#include <gtest/gtest.h>

#include "config/identity.hpp"
#include "support/minisign_tool.hpp"
#include "support/temp_dir.hpp"
#include "updater/minisign.hpp"

namespace dedu {
namespace {

TEST(UpdateSettings, DefaultsReachNothingAndTrustNothing) {
    // The default endpoint is an https address under the reserved .invalid domain, so a
    // development build reaches no update server.
    EXPECT_TRUE(UPDATE_ENDPOINT.starts_with("https://"));
    EXPECT_NE(UPDATE_ENDPOINT.find(".invalid/"), std::string_view::npos);
    EXPECT_TRUE(UPDATE_ENDPOINT.ends_with("/latest.json"));
    // The default key is 152 base64 characters and must still parse as a minisign public key.
    EXPECT_EQ(UPDATE_PUBKEY.size(), 152u);
    const auto placeholder = updater::parse_public_key(UPDATE_PUBKEY);
    ASSERT_TRUE(placeholder) << placeholder.error();

    // A real signature moved under the placeholder's key id still fails.
    testing::TempDir dir;
    testing::MinisignKey key(dir.path(), "k");
    testing::write_file(dir / "f", "package");
    auto sig = updater::parse_signature(key.sign(dir / "f"));
    ASSERT_TRUE(sig);
    // Only the key id is swapped, so verify cannot stop at KeyMismatch and has to reject the
    // signature itself.
    sig->key_id = placeholder->key_id;
    const std::string data = "package";
    bool read = false;
    // Hands over the whole data on the first call and 0 afterwards, which ends the read; the
    // buffer length is ignored, relying on it holding the 7 bytes.
    const updater::ReadPiece reader = [&](unsigned char* buf, std::size_t) -> Result<std::size_t, std::string> {
        if (read) return std::size_t{0};
        read = true;
        std::copy(data.begin(), data.end(), buf);
        return data.size();
    };
    const auto r = updater::verify(*placeholder, *sig, reader);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, updater::VerifyFailure::BadSignature);
}

}  // namespace
}  // namespace dedu

// The picture-save body read piece by piece, against the strict reader and
// decode_data_url on the whole body: the same record or the same error text,
// and the same picture or refusal, wherever the body is split.
#include "api/handlers/image_body.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "base/text.hpp"
#include "core/paths.hpp"
#include "support/temp_dir.hpp"

namespace dedu {
namespace {

namespace fs = std::filesystem;

// The ways a body is cut into pieces of whole UTF-8 sequences: whole, in two
// at every boundary, and one character at a time.
std::vector<std::vector<std::string>> splits(const std::string& body) {
    // bounds collects the offset where each UTF-8 sequence starts, so no cut ever falls inside a
    // multi-byte character; for "a图" it holds 0 and 1, and then 4 once the end is pushed below.
    std::vector<std::size_t> bounds;
    for (std::size_t i = 0; i < body.size(); i += text::decode_utf8(body, i).len) bounds.push_back(i);
    // The end offset is pushed so that the two-piece loop also yields the split {body, ""}, and so
    // that the last character has an end for the one-at-a-time pieces.
    bounds.push_back(body.size());
    // The first way is the whole body as a single piece.
    std::vector<std::vector<std::string>> out = {{body}};
    // This includes the cuts at 0 and at the end, so an empty first or last piece is fed too; for
    // "a图" the two-piece ways are {"", "a图"}, {"a", "图"} and {"a图", ""}.
    for (std::size_t b : bounds) out.push_back({body.substr(0, b), body.substr(b)});
    std::vector<std::string> single;
    // Each pair of neighbouring bounds gives one character, so "a图" becomes {"a", "图"}.
    for (std::size_t k = 0; k + 1 < bounds.size(); ++k)
        single.push_back(body.substr(bounds[k], bounds[k + 1] - bounds[k]));
    out.push_back(single);
    return out;
}

// Each test gets a fresh temporary folder, and the save-root variable points at its "root"
// subfolder for as long as the fixture lives.
class SaveImageBodyTest : public ::testing::Test {
protected:
    testing::TempDir dir;
    // dir is declared first, so it is built before save_root reads dir.path(); members initialize
    // in declaration order.
    testing::ScopedEnv save_root{paths::SAVE_ROOT_ENV, (dir.path() / "root").c_str()};

    // Feeds the pieces, then checks the outcome against the whole-body reference.
    void expect_like_whole_body(const std::string& body, const std::vector<std::string>& pieces) {
        // The reference outcome is the strict reader run on the whole body at once.
        const auto want = json_read::read_record<SaveImageRequest>(body);
        SaveImageBody streamed;
        for (const auto& p : pieces) streamed.feed(p);
        const auto got = streamed.finish();
        // When the reader refuses the body, the streamed reader must refuse it too, with exactly
        // the same text.
        if (!want) {
            ASSERT_FALSE(got.has_value()) << "accepted; the reader says " << want.error();
            EXPECT_EQ(got.error(), want.error());
            // The partly decoded picture is discarded on each refusal path, so a case never leaves
            // its data behind for the next split.
            streamed.picture().discard();
            return;
        }
        ASSERT_TRUE(got.has_value()) << got.error();
        EXPECT_EQ(got->mode, want->mode);
        EXPECT_EQ(got->url, want->url);
        EXPECT_EQ(got->folder, want->folder);
        EXPECT_EQ(got->filename, want->filename);
        // Only the presence of data_url is compared on the record; its content is checked below
        // through the bytes it decodes to.
        EXPECT_EQ(got->data_url.has_value(), want->data_url.has_value());
        if (!want->data_url) return;
        const auto decoded = decode_data_url(*want->data_url);
        const auto& outcome = streamed.data_url_outcome();
        // When decode_data_url refuses the whole text, the streamed decoding must report an equal
        // error, compared as a whole and not only its message.
        if (!decoded) {
            ASSERT_FALSE(outcome.has_value());
            EXPECT_EQ(outcome.error(), decoded.error());
            streamed.picture().discard();
            return;
        }
        ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
        EXPECT_EQ(streamed.picture().size(), decoded->size());
        // An empty picture is not committed, since its size of zero has already been checked
        // above.
        if (decoded->empty()) return;
        const fs::path out = dir.path() / "picture";
        // Committing into the test folder as "picture" lets the written bytes be compared with the
        // reference decoding.
        ASSERT_TRUE(streamed.picture().commit(os::OpenDir::open(dir.path()).value(), "picture").has_value());
        EXPECT_EQ(testing::read_file(out), *decoded);
    }
};

TEST_F(SaveImageBodyTest, ReadsLikeTheStrictReaderOnTheWholeBody) {
    struct Case {
        const char* name;
        std::string body;
    } cases[] = {
        {"data_url first", R"({"data_url":"data:;base64,AAAA","mode":"data","filename":"a"})"},
        {"data_url last", R"({"mode":"data","filename":"a","data_url":"data:image/png;base64,Zm9vYg=="})"},
        {"array form", R"(["data",null,"data:;base64,Zm9v",null,"a"])"},
        {"escapes in the data_url",
         R"({"mode":"data","data_url":"data:image\/png;base64,Zm\u0039vYmFy\/\/\/\/","filename":"a"})"},
        {"url-safe and white space", R"({"mode":"data","data_url":"data:;base64,\u3000-_-_ \n\t","filename":"a"})"},
        {"a surrogate pair in the data_url",
         R"({"mode":"data","data_url":"data:;base64,AAAA\uD83D\uDE00","filename":"a"})"},
        {"not base64", R"({"mode":"data","data_url":"data:image/png,AAAA","filename":"a"})"},
        {"bad base64 near the end", R"({"mode":"data","data_url":"data:;base64,AAAAAAAAAAAA*AAA","filename":"a"})"},
        {"empty payload", R"({"mode":"data","data_url":"data:;base64,","filename":"a"})"},
        {"white-space payload", R"({"mode":"data","data_url":"data:;base64,  ","filename":"a"})"},
        {"no prefix", R"({"mode":"data","data_url":"Data:;base64,AAAA","filename":"a"})"},
        {"non-ASCII around", R"({"filename":"图.png","mode":"data","data_url":"data:;base64,AAAA","folder":"文件夹"})"},
        {"escaped member name", R"({"data\u005furl":"data:;base64,AAAA","mode":"data","filename":"a"})"},
        {"nested data_url is another member's",
         R"({"mode":"data","x":{"data_url":"data:;base64,AAAA"},"filename":"a"})"},
        {"data_url null", R"({"mode":"data","data_url":null,"filename":"a"})"},
        {"url mode beside a data_url",
         R"({"mode":"url","url":"http://x/a","data_url":"data:;base64,AAAA","filename":"a"})"},
        // Errors after, inside and around the data_url, on its line and on later ones.
        {"wrong type after the data_url", R"({"mode":"data","data_url":"data:;base64,AAAA","filename":1})"},
        {"missing field at the end", R"({"mode":"data","data_url":"data:;base64,AAAA"})"},
        {"duplicate data_url", R"({"data_url":"data:;base64,AAAA","data_url":"x","mode":"data","filename":"a"})"},
        {"invalid escape", R"({"mode":"data","data_url":"data:;base64,AAAA\x","filename":"a"})"},
        {"lone low surrogate", R"({"mode":"data","data_url":"data:;base64,AA\uDC00AA","filename":"a"})"},
        {"high surrogate alone", R"({"mode":"data","data_url":"data:;base64,AA\uD800AA","filename":"a"})"},
        {"high surrogate and no low one", R"({"mode":"data","data_url":"data:;base64,AA\uD800\u0041","filename":"a"})"},
        {"bad hex digit", R"({"mode":"data","data_url":"data:;base64,AA\u00G1","filename":"a"})"},
        {"control character", "{\"mode\":\"data\",\"data_url\":\"data:;base64,AAAA\x01\",\"filename\":\"a\"}"},
        {"end inside the data_url", R"({"mode":"data","data_url":"data:;base64,AAAA)"},
        {"end inside an escape", R"({"mode":"data","data_url":"data:;base64,AA\u00)"},
        {"trailing characters", R"({"mode":"data","data_url":"data:;base64,AAAA","filename":"a"} x)"},
        {"a line break before", "{\n\"mode\":\"data\",\n \"data_url\":\"data:;base64,AAAA\",\"filename\":7}"},
        {"an error on a later line", "{\"mode\":\"data\",\"data_url\":\"data:;base64,AAAA\",\n\"filename\":7}"},
        {"data_url a number", R"({"mode":"data","data_url":12,"filename":"a"})"},
        {"array with a bad third element", R"(["data",null,"data:;base64,AA\q",null,"a"])"},
        {"array too short", R"(["data",null,"data:;base64,AA"])"},
        {"not a record", R"("data:;base64,AAAA")"},
    };
    // Every case is run under every split that splits() gives for its body.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& pieces : splits(c.body)) {
            // The trace names the split: "2 pieces, the first of 12" means the body was cut after
            // its twelfth byte.
            SCOPED_TRACE(std::to_string(pieces.size()) + " pieces, the first of " + std::to_string(pieces[0].size()));
            expect_like_whole_body(c.body, pieces);
            // Stopping at the first failure keeps one fault from being reported again for each of
            // the following splits.
            if (::testing::Test::HasFailure()) return;
        }
    }
}

TEST_F(SaveImageBodyTest, ALargeDataUrlIsWrittenAsItArrivesAndNotKept) {
    // A picture larger than the decoder's output pieces, in pieces of odd sizes.
    std::string picture;
    // i * 31 % 251 gives a byte pattern that is not periodic in 3 or 4, so a misplaced base64
    // group would show up as wrong bytes.
    for (int i = 0; i < 700000; ++i) picture += static_cast<char>(i * 31 % 251);
    static constexpr char abc[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string b64;
    // Only whole three-byte groups are encoded, with no padding; 700000 is 3 × 233333 + 1, so the
    // last byte is left out.
    for (std::size_t i = 0; i + 2 < picture.size(); i += 3) {
        const unsigned v = static_cast<unsigned char>(picture[i]) << 16 |
                           static_cast<unsigned char>(picture[i + 1]) << 8 | static_cast<unsigned char>(picture[i + 2]);
        // Each triple yields four 6-bit indices, taken from bit 18 down to bit 0.
        for (int s = 18; s >= 0; s -= 6) b64 += abc[v >> s & 63];
    }
    // The picture is cut to the 699999 bytes that were actually encoded.
    picture.resize(picture.size() / 3 * 3);
    // data_url is the last member, so the reader already knows the mode and filename before the
    // picture starts arriving.
    const std::string body = R"({"mode":"data","filename":"a","data_url":"data:;base64,)" + b64 + R"("})";
    SaveImageBody streamed;
    // Only the first half is fed, in pieces of 7919 bytes; that is a prime, and 7919 % 4 = 3, so
    // the cuts fall at every offset within a 4-character base64 group.
    const std::size_t half = body.size() / 2;
    for (std::size_t i = 0; i < half; i += 7919)
        streamed.feed(std::string_view(body).substr(i, std::min<std::size_t>(7919, half - i)));
    // Half way, a part is in a temporary file in the save root.
    EXPECT_GT(streamed.picture().size(), DataUrlDecoder::OUTPUT_PIECE / 2);
    // The save root holds exactly one entry at this point: the temporary file of the picture.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path() / "root"), fs::directory_iterator()), 1);
    streamed.feed(std::string_view(body).substr(half));
    ASSERT_TRUE(streamed.finish().has_value());
    ASSERT_TRUE(streamed.data_url_outcome().has_value());
    EXPECT_EQ(streamed.picture().size(), picture.size());
    ASSERT_TRUE(streamed.picture().commit(os::OpenDir::open(dir.path()).value(), "out").has_value());
    // == is used here rather than EXPECT_EQ, so a mismatch does not print two strings of 700 KB.
    EXPECT_TRUE(testing::read_file(dir.path() / "out") == picture);
    // After the commit the save root is empty, so the temporary file did not stay behind next to
    // the committed copy.
    EXPECT_TRUE(fs::is_empty(dir.path() / "root"));
}

}  // namespace
}  // namespace dedu

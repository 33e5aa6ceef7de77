// POST /api/folders over the real server.
#include <gtest/gtest.h>

#include <filesystem>

#include "os/os.hpp"
#include "support/api_fixture.hpp"
#include "support/platform_expect.hpp"

namespace dedu {
namespace {

namespace fs = std::filesystem;
using testing::ApiEnv;
using testing::canonical_text;
using testing::json_of;

// Each test gets a fresh fixture, so every test starts with its own ApiEnv and save root.
class FolderTest : public ::testing::Test {
protected:
    ApiEnv env;
    // Wraps the raw path in a {"path": ...} JSON body, so callers pass folder text and not JSON.
    testing::ProbeResponse create(const std::string& path) {
        return env.post("/api/folders", to_json_text(Json{{"path", path}}));
    }
};

TEST_F(FolderTest, CreatesNestedFoldersThenReportsThemExisting) {
    // The backslash works as a separator here: "a/b\\c" makes the same three nested folders as
    // "a/b/c", which is why the expected path is built from "a/b/c".
    const auto first = create("a/b\\c");
    ASSERT_EQ(first.status, 200) << first.body;
    const std::string canon = canonical_text(env.root / "a/b/c");
    EXPECT_EQ(first.body, R"({"code":0,"data":{"absolute_path":)" + to_json_text(Json(canon)) +
                              R"(,"created":true},"message":"ok"})");
    EXPECT_EQ(first.header("Access-Control-Allow-Origin"), testing::kAllowedOrigin);

    // Posting the same folders again still answers 200, with created false and the same canonical
    // absolute_path.
    const auto again = create("a/b/c");
    EXPECT_EQ(json_of(again)["data"]["created"], false);
    EXPECT_EQ(json_of(again)["data"]["absolute_path"], canon);
}

TEST_F(FolderTest, DeviceNamesAreFolderNamesBelowTheRoot) {
    // Components are not cleaned; below the canonical root device names
    // are plain names on Windows too.
    const auto r = create("CON/aux.txt/nul");
    ASSERT_EQ(r.status, 200) << r.body;
    // The expected text is built from the canonical root, because the reply reports canonical
    // paths.
    const fs::path made = testing::canonical_path(env.root) / "CON" / "aux.txt" / "nul";
    EXPECT_TRUE(fs::is_directory(made));
    EXPECT_EQ(json_of(r)["data"]["absolute_path"], os::path_to_text(made));
}

TEST_F(FolderTest, LeadingDownloadFoldersAreDropped) {
    // The leading "Downloads/DEdu" components are stripped, so only "shop" is made, directly under
    // the root.
    const auto r = create("Downloads/DEdu/shop");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(fs::is_directory(env.root / "shop"));
    EXPECT_FALSE(fs::exists(env.root / "Downloads"));
}

// Every refusal here is 400 with null data. Code 102 is used for ".." and, in the link test below,
// for escaping the root; 101 is used for the other cases, including body parse failures whose
// message carries the parser's own text.
TEST_F(FolderTest, RefusalsCarryCodeStatusAndMessage) {
    struct Case {
        std::string body;
        unsigned status;
        int code;
        std::string message;
    } cases[] = {
        {R"({"path":"a/../b"})", 400, 102, "路径不允许包含 .."},
        {R"({"path":"  "})", 400, 101, "path 不能为空"},
        {R"({"path":"."})", 400, 101, "path 解析后为空"},
        {R"({"path":"/etc"})", 400, 101, "不允许绝对路径"},
        {R"({"path":"C:/x"})", 400, 101, "不允许盘符路径"},
        {R"({"path":"a|b"})", 400, 101, "路径含非法字符: a|b"},
        {R"({"path":null})", 400, 101, "请求体解析失败: invalid type: null, expected a string at line 1 column 12"},
        {"", 400, 101, "请求体解析失败: EOF while parsing a value at line 1 column 0"},
        {"{}", 400, 101, "请求体解析失败: missing field `path` at line 1 column 2"},
    };
    for (const auto& c : cases) {
        const auto r = env.post("/api/folders", c.body);
        EXPECT_EQ(r.status, c.status) << c.body;
        EXPECT_EQ(r.header("Access-Control-Allow-Origin"), testing::kAllowedOrigin);
        const Json j = json_of(r);
        EXPECT_EQ(j["code"], c.code) << c.body;
        EXPECT_TRUE(j["data"].is_null());
        EXPECT_EQ(j["message"], c.message) << c.body;
    }
}

TEST_F(FolderTest, ExtraMembersAreIgnored) {
    // Unknown members, even deeply nested ones, do not stop "path" from being read.
    const auto r = env.post("/api/folders", R"({"x":[{"deep":[1,2,{"y":null}]}],"path":"p","z":true})");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(fs::is_directory(env.root / "p"));
}

TEST_F(FolderTest, AFileInTheWayIsAnInternalError) {
    // The first call makes "x"; a plain file is then placed where the next request needs a folder.
    ASSERT_EQ(create("x").status, 200);
    testing::write_file(env.root / "x" / "f", "data");
    const auto r = create("x/f");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(json_of(r)["code"], 104);
    // The message ends with the platform's own "already exists" failure text, so it is looked up
    // and not hard-coded.
    EXPECT_EQ(json_of(r)["message"], "创建目录失败: " + testing::os_failure_text(testing::OsFailure::Exists));
}

TEST_F(FolderTest, DeletedSaveRootIsCreatedAgain) {
    // Removing the whole root after a success shows the root is checked again on every request.
    ASSERT_EQ(create("one").status, 200);
    fs::remove_all(env.root);
    const auto r = create("two/three");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(fs::is_directory(env.root / "two/three"));
    EXPECT_EQ(json_of(r)["data"]["created"], true);
}

TEST_F(FolderTest, ALinkOutOfTheSaveRootCreatesNothingOutside) {
    fs::create_directories(env.root);
    const fs::path outside = env.dir / "outside";
    fs::create_directories(outside);
    // Some platforms or accounts cannot make folder links, so the test skips instead of failing.
    if (!testing::make_folder_link(outside, env.root / "link")) GTEST_SKIP() << testing::kNoLinksHere;
    const auto r = create("link/new/deeper");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(json_of(r)["code"], 102);
    // The message names both canonical paths: where the link resolves and the root it should be
    // under.
    EXPECT_EQ(json_of(r)["message"],
              "路径越出白名单根: " + canonical_text(outside) + " 不在 " + canonical_text(env.root) + " 下");
    // The refusal comes before any folder is made through the link.
    EXPECT_FALSE(fs::exists(outside / "new"));
}

TEST_F(FolderTest, BodyLimitIsExactly96MiB) {
    // The handler reads a body of exactly the limit (and refuses its content);
    // one byte more is refused by the framework before any handler logic.
    constexpr std::size_t limit = 100663296;
    std::string body = R"({"path":"big","pad":")";
    // Leaves room for the closing quote and brace, so the whole body is exactly 100663296 bytes
    // (96 × 1048576).
    body += std::string(limit - body.size() - 2, 'x');
    body += "\"}";
    ASSERT_EQ(body.size(), limit);
    const auto ok = env.post("/api/folders", body);
    EXPECT_EQ(ok.status, 200) << ok.body.substr(0, 200);
    EXPECT_TRUE(fs::is_directory(env.root / "big"));

    // Adds one 'x' inside the pad string, making the body limit + 1 bytes while it stays valid
    // JSON.
    body.insert(body.size() - 2, "x");
    const auto over = env.post("/api/folders", body);
    EXPECT_EQ(over.status, 413);
    // This refusal is plain text, not the JSON envelope, yet it still carries the CORS header.
    EXPECT_EQ(over.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(over.body, "Failed to buffer the request body: length limit exceeded");
    EXPECT_EQ(over.header("Access-Control-Allow-Origin"), testing::kAllowedOrigin);
}

TEST_F(FolderTest, ChunkedBodyOverTheLimitIsRefusedToo) {
    testing::HttpProbe p(env.port());
    p.send_raw(std::string("POST /api/folders HTTP/1.1\r\nHost: x\r\nOrigin: ") + testing::kAllowedOrigin +
               "\r\nTransfer-Encoding: chunked\r\n\r\n");
    // Chunked encoding sends no Content-Length, so the limit can only be enforced as data arrives.
    // 97 chunks of 1 MiB reach 97 MiB, one MiB past the limit.
    const std::string chunk(1 << 20, 'y');
    char size_line[32];
    std::snprintf(size_line, sizeof size_line, "%zx\r\n", chunk.size());
    bool refused_early = false;
    try {
        for (int i = 0; i < 97; ++i) p.send_raw(size_line + chunk + "\r\n");
    } catch (const std::exception&) {
        refused_early = true;  // the server stopped reading and closed
    }
    (void)refused_early;
    const auto r = p.read_response();
    EXPECT_EQ(r.status, 413);
    EXPECT_EQ(r.body, "Failed to buffer the request body: length limit exceeded");
}

TEST_F(FolderTest, BodyThatIsNotUtf8IsRefusedByTheFramework) {
    // The nine bytes {"path":" occupy indexes 0 to 8, so the 0xFF byte sits at index 9.
    const auto r = env.post("/api/folders", "{\"path\":\"\xFF\"}");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.body, "Request body didn't contain valid UTF-8: invalid utf-8 sequence of 1 bytes from index 9");
    // The first two bytes of a three-byte sequence end the body, so the sequence is reported as
    // incomplete rather than invalid.
    const auto cut = env.post("/api/folders", "{\"path\":\"\xE4\xB8");
    EXPECT_EQ(cut.body, "Request body didn't contain valid UTF-8: incomplete utf-8 byte sequence from index 9");
}

TEST_F(FolderTest, ExpectContinueGetsTheBodyAndTheAnswer) {
    testing::HttpProbe p(env.port());
    const std::string body = R"({"path":"via-continue"})";
    p.send_raw(std::string("POST /api/folders HTTP/1.1\r\nHost: x\r\nOrigin: ") + testing::kAllowedOrigin +
               "\r\nExpect: 100-continue\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
    // The client waits for the interim 100 status before sending the body, as the Expect header
    // requires.
    const auto cont = p.read_response();
    EXPECT_EQ(cont.status, 100);
    p.send_raw(body);
    const auto r = p.read_response();
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(fs::is_directory(env.root / "via-continue"));
}

}  // namespace
}  // namespace dedu

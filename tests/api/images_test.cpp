// POST /api/images/save over the real server, pictures downloaded from a
// local scripted server or given as data: URLs.
#include "api/handlers/images.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "api/requests.hpp"
#include "os/os.hpp"
#include "support/api_fixture.hpp"
#include "support/test_http_server.hpp"
#include "support/unwritable_dir.hpp"

namespace dedu {
namespace {

namespace fs = std::filesystem;
using testing::ApiEnv;
using testing::json_of;
using testing::TestHttpServer;
using testing::TestReply;

// Standard base64 with the "+/" alphabet and "=" padding, used to build data: URLs from test
// pictures.
std::string base64(std::string_view in) {
    static constexpr char abc[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Four characters are reserved for each started group of three bytes; 4 bytes need (4 + 2) / 3
    // * 4 = 8.
    out.reserve((in.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= in.size(); i += 3) {
        const unsigned v = static_cast<unsigned char>(in[i]) << 16 | static_cast<unsigned char>(in[i + 1]) << 8 |
                           static_cast<unsigned char>(in[i + 2]);
        out += abc[v >> 18];
        out += abc[v >> 12 & 63];
        out += abc[v >> 6 & 63];
        out += abc[v & 63];
    }
    // A remainder of 1 or 2 bytes becomes one padded group: a single zero byte gives "AA==", and
    // two bytes give three characters and one "=".
    if (const std::size_t rest = in.size() - i; rest > 0) {
        unsigned v = static_cast<unsigned char>(in[i]) << 16;
        if (rest == 2) v |= static_cast<unsigned char>(in[i + 1]) << 8;
        out += abc[v >> 18];
        out += abc[v >> 12 & 63];
        out += rest == 2 ? abc[v >> 6 & 63] : '=';
        out += '=';
    }
    return out;
}

// fs::canonical resolves links and throws when the path does not exist, so callers check existence
// first.
std::string canonical_text(const fs::path& p) { return fs::canonical(p).string(); }

// This builds the refusal text for a path that leaves the save root, from the canonical forms of
// both paths, exactly as the handler reports it.
std::string outside_message(const fs::path& candidate, const fs::path& root) {
    return "路径越出白名单根: " + canonical_text(candidate) + " 不在 " + canonical_text(root) + " 下";
}

// Temporary files the handler may have left in a folder.
std::vector<std::string> temp_files_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().starts_with(".dedu-tmp-")) out.push_back(e.path().filename().string());
    return out;
}

// The default data URL "AAAA" decodes to three zero bytes, as DataUrlIsDecodedIntoTheSaveRoot
// checks.
Json data_request(std::string filename, std::string data_url = "data:image/png;base64,AAAA") {
    return Json{{"mode", "data"}, {"data_url", std::move(data_url)}, {"filename", std::move(filename)}};
}

Json url_request(std::string url, std::string filename = "pic.png") {
    return Json{{"mode", "url"}, {"url", std::move(url)}, {"filename", std::move(filename)}};
}

class ImageSaveTest : public ::testing::Test {
protected:
    ApiEnv env;
    TestHttpServer http;

    // The request body is serialized to JSON text and posted to the save endpoint.
    testing::ProbeResponse save(const Json& body) { return env.post("/api/images/save", to_json_text(body)); }

    // A refusal: its status, code, null data and message.
    void expect_refused(const testing::ProbeResponse& r, unsigned status, int code, const std::string& message,
                        const std::string& what) {
        EXPECT_EQ(r.status, status) << what << ": " << r.body;
        // The CORS header is expected on refusals as well as on successes.
        EXPECT_EQ(r.header("Access-Control-Allow-Origin"), testing::kAllowedOrigin) << what;
        const Json j = json_of(r);
        EXPECT_EQ(j["code"], code) << what;
        EXPECT_TRUE(j["data"].is_null()) << what;
        EXPECT_EQ(j["message"], message) << what;
    }
    // A success: the reply names the canonical path of `file`, returned.
    std::string expect_saved(const testing::ProbeResponse& r, const fs::path& file, const std::string& what) {
        EXPECT_EQ(r.status, 200) << what << ": " << r.body.substr(0, 300);
        // This returns early, before canonical_text is called, because fs::canonical would throw
        // on a file that was never written.
        if (r.status != 200 || !fs::exists(file)) {
            ADD_FAILURE() << what << ": " << file << " not written";
            return {};
        }
        const std::string canon = canonical_text(file);
        EXPECT_EQ(json_of(r)["data"]["absolute_path"], canon) << what;
        return canon;
    }
};

TEST_F(ImageSaveTest, DataUrlIsDecodedIntoTheSaveRoot) {
    const auto r = save(data_request("a.png"));
    ASSERT_EQ(r.status, 200) << r.body;
    const fs::path file = env.root / "a.png";
    // The whole reply is compared byte for byte, which fixes its member order and the canonical
    // path inside it.
    EXPECT_EQ(r.body, R"({"code":0,"data":{"absolute_path":")" + canonical_text(file) + R"("},"message":"ok"})");
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), testing::kAllowedOrigin);
    EXPECT_EQ(testing::read_file(file), std::string(3, '\0'));
    EXPECT_TRUE(temp_files_in(env.root).empty());
}

// The process's umask, read without changing it.
mode_t current_umask() {
    // The value is read from /proc because calling umask() to read it would also change it.
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("Umask:")) return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
    ADD_FAILURE() << "no Umask line in /proc/self/status";
    // After recording the failure, 022 is returned so the caller can still compute an expected
    // mode.
    return 022;
}

TEST_F(ImageSaveTest, ASavedFileGetsTheModeOfAnyNewFile) {
    // Written through a temporary file, the picture still gets 0666 less the
    // umask, not the private mode of a temporary file.
    const auto r = save(data_request("mode.png"));
    ASSERT_EQ(r.status, 200) << r.body;
    struct stat st {};
    ASSERT_EQ(::stat((env.root / "mode.png").c_str(), &st), 0);
    // With a umask of 022 the expected mode is 0666 & ~022 = 0644; 07777 keeps the permission bits
    // and drops the file-type bits.
    EXPECT_EQ(st.st_mode & 07777, 0666 & ~current_umask());
}

TEST_F(ImageSaveTest, RecordFormsAndParseErrors) {
    // The array form in declared order; a missing url is ignored for mode data.
    const auto arr = env.post("/api/images/save", R"(["data",null,"data:;base64,AA",null,"arr.bin"])");
    EXPECT_EQ(arr.status, 200) << arr.body;
    EXPECT_EQ(testing::read_file(env.root / "arr.bin"), std::string(1, '\0'));

    struct Case {
        std::string body;
        std::string message;
    } cases[] = {
        {"{}", "请求体解析失败: missing field `mode` at line 1 column 2"},
        {R"({"mode":"data","filename":null})",
         "请求体解析失败: invalid type: null, expected a string at line 1 column 30"},
        {R"(["data",null,"data:;base64,AA",null])",
         "请求体解析失败: invalid length 4, expected struct SaveImageRequest with 5 elements at line 1 column 36"},
        {"", "请求体解析失败: EOF while parsing a value at line 1 column 0"},
    };
    // Every parse error is a 400 with code 101, and its message carries the reader's text with
    // line and column.
    for (const auto& c : cases) expect_refused(env.post("/api/images/save", c.body), 400, 101, c.message, c.body);
}

TEST_F(ImageSaveTest, ModeAndUrlRefusals) {
    struct Case {
        Json body;
        std::string message;
    } cases[] = {
        {Json{{"mode", "URL"}, {"url", "http://x/a.png"}, {"filename", "a.png"}},
         "mode 非法: URL（仅支持 url / data）"},
        {Json{{"mode", " url"}, {"url", "http://x/a.png"}, {"filename", "a.png"}},
         "mode 非法:  url（仅支持 url / data）"},
        {Json{{"mode", "zip"}, {"filename", "a.png"}}, "mode 非法: zip（仅支持 url / data）"},
        {Json{{"mode", "url"}, {"filename", "a.png"}}, "mode=url 时 url 字段必填"},
        {Json{{"mode", "url"}, {"url", nullptr}, {"filename", "a.png"}}, "mode=url 时 url 字段必填"},
        {Json{{"mode", "data"}, {"url", "http://x/a.png"}, {"filename", "a.png"}}, "mode=data 时 data_url 字段必填"},
        {url_request(""), "url 仅允许 http(s) 协议: "},
        {url_request(" http://127.0.0.1/a.png"), "url 仅允许 http(s) 协议:  http://127.0.0.1/a.png"},
        {url_request("HTTP://127.0.0.1/a.png"), "url 仅允许 http(s) 协议: HTTP://127.0.0.1/a.png"},
        {url_request("file:///etc/hostname"), "url 仅允许 http(s) 协议: file:///etc/hostname"},
        {data_request("a.png", "data:image/png,AAAA"), "v1.0 仅支持 base64 dataURL（data:image/...;base64,...）"},
        {data_request("a.png", "data:image/png;base64,A"), "data_url base64 解码失败"},
        {data_request("a.png", "data:image/png;base64,   "), "图片内容为空"},
    };
    // The cases show that mode is compared exactly, with no case folding and no trimming, and so
    // is the http(s) scheme of url.
    for (const auto& c : cases) expect_refused(save(c.body), 400, 101, c.message, c.body.dump());
    EXPECT_FALSE(fs::exists(env.root / "a.png"));
    // No case reached the test server, so each url check is done before any fetch.
    EXPECT_TRUE(http.requests().empty());

    // mode data ignores a missing url.
    expect_saved(save(data_request("only-data.png")), env.root / "only-data.png", "data without url");
}

TEST_F(ImageSaveTest, FilenameRules) {
    // "图" is three bytes, so 66 copies plus "ab" make 200 bytes and 67 copies make 201; the length
    // limit counts bytes, not characters.
    const std::string cjk = "图";  // three bytes of UTF-8
    std::string cjk66, cjk67;
    for (int i = 0; i < 66; ++i) cjk66 += cjk;
    cjk67 = cjk66 + cjk;
    const std::string bytes200 = cjk66 + "ab";
    ASSERT_EQ(bytes200.size(), 200u);
    ASSERT_EQ(cjk67.size(), 201u);

    struct Case {
        std::string filename;
        // The name is trimmed before the length check, so padding a 201-byte name with spaces is
        // still refused; U+3000 counts as white space.
        std::optional<std::string> refusal;  // none: saved under `saved_as`
        std::string saved_as = {};
    } cases[] = {
        {"", "filename 不能为空"},
        {" \t\u3000 ", "filename 不能为空"},
        {cjk67, "filename 过长（>200）"},
        {"  " + cjk67 + "  ", "filename 过长（>200）"},
        {".", "filename 非法"},
        {" .. ", "filename 非法"},
        {"a/b", "filename 不允许包含路径分隔符"},
        {"a\\b", "filename 不允许包含路径分隔符"},
        {"a:b", "filename 含非法字符: a:b"},
        {"a*b?", "filename 含非法字符: a*b?"},
        {"<a>|\"", "filename 含非法字符: <a>|\""},
        {"a\x01.png", "filename 含非法字符: a\x01.png"},
        {"a\x7f.png", "filename 含非法字符: a\x7f.png"},
        {"a\u0085b.png", "filename 含非法字符: a\u0085b.png"},
        {"con.png", "filename 为保留设备名: con.png"},
        {"Con.jpg", "filename 为保留设备名: Con.jpg"},
        {"AUX", "filename 为保留设备名: AUX"},
        {" lpt9.tar.gz", "filename 为保留设备名: lpt9.tar.gz"},
        {bytes200, std::nullopt, bytes200},
        {"  trimmed.png\u3000", std::nullopt, "trimmed.png"},
        {"...", std::nullopt, "..."},
        {"COM¹.png", std::nullopt, "COM¹.png"},
        {"CON .png", std::nullopt, "CON .png"},
        {"COM0.png", std::nullopt, "COM0.png"},
        {"trailing. ", std::nullopt, "trailing."},
        {".hidden", std::nullopt, ".hidden"},
    };
    // The cases show that reserved device names are matched case-insensitively on the part before
    // the first dot ("lpt9.tar.gz"), while "CON .png", "COM0" and "COM¹" pass; trailing white
    // space is trimmed but a trailing dot is kept.
    for (const auto& c : cases) {
        const auto r = save(data_request(c.filename));
        if (c.refusal) {
            expect_refused(r, 400, 101, *c.refusal, c.filename);
        } else {
            expect_saved(r, env.root / c.saved_as, c.filename);
        }
    }
    // No case, refused or saved, leaves a temporary file in the save root.
    EXPECT_TRUE(temp_files_in(env.root).empty());
}

TEST_F(ImageSaveTest, FolderIsValidatedAndCreated) {
    // An empty folder is refused with code 101, while a folder containing ".." gets code 102.
    expect_refused(save(Json{{"mode", "data"}, {"data_url", "data:;base64,AAAA"}, {"folder", ""}, {"filename", "a"}}),
                   400, 101, "path 不能为空", "empty folder");
    expect_refused(
        save(Json{{"mode", "data"}, {"data_url", "data:;base64,AAAA"}, {"folder", "a/../b"}, {"filename", "a"}}), 400,
        102, "路径不允许包含 ..", "dot-dot folder");

    expect_saved(
        save(Json{{"mode", "data"}, {"data_url", "data:;base64,AAAA"}, {"folder", nullptr}, {"filename", "n"}}),
        env.root / "n", "null folder");
    // A backslash in the folder acts as a separator, so "shop\\2025/x" becomes the nested folders
    // shop/2025/x.
    expect_saved(
        save(Json{
            {"mode", "data"}, {"data_url", "data:;base64,AAAA"}, {"folder", "shop\\2025/x"}, {"filename", "f.png"}}),
        env.root / "shop/2025/x/f.png", "nested folder");

    // The folder is made before the mode is looked at.
    expect_refused(save(Json{{"mode", "zip"}, {"folder", "a/b"}, {"filename", "a.png"}}), 400, 101,
                   "mode 非法: zip（仅支持 url / data）", "mode zip");
    // The folder exists even though the request was refused for its mode.
    EXPECT_TRUE(fs::is_directory(env.root / "a/b"));
    EXPECT_FALSE(fs::exists(env.root / "a/b/a.png"));

    // A file in the folder's way.
    testing::write_file(env.root / "plain", "x");
    // A regular file where a folder is needed is a server-side error, 500 with code 104, carrying
    // the OS error text.
    expect_refused(
        save(Json{{"mode", "data"}, {"data_url", "data:;base64,AAAA"}, {"folder", "plain/sub"}, {"filename", "a"}}),
        500, 104, "创建目录失败: File exists (os error 17)", "file in the way");
}

TEST_F(ImageSaveTest, DownloadsThePictureWithNoHeadersOfItsOwn) {
    // The length is given explicitly, so the string constructor keeps the NUL byte instead of
    // stopping at it.
    http.set("/a.png", TestReply::text(200, std::string("\x89PNG\r\n\x1a\n\0\x01", 10)));
    const auto r =
        save(Json{{"mode", "url"}, {"url", http.url("/a.png?v=1")}, {"folder", "dl"}, {"filename", "a.png"}});
    expect_saved(r, env.root / "dl/a.png", "download");
    EXPECT_EQ(testing::read_file(env.root / "dl/a.png"), std::string("\x89PNG\r\n\x1a\n\0\x01", 10));
    const auto requests = http.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& req = requests.front();
    EXPECT_EQ(req.method, "GET");
    // The query string is kept in the request target.
    EXPECT_EQ(req.target, "/a.png?v=1");
    // The fetch sends no User-Agent header.
    EXPECT_FALSE(req.header("User-Agent"));
}

TEST_F(ImageSaveTest, DownloadFailures) {
    http.set("/gone.png", TestReply::text(404, "nope"));
    http.set("/busy.png", TestReply::text(503, "later"));
    http.set("/odd.png", TestReply::text(599, "odd"));
    http.set("/empty.png", TestReply::text(204, ""));
    http.set("/zero.png", TestReply::text(200, ""));
    http.set("/ok.png", TestReply::text(200, "picture"));
    // A 3xx that is not followed is the answer.
    http.set("/choices.png", TestReply::redirect("/ok.png", 300));
    struct Case {
        std::string target;
        int code;
        std::string message;
    } cases[] = {
        {"/gone.png", 103, "下载返回非 2xx: 404 Not Found"},
        {"/unscripted.png", 103, "下载返回非 2xx: 404 Not Found"},
        {"/busy.png", 103, "下载返回非 2xx: 503 Service Unavailable"},
        {"/odd.png", 103, "下载返回非 2xx: 599 <unknown-status>"},
        {"/redirect/2/gone.png", 103, "下载返回非 2xx: 404 Not Found"},
        {"/choices.png", 103, "下载返回非 2xx: 300 Multiple Choices"},
        {"/empty.png", 101, "图片内容为空"},
        {"/zero.png", 101, "图片内容为空"},
    };
    // The /unscripted.png path is answered with 404 by the test server, and 599 has no known
    // reason phrase; both statuses appear in the refusal text.
    for (const auto& c : cases) expect_refused(save(url_request(http.url(c.target))), 400, c.code, c.message, c.target);
    EXPECT_FALSE(fs::exists(env.root / "pic.png"));

    // Ten redirects are followed, the eleventh is not.
    expect_saved(save(url_request(http.url("/redirect/10/ok.png"), "ten.png")), env.root / "ten.png", "10 hops");
    EXPECT_EQ(testing::read_file(env.root / "ten.png"), "picture");
    const auto beyond = save(url_request(http.url("/redirect/11/ok.png"), "eleven.png"));
    EXPECT_EQ(beyond.status, 400);
    EXPECT_EQ(json_of(beyond)["code"], 103);
    EXPECT_TRUE(json_of(beyond)["message"].get<std::string>().starts_with("下载失败: ")) << beyond.body;
    // The message must carry some detail after its prefix.
    EXPECT_GT(json_of(beyond)["message"].get<std::string>().size(), std::string("下载失败: ").size());
    EXPECT_FALSE(fs::exists(env.root / "eleven.png"));

    // Nobody listens on this port.
    const auto refused = save(url_request("http://127.0.0.1:1/a.png"));
    // A refused connection is also code 103, with the same prefix as a failed download.
    EXPECT_EQ(json_of(refused)["code"], 103);
    EXPECT_TRUE(json_of(refused)["message"].get<std::string>().starts_with("下载失败: ")) << refused.body;
}

TEST(ImageSaveTimeout, SilentServerAndStalledBodyFailDifferently) {
    // The fetch timeout is cut to 500 ms so that both stalls end quickly.
    ApiEnv env(nullptr, [](ServerConfig& c) { c.fetch_timeout = std::chrono::milliseconds(500); });
    TestHttpServer http;
    TestReply silent;
    silent.never_answer = true;
    http.set("/silent.png", silent);
    TestReply stalled = TestReply::generated(100000);
    // This server sends 1000 of 100000 bytes and then goes quiet, so the timeout strikes while the
    // body is being read rather than while waiting for the answer.
    stalled.stall_after = 1000;
    http.set("/stalled.png", stalled);
    struct Case {
        std::string target;
        std::string prefix;
    } cases[] = {
        {"/silent.png", "下载失败: "},
        {"/stalled.png", "读取下载内容失败: "},
    };
    // The two stalls are told apart by their prefixes: no answer at all gives the failed-download
    // prefix, and a stalled body gives the failed-read prefix.
    for (const auto& c : cases) {
        const auto r = env.post("/api/images/save", to_json_text(url_request(http.url(c.target))));
        EXPECT_EQ(r.status, 400) << r.body;
        const Json j = json_of(r);
        EXPECT_EQ(j["code"], 103) << c.target;
        const std::string message = j["message"];
        EXPECT_TRUE(message.starts_with(c.prefix)) << message;
        EXPECT_GT(message.size(), c.prefix.size()) << message;
    }
    EXPECT_FALSE(fs::exists(env.root / "pic.png"));
}

TEST_F(ImageSaveTest, SizeLimitFromADataUrl) {
    struct Case {
        std::size_t bytes;
        bool saved;
    } cases[] = {{MAX_IMAGE_BYTES, true}, {MAX_IMAGE_BYTES + 1, false}};
    for (const auto& c : cases) {
        const std::string picture = testing::generated_body(c.bytes);
        const auto r = save(data_request("big.bin", "data:image/png;base64," + base64(picture)));
        if (c.saved) {
            expect_saved(r, env.root / "big.bin", "exactly 64 MiB");
            EXPECT_TRUE(testing::read_file(env.root / "big.bin") == picture);
        } else {
            expect_refused(r, 400, 101, "图片过大（67108865 bytes > 64MB）", "64 MiB + 1");
            // The file saved by the first case is untouched by the second, refused save.
            EXPECT_EQ(fs::file_size(env.root / "big.bin"), MAX_IMAGE_BYTES);  // the first one stays
        }
    }
}

TEST_F(ImageSaveTest, SizeLimitFromADownload) {
    auto reply = [](std::uint64_t bytes, bool chunked) {
        TestReply r = TestReply::generated(bytes);
        r.chunked = chunked;
        return r;
    };
    http.set("/exact.bin", reply(MAX_IMAGE_BYTES, false));
    http.set("/exact-chunked.bin", reply(MAX_IMAGE_BYTES, true));
    http.set("/over.bin", reply(MAX_IMAGE_BYTES + 1, false));
    http.set("/over-chunked.bin", reply(MAX_IMAGE_BYTES + 1, true));
    // 100 << 20 is 104857600 bytes; a download that announces this length is refused from its
    // headers, and the message names the announced length.
    http.set("/announced.bin", reply(100 << 20, false));
    const std::string picture = testing::generated_body(MAX_IMAGE_BYTES);
    struct Case {
        std::string target;
        std::optional<std::string> refusal;
    } cases[] = {
        {"/exact.bin", std::nullopt},
        {"/exact-chunked.bin", std::nullopt},
        {"/over.bin", "图片过大（67108865 bytes > 64MB）"},
        {"/over-chunked.bin", "图片过大（67108865 bytes > 64MB）"},
        // Refused at the head, naming the announced length.
        {"/announced.bin", "图片过大（104857600 bytes > 64MB）"},
    };
    for (const auto& c : cases) {
        // The file is named after the target without its leading slash, e.g. "exact.bin".
        const std::string name = c.target.substr(1);
        const auto r = save(url_request(http.url(c.target), name));
        if (c.refusal) {
            expect_refused(r, 400, 101, *c.refusal, c.target);
            EXPECT_FALSE(fs::exists(env.root / name)) << c.target;
        } else {
            expect_saved(r, env.root / name, c.target);
            EXPECT_TRUE(testing::read_file(env.root / name) == picture) << c.target;
        }
    }
}

TEST_F(ImageSaveTest, AnEndlessBodyIsCutSoonAfterTheLimit) {
    // 1 GiB without a length: reading must stop just past 64 MiB and name the
    // count read so far.
    TestReply endless = TestReply::generated(std::uint64_t{1} << 30);
    endless.chunked = true;
    http.set("/endless.bin", endless);
    const auto r = save(url_request(http.url("/endless.bin")));
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(json_of(r)["code"], 101);
    const std::string message = json_of(r)["message"];
    const std::string head = "图片过大（", tail = " bytes > 64MB）";
    ASSERT_TRUE(message.starts_with(head) && message.ends_with(tail)) << message;
    // The byte count is cut from between the fixed head and tail of the message.
    const std::uint64_t count = std::stoull(message.substr(head.size(), message.size() - head.size() - tail.size()));
    EXPECT_GT(count, MAX_IMAGE_BYTES);
    // Reading stops less than 1 MiB past the limit, although the stream would go on for 1 GiB.
    EXPECT_LT(count, MAX_IMAGE_BYTES + (1u << 20));
}

TEST_F(ImageSaveTest, SavingAgainReplacesTheFile) {
    const auto first = save(data_request("same.png", "data:;base64,Zmlyc3QgdmVyc2lvbg=="));
    const std::string path = expect_saved(first, env.root / "same.png", "first");
    const auto second = save(data_request("same.png", "data:;base64,Mm5k"));
    // The second save answers with the same canonical path as the first.
    EXPECT_EQ(expect_saved(second, env.root / "same.png", "second"), path);
    // "Mm5k" decodes to "2nd".
    EXPECT_EQ(testing::read_file(env.root / "same.png"), "2nd");
    EXPECT_TRUE(temp_files_in(env.root).empty());
}

TEST_F(ImageSaveTest, SavingOverALargerOrSmallerFileReplacesItWhole) {
    http.set("/small.png", TestReply::text(200, "small"));
    http.set("/large.bin", TestReply::generated(3 << 20));
    struct Case {
        const char* name;
        std::string old_content;
        Json request;
        std::string picture;
    } cases[] = {
        {"data over larger", testing::generated_body(2 << 20), data_request("over.png", "data:;base64,Mm5k"), "2nd"},
        {"download over larger", testing::generated_body(2 << 20), url_request(http.url("/small.png"), "over.png"),
         "small"},
        {"download over smaller", "tiny", url_request(http.url("/large.bin"), "over.png"),
         testing::generated_body(3 << 20)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // create_directories does nothing once the root exists; it is needed only before the first
        // old file is written.
        fs::create_directories(env.root);
        testing::write_file(env.root / "over.png", c.old_content);
        expect_saved(save(c.request), env.root / "over.png", c.name);
        // After the save, no tail of a longer old file remains and no part of the new picture is
        // missing.
        EXPECT_TRUE(testing::read_file(env.root / "over.png") == c.picture);
        EXPECT_TRUE(temp_files_in(env.root).empty());
    }
}

TEST_F(ImageSaveTest, ADownloadThatFailsMidBodyLeavesNoFile) {
    TestReply cut = TestReply::generated(4 << 20);
    // The connection is cut after 1 MiB of the announced 4 MiB.
    cut.cut_after = 1 << 20;
    http.set("/cut.bin", cut);
    const auto r =
        save(Json{{"mode", "url"}, {"url", http.url("/cut.bin")}, {"folder", "dl"}, {"filename", "cut.bin"}});
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(json_of(r)["code"], 103);
    EXPECT_TRUE(json_of(r)["message"].get<std::string>().starts_with("读取下载内容失败: ")) << r.body;
    // The folder dl was created for the download but holds nothing after it fails.
    EXPECT_TRUE(fs::is_empty(env.root / "dl"));
    EXPECT_TRUE(temp_files_in(env.root).empty());
}

TEST_F(ImageSaveTest, ABodyFoundBadAfterItsPictureWasPartlyDecodedLeavesNoFile) {
    // Megabytes of the picture are decoded into a temporary file before the
    // fault shows; each refusal is the one the checks give in their order.
    const std::string picture = testing::generated_body(3 << 20);
    const std::string good = "data:image/png;base64," + base64(picture);
    // The character eight places from the end is replaced by '*', so the length stays the same; a
    // data URL ending "ABCDEFGH" ends "*BCDEFGH".
    const std::string bad_near_end = good.substr(0, good.size() - 8) + "*" + good.substr(good.size() - 7);
    // The folder and data_url come before filename, so decoding begins before the rest of the body
    // is read.
    auto body_of = [](const std::string& data_url, const std::string& rest) {
        return R"({"mode":"data","folder":"sub","data_url":")" + data_url + "\"" + rest;
    };
    // The expected text for a parse error is the reader's own message on the whole body, behind
    // the same prefix the handler adds.
    auto parse_error = [](const std::string& body) {
        return "请求体解析失败: " + json_read::read_record<SaveImageRequest>(body).error();
    };
    // The cases fix the order of checks: mode first, then filename, then the body's syntax, and
    // base64 last.
    struct Case {
        const char* name;
        std::string body;
        int code;
        std::string message;  // empty: the reader's text for the whole body
    } cases[] = {
        {"base64 bad near its end", body_of(bad_near_end, R"(,"filename":"a.png"})"), 101, "data_url base64 解码失败"},
        {"a member of the wrong type after it", body_of(good, R"(,"filename":1})"), 101, ""},
        {"the record not closed", body_of(good, R"(,"filename":"a.png")"), 101, ""},
        {"trailing characters", body_of(good, R"(,"filename":"a.png"} x)"), 101, ""},
        {"a bad name checked first", body_of(bad_near_end, R"(,"filename":" "})"), 101, "filename 不能为空"},
        {"a bad mode checked first", R"({"mode":"zip","folder":"sub","data_url":")" + good + R"(","filename":"a.png"})",
         101, "mode 非法: zip（仅支持 url / data）"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string message = c.message.empty() ? parse_error(c.body) : c.message;
        expect_refused(env.post("/api/images/save", c.body), 400, c.code, message, c.name);
        EXPECT_FALSE(fs::exists(env.root / "sub" / "a.png"));
        EXPECT_TRUE(temp_files_in(env.root).empty());
        // sub may or may not exist, depending on how far the save got before its refusal.
        if (fs::exists(env.root / "sub")) {
            EXPECT_TRUE(temp_files_in(env.root / "sub").empty());
        }
    }
    // The same body with its fault mended is saved.
    expect_saved(env.post("/api/images/save", body_of(good, R"(,"filename":"a.png"})")), env.root / "sub" / "a.png",
                 "good");
    EXPECT_TRUE(testing::read_file(env.root / "sub" / "a.png") == picture);
}

TEST_F(ImageSaveTest, LinksOutOfTheSaveRootAreRefusedAndNothingIsWrittenOutside) {
    fs::create_directories(env.root);
    const fs::path outside = env.dir / "outside";
    fs::create_directories(outside);
    testing::write_file(outside / "victim.png", "precious");
    // One directory link, one file link and two dangling links all lead from the save root to
    // outside it.
    fs::create_directory_symlink(outside, env.root / "link");
    fs::create_symlink(outside / "victim.png", env.root / "evil.png");
    fs::create_symlink(outside / "missing", env.root / "dangling");
    fs::create_symlink(outside / "missing.png", env.root / "dangling.png");

    struct Case {
        std::optional<std::string> folder;
        std::string filename;
        std::optional<std::string> message;  // none: refused with some other text
    } cases[] = {
        {"link", "a.png", outside_message(outside, env.root)},
        {"link/new/deeper", "a.png", outside_message(outside, env.root)},
        {std::nullopt, "evil.png", outside_message(outside / "victim.png", env.root)},
        {"dangling/sub", "a.png", std::nullopt},
        {std::nullopt, "dangling.png", std::nullopt},
    };
    for (const auto& c : cases) {
        Json body = data_request(c.filename);
        if (c.folder) body["folder"] = *c.folder;
        const auto r = save(body);
        const std::string what = c.folder.value_or("") + " " + c.filename;
        // Every case is refused; only those with a known message also have their code and text
        // checked.
        EXPECT_NE(r.status, 200) << what << ": " << r.body;
        if (c.message) expect_refused(r, 400, 102, *c.message, what);
    }
    EXPECT_EQ(testing::read_file(outside / "victim.png"), "precious");
    std::vector<std::string> outside_entries;
    for (const auto& e : fs::directory_iterator(outside)) outside_entries.push_back(e.path().filename().string());
    EXPECT_EQ(outside_entries, std::vector<std::string>{"victim.png"});
    // evil.png is still a link, so the refused save did not replace it with a file.
    EXPECT_TRUE(fs::is_symlink(env.root / "evil.png"));
    EXPECT_TRUE(temp_files_in(env.root).empty());
}

// The target folder moved while the picture is downloaded into it, and a
// link out of the save root put at its name: the picture goes into the
// folder that was opened and checked, wherever it now is, if that is still
// inside the save root; never through the link. The reply names where it is.
TEST_F(ImageSaveTest, AFolderMovedWhileThePictureArrivesKeepsItOnlyInsideTheRoot) {
    const fs::path outside = env.dir / "outside";
    struct Row {
        const char* name;
        fs::path moved;
        bool saved;  // else refused: the opened folder lies outside now
    } rows[] = {
        {"moved inside the save root", env.root / "moved", true},
        {"moved out of the save root", outside / "moved", false},
    };
    // A held reply is answered only when release_held() is called, which keeps the download open
    // while the folder is moved.
    http.set("/slow.png", TestReply{.body = "picture", .held = true});
    std::size_t requests = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fs::create_directories(outside);
        Json body = url_request(http.url("/slow.png"));
        body["folder"] = "sub";
        auto reply = std::async(std::launch::async, [&] { return save(body); });
        // The server's request count grows over the rows, so each row waits for one request more
        // than the last.
        ASSERT_TRUE(http.wait_for_requests(++requests));  // the temporary file is open in root/sub
        ASSERT_EQ(temp_files_in(env.root / "sub").size(), 1u);
        fs::rename(env.root / "sub", row.moved);
        // The link put at the old name leads outside the save root, so a path-based write would
        // escape through it.
        fs::create_directory_symlink(outside, env.root / "sub");
        http.release_held();
        const auto r = reply.get();
        if (row.saved) {
            expect_saved(r, row.moved / "pic.png", row.name);
            EXPECT_EQ(testing::read_file(row.moved / "pic.png"), "picture");
        } else {
            // The refusal names the moved folder's canonical path, which now lies outside the save
            // root.
            expect_refused(r, 400, 102, outside_message(row.moved, env.root), row.name);
            EXPECT_TRUE(fs::is_empty(row.moved));
        }
        EXPECT_TRUE(temp_files_in(row.moved).empty());
        EXPECT_FALSE(fs::exists(outside / "pic.png"));
        // fs::remove deletes the link itself, not the folder it points to.
        fs::remove(env.root / "sub");
        fs::remove_all(outside);
        // The next row's download is held again.
        http.hold_again();
    }
}

// Temporary files that a killed save left behind go once they are an hour
// old, from the folder the picture is written into (a data: URL is decoded
// into the save root first, but written into its folder); a fresh one may
// belong to a save in flight and stays.
TEST_F(ImageSaveTest, OldTemporaryFilesOfTheFolderWrittenAreRemoved) {
    http.set("/p.png", TestReply::text(200, "png"));
    struct Row {
        const char* name;
        Json body;
        std::optional<std::string> folder;
    } rows[] = {
        {"data: URL into the save root", data_request("a.png"), std::nullopt},
        {"data: URL into a folder", data_request("b.png"), "sub"},
        {"download into a folder", url_request(http.url("/p.png")), "sub2"},
    };
    for (Row& row : rows) {
        SCOPED_TRACE(row.name);
        const fs::path written = row.folder ? env.root / *row.folder : env.root;
        // The same files go into the save root and into the written folder; for the first row
        // these are the same folder, and the second write just overwrites the first.
        for (const fs::path& folder : {env.root, written}) {
            fs::create_directories(folder);
            testing::write_file(folder / ".dedu-tmp-old00000", "left by a kill");
            testing::write_file(folder / ".dedu-tmp-fresh000", "in flight");
            testing::write_file(folder / "old.png", "a picture");
            fs::last_write_time(folder / ".dedu-tmp-old00000",
                                fs::file_time_type::clock::now() - std::chrono::hours(2));
            fs::last_write_time(folder / "old.png", fs::file_time_type::clock::now() - std::chrono::hours(2));
        }
        if (row.folder) row.body["folder"] = *row.folder;
        ASSERT_EQ(save(row.body).status, 200);
        // Only the backdated temporary file is removed; the fresh one stays.
        EXPECT_EQ(temp_files_in(written), std::vector<std::string>{".dedu-tmp-fresh000"});
        // old.png is as old as the removed file but lacks the prefix, so it stays.
        EXPECT_TRUE(fs::exists(written / "old.png"));
        if (row.folder) {
            // When a folder is given, the save root keeps both of its temporary files.
            EXPECT_EQ(temp_files_in(env.root).size(), 2u) << "the save root is not written";
        }
    }
}

TEST_F(ImageSaveTest, ADirectoryAtTheTargetNameIsAWriteErrorAndLeavesNoTemporaryFile) {
    fs::create_directories(env.root / "taken.png");
    testing::write_file(env.root / "taken.png" / "inside", "kept");
    // The target name being a folder is a 500 with code 104, carrying the OS error text.
    expect_refused(save(data_request("taken.png")), 500, 104, "写文件失败: Is a directory (os error 21)", "dir");
    // The folder and the file inside it are left untouched.
    EXPECT_EQ(testing::read_file(env.root / "taken.png" / "inside"), "kept");
    EXPECT_TRUE(temp_files_in(env.root).empty());
}

// Lowers the process's file-size limit so that writes past it fail (root
// included) with EFBIG instead of a signal.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        // SIGXFSZ is ignored first, so that a write past the limit fails with EFBIG instead of
        // ending the process.
        old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &old_);
        rlimit lowered = old_;
        // Only the soft limit is lowered, so the destructor can raise it back up to the old value.
        lowered.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &lowered);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &old_);
        std::signal(SIGXFSZ, old_handler_);
    }

private:
    rlimit old_{};
    void (*old_handler_)(int) = nullptr;
};

TEST_F(ImageSaveTest, AFailedWriteKeepsTheOldFileWhole) {
    const std::string old_content = "old picture";
    ASSERT_EQ(save(data_request("keep.png", "data:;base64," + base64(old_content))).status, 200);
    const std::string big = testing::generated_body(1 << 20);
    const std::string body = to_json_text(data_request("keep.png", "data:;base64," + base64(big)));
    testing::ProbeResponse r;
    {
        // The limit covers the whole process while this block runs, so only this one request
        // writes under it.
        FileSizeLimit limit(64 * 1024);
        r = env.post("/api/images/save", body);
    }
    expect_refused(r, 500, 104, "写文件失败: File too large (os error 27)", "over the file-size limit");
    const std::string kept = testing::read_file(env.root / "keep.png");
    // == keeps a failure from printing a megabyte; the old file stays whole because the new bytes
    // go into a temporary file first.
    EXPECT_TRUE(kept == old_content) << kept.size() << " bytes instead of the old " << old_content.size();
    EXPECT_TRUE(temp_files_in(env.root).empty());
}

TEST_F(ImageSaveTest, AFailedWriteDuringADownloadKeepsTheOldFileWhole) {
    // The download is read to its end, so its own faults would come first.
    http.set("/big.bin", TestReply::generated(1 << 20));
    fs::create_directories(env.root);
    testing::write_file(env.root / "keep.png", "old picture");
    testing::ProbeResponse r;
    {
        // The 1 MiB download is larger than the 64 KiB limit, so writing it fails partway through.
        FileSizeLimit limit(64 * 1024);
        r = save(url_request(http.url("/big.bin"), "keep.png"));
    }
    expect_refused(r, 500, 104, "写文件失败: File too large (os error 27)", "over the file-size limit");
    EXPECT_EQ(testing::read_file(env.root / "keep.png"), "old picture");
    EXPECT_TRUE(temp_files_in(env.root).empty());
}

TEST_F(ImageSaveTest, AReadOnlyFolderIsAWriteError) {
    fs::create_directories(env.root / "ro");
    testing::write_file(env.root / "ro" / "old.png", "old");
    testing::ProbeResponse r;
    int code = 0;
    {
        testing::UnwritableDir locked(env.root / "ro");
        code = locked.error_code();
        // error_code() returns 0 when the folder could not be made unwritable, and the test is
        // skipped then.
        if (code == 0) GTEST_SKIP() << "this file system cannot make a folder unwritable for root";
        r = save(Json{{"mode", "data"}, {"data_url", "data:;base64,AAAA"}, {"folder", "ro"}, {"filename", "old.png"}});
    }
    // The expected text is built from the same errno that UnwritableDir saw.
    expect_refused(r, 500, 104, "写文件失败: " + os::os_error(code).message, "read-only folder");
    EXPECT_EQ(testing::read_file(env.root / "ro" / "old.png"), "old");
    EXPECT_TRUE(temp_files_in(env.root / "ro").empty());
}

TEST_F(ImageSaveTest, ABodyCutShortIsRefusedByTheFramework) {
    // The client announces more than it sends, then closes its side.
    testing::HttpProbe p(env.port());
    const std::string body = to_json_text(data_request("cut.png"));
    // Content-Length is set 10 bytes larger than the body actually sent.
    p.send_raw(std::string("POST /api/images/save HTTP/1.1\r\nHost: x\r\nOrigin: ") + testing::kAllowedOrigin +
               "\r\nContent-Length: " + std::to_string(body.size() + 10) + "\r\n\r\n" + body);
    // Shutting down the sending side ends the body early while the reply can still be read.
    p.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send);
    const auto r = p.read_response();
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    // This plain-text reply comes from the HTTP framework, not from the handler's JSON replies.
    EXPECT_EQ(r.body, "Failed to buffer the request body: partial message");
    EXPECT_FALSE(fs::exists(env.root / "cut.png"));
}

}  // namespace
}  // namespace dedu

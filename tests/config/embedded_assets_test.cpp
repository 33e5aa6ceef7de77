// The asset store against the built page, checked with the brotli and openssl
// command-line tools as peers, and the embedder run on small page folders.
#include "config/embedded_assets.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "config/content_security_policy.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using dedu::EmbeddedAssets;
using dedu::testing::read_file;
using dedu::testing::TempDir;

namespace {

// Creates the parent folders first, so a nested file such as assets/deep/b.js can be written in
// one call.
void write_file(const fs::path& p, const std::string& content) {
    fs::create_directories(p.parent_path());
    dedu::testing::write_file(p, content);
}

struct Output {
    int exit_code;
    std::string out;
};

// Runs `command` in the shell and collects its standard output.
Output run(const std::string& command) {
    // Only standard output is read; standard error reaches out only when the command itself adds
    // 2>&1, as embed does.
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return {-1, {}};
    std::string out;
    char buf[4096];
    for (std::size_t n; (n = fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
    const int status = pclose(pipe);
    // The exit code is -1 when popen fails or the process did not end by exiting.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// Single quotes keep a path with spaces as one shell word.
std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// The hash text of a file as openssl and base64 compute it.
std::string openssl_hash(const fs::path& file) {
    // -binary gives the raw 32-byte digest and base64 -w0 prints it unwrapped, 44 characters. With
    // "'sha256-" and the closing quote that makes 53, the size checked later.
    const Output r = run("openssl dgst -sha256 -binary " + quoted(file) + " | base64 -w0");
    // EXPECT rather than ASSERT because a fatal assert cannot be used in a function that returns a
    // value.
    EXPECT_EQ(r.exit_code, 0);
    return "'sha256-" + r.out + "'";
}

// A brotli stream of `plain` made by the brotli tool.
std::string brotli_tool_compress(const std::string& plain) {
    TempDir dir;
    write_file(dir.path() / "plain", plain);
    // The text goes through a file because run only reads the command's output; -c sends the
    // stream to stdout at quality 11 with window 22.
    const Output r = run("brotli -c -q 11 -w 22 " + quoted(dir.path() / "plain"));
    EXPECT_EQ(r.exit_code, 0);
    return r.out;
}

std::set<std::string> built_paths() {
    std::set<std::string> paths;
    for (const auto& e : fs::recursive_directory_iterator(DEDU_UI_DIST_DIR))
        if (e.is_regular_file()) paths.insert("/" + fs::relative(e.path(), DEDU_UI_DIST_DIR).generic_string());
    return paths;
}

std::string the_script_path() {
    std::vector<std::string> scripts;
    for (const std::string& p : built_paths())
        if (p.ends_with(".js")) scripts.push_back(p);
    EXPECT_EQ(scripts.size(), 1u);
    // The build must hold exactly one script. The first in sorted order is returned, or empty text
    // when there is none.
    return scripts.empty() ? std::string() : scripts.front();
}

TEST(BuiltStore, HoldsEveryBuiltFileAsOneBrotliStreamOfItsBytes) {
    const EmbeddedAssets store = dedu::embedded_assets();
    std::set<std::string> stored;
    // The store's paths must match the built folder's files exactly, none missing and none extra.
    for (const auto& [path, stream] : store.files()) stored.insert(path);
    EXPECT_EQ(stored, built_paths());
    EXPECT_TRUE(stored.contains("/index.html"));

    TempDir dir;
    for (const auto& [path, stream] : store.files()) {
        SCOPED_TRACE(path);
        // substr(1) drops the leading "/". Joining an absolute path onto the dist folder would
        // otherwise replace it.
        const std::string built = read_file(fs::path(DEDU_UI_DIST_DIR) / path.substr(1));
        write_file(dir.path() / "stream.br", stream);
        const Output peer = run("brotli -d -c " + quoted(dir.path() / "stream.br"));
        EXPECT_EQ(peer.exit_code, 0);
        // EXPECT_TRUE on == prints only the two sizes on a mismatch, not two whole files.
        EXPECT_TRUE(peer.out == built) << "the brotli tool decodes " << peer.out.size() << " bytes, built "
                                       << built.size();
        const std::optional<std::string> first = store.load_asset(path);
        // Loading twice checks that a repeated load gives the same bytes as the first.
        const std::optional<std::string> second = store.load_asset(path);
        ASSERT_TRUE(first && second);
        EXPECT_TRUE(*first == built);
        EXPECT_TRUE(*second == *first);
    }
}

TEST(BuiltStore, ScriptHashIsTheSha256OfTheBuiltScript) {
    const EmbeddedAssets store = dedu::embedded_assets();
    const std::string script = the_script_path();
    const std::string expected = openssl_hash(fs::path(DEDU_UI_DIST_DIR) / script.substr(1));
    EXPECT_EQ(expected.size(), 53u);
    // The built page has no inline script, so its list holds only the one script's hash.
    EXPECT_EQ(store.hashes_for_page("/index.html"), std::vector<std::string>{expected});
    // The shared hashes apply to any path.
    EXPECT_EQ(store.hashes_for_page(script), std::vector<std::string>{expected});
}

TEST(BuiltStore, LooksPathsUpExactly) {
    const EmbeddedAssets store = dedu::embedded_assets();
    std::vector<std::string> misses = {
        "index.html",   "/INDEX.HTML",  "/", "/assets/", "", "/index.html/", "/index.html ",
        "//index.html", "/./index.html"};
    // Each stored path with its last character cut must miss as well, so a lookup never matches by
    // prefix. Neither case, doubled or dotted segments nor a trailing slash or blank are
    // normalised.
    for (const auto& [path, stream] : store.files()) misses.push_back(path.substr(0, path.size() - 1));
    for (const std::string& path : misses) {
        SCOPED_TRACE("path \"" + path + "\"");
        EXPECT_FALSE(store.load_asset(path).has_value());
    }
}

TEST(Store, GivesNothingForAStreamThatIsNotExactlyOneCompleteStream) {
    const std::string plain = read_file(fs::path(DEDU_UI_DIST_DIR) / the_script_path().substr(1));
    const std::string stream = brotli_tool_compress(plain);
    // Over 100 bytes, so the first byte, the half and all but the last byte cut the stream at
    // three different places.
    ASSERT_GT(stream.size(), 100u);
    struct Row {
        std::string name;
        std::string stream;
        std::optional<std::string> expected;
    };
    const std::vector<Row> rows = {
        {"complete", stream, plain},
        {"empty file", brotli_tool_compress(""), std::string()},
        {"no bytes", "", std::nullopt},
        {"first byte only", stream.substr(0, 1), std::nullopt},
        {"cut in half", stream.substr(0, stream.size() / 2), std::nullopt},
        {"last byte missing", stream.substr(0, stream.size() - 1), std::nullopt},
        {"a zero byte after the stream", stream + std::string(1, '\0'), std::nullopt},
        {"a second stream after the stream", stream + brotli_tool_compress("x"), std::nullopt},
        {"not brotli", std::string("<!doctype html>"), std::nullopt},
    };
    EmbeddedAssets::Files files;
    for (const Row& row : rows) files.emplace("/" + row.name, row.stream);
    // The three arguments are the files, the shared hashes and the per-page hashes, here with none
    // of the latter two.
    const EmbeddedAssets store(std::move(files), {}, {});
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::optional<std::string> got = store.load_asset("/" + row.name);
        // Presence is asserted first, so *row.expected is dereferenced only when both values
        // exist.
        ASSERT_EQ(got.has_value(), row.expected.has_value());
        if (got) {
            EXPECT_TRUE(*got == *row.expected) << got->size() << " bytes";
        }
    }
}

// A page's own hashes come first, then the shared ones in their given order. A page with an empty
// list, or one not listed at all, gets only the shared hashes.
TEST(Store, PageHashesComeBeforeTheSharedOnes) {
    const EmbeddedAssets store({}, {"'shared-1'", "'shared-2'"}, {{"/index.html", {"'inline'"}}, {"/b.html", {}}});
    EXPECT_EQ(store.hashes_for_page("/index.html"), (std::vector<std::string>{"'inline'", "'shared-1'", "'shared-2'"}));
    EXPECT_EQ(store.hashes_for_page("/b.html"), (std::vector<std::string>{"'shared-1'", "'shared-2'"}));
    EXPECT_EQ(store.hashes_for_page("/missing.html"), (std::vector<std::string>{"'shared-1'", "'shared-2'"}));
}

// Only the last extension counts, and only .html, .js and .css are known, each with a UTF-8
// charset. "/html" has no extension and "/a.js.map" ends in .map, so both are served as
// octet-stream.
TEST(ContentType, FollowsTheExtension) {
    const EmbeddedAssets store({}, {}, {});
    struct Row {
        std::string path;
        std::string type;
    };
    for (const Row& row : std::vector<Row>{
             {"/index.html", "text/html; charset=utf-8"},
             {"/assets/index-a1.js", "text/javascript; charset=utf-8"},
             {"/assets/index-a1.css", "text/css; charset=utf-8"},
             {"/assets/logo.png", "application/octet-stream"},
             {"/html", "application/octet-stream"},
             {"/a.js.map", "application/octet-stream"},
         }) {
        SCOPED_TRACE(row.path);
        EXPECT_EQ(store.content_type_for(row.path), row.type);
    }
}

TEST(ContentSecurityPolicy, AdmitsTheGivenScriptHashes) {
    const std::vector<std::string> hashes = {"'sha256-a'", "'sha256-b'"};
    // The hashes are appended after 'self' in script-src, in the given order and separated by
    // blanks.
    EXPECT_EQ(dedu::content_security_policy(hashes),
              "default-src 'self'; connect-src 'self' dedu: http://dedu.localhost; img-src 'self' data:; "
              "style-src 'self' 'unsafe-inline'; script-src 'self' 'sha256-a' 'sha256-b'");
}

// The embedder run on a small page folder of its own.
class Embedder : public ::testing::Test {
protected:
    // The fixture never creates this folder. RefusesAMissingFolder depends on that; the other
    // tests create it by writing files into it.
    fs::path dist() const { return dir_.path() / "dist"; }

    // The tool takes the page folder, then the C++ and JSON output paths. Standard error is merged
    // so a failure shows its message, and the JSON written is returned parsed.
    nlohmann::json embed() {
        const fs::path cpp = dir_.path() / "out.cpp", json = dir_.path() / "out.json";
        const Output r = run(quoted(DEDU_EMBED_ASSETS_TOOL) + " " + quoted(dist()) + " " + quoted(cpp) + " " +
                             quoted(json) + " 2>&1");
        EXPECT_EQ(r.exit_code, 0) << r.out;
        return nlohmann::json::parse(read_file(json));
    }

    // One TempDir per test, so every test starts from an empty folder.
    TempDir dir_;
};

TEST_F(Embedder, HashesEveryScriptAndEveryInlineScriptOfAPage) {
    // The uppercase SCRIPT tag must still be found and "<scripts>" must not count. The inline body
    // is the same text as inline.txt, so hashing that file gives the inline hash to expect.
    write_file(dist() / "index.html", "<html><head><SCRIPT type=\"module\" src=\"/assets/a.js\"></SCRIPT>"
                                      "<script>window.x = 1;</script></head><body><scripts></scripts></body></html>");
    write_file(dist() / "inline.txt", "window.x = 1;");
    write_file(dist() / "assets/a.js", "console.log('a')\n");
    write_file(dist() / "assets/deep/b.js", "console.log('b')\n");
    write_file(dist() / "assets/a.css", "body{margin:0}");

    const nlohmann::json out = embed();
    const std::string a = openssl_hash(dist() / "assets/a.js"), b = openssl_hash(dist() / "assets/deep/b.js");
    const std::string inline_hash = openssl_hash(dist() / "inline.txt");
    // Shared hashes cover every .js file under the folder in path order, deep/b.js included, even
    // though the page never loads it. The page's policy then lists the inline hash first.
    EXPECT_EQ(out["shared_script_hashes"], (nlohmann::json{a, b}));
    EXPECT_EQ(out["pages"]["/index.html"]["hashes"], (nlohmann::json{inline_hash}));
    EXPECT_EQ(out["pages"]["/index.html"]["content_security_policy"],
              dedu::content_security_policy(std::vector<std::string>{inline_hash, a, b}));
    std::set<std::string> paths;
    for (const auto& [path, sizes] : out["files"].items()) paths.insert(path);
    EXPECT_EQ(paths, (std::set<std::string>{"/assets/a.css", "/assets/a.js", "/assets/deep/b.js", "/index.html",
                                            "/inline.txt"}));
    // 17 is the byte length of "console.log('a')\n".
    EXPECT_EQ(out["files"]["/assets/a.js"]["plain"], 17);
}

TEST_F(Embedder, HashChangesWithTheScript) {
    write_file(dist() / "index.html", "<script type=\"module\" src=\"/assets/a.js\"></script>");
    write_file(dist() / "assets/a.js", "console.log(1)\n");
    const nlohmann::json first = embed();
    write_file(dist() / "assets/a.js", "console.log(2)\n");
    const nlohmann::json second = embed();
    ASSERT_EQ(first["shared_script_hashes"].size(), 1u);
    ASSERT_EQ(second["shared_script_hashes"].size(), 1u);
    EXPECT_NE(first["shared_script_hashes"], second["shared_script_hashes"]);
    EXPECT_EQ(second["shared_script_hashes"][0], openssl_hash(dist() / "assets/a.js"));
    // A page whose only script is loaded by src has no inline hashes, only an empty array.
    EXPECT_EQ(second["pages"]["/index.html"]["hashes"], nlohmann::json::array());
}

TEST_F(Embedder, RefusesAMissingFolder) {
    const Output r = run(quoted(DEDU_EMBED_ASSETS_TOOL) + " " + quoted(dist()) + " " + quoted(dir_.path() / "out.cpp") +
                         " " + quoted(dir_.path() / "out.json") + " 2>&1");
    // dist() was never created, so the tool must exit non-zero, say so and leave no C++ output
    // behind.
    EXPECT_NE(r.exit_code, 0);
    EXPECT_NE(r.out.find("is not a folder"), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(dir_.path() / "out.cpp"));
}

}  // namespace

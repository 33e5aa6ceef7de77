/*
 * Checks normalize_url against a table of inputs and the exact URL expected, or nullopt when the
 * input must be refused. Rows cover what is dropped (tabs, line breaks, blanks at the ends,
 * fragments) and what is percent-escaped in path, query and user info. They also cover how hosts
 * are turned into ASCII, and which hosts, ports and schemes are refused.
 */
#include "core/url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace dedu {
namespace {

using namespace std::string_literals;

// What the request line and the Host header are built from; fetching these
// from a server is tested in tests/api/url_fetch_test.cpp.
TEST(NormalizeUrl, AsABrowserWouldRequestIt) {
    struct Row {
        const char* name;
        // A std::string, so rows built with the s suffix can carry an embedded NUL byte, which a
        // const char* would end at.
        std::string in;
        // nullopt marks a refusal; escapes already present pass through unchanged, even malformed
        // ones such as %zz or a lone percent.
        std::optional<std::string> want;
    } rows[] = {
        {"plain address unchanged", "https://host/a/b.png?x=1&y=2", "https://host/a/b.png?x=1&y=2"},
        {"escapes kept, a lone percent too", "http://h/a%20b/%E5%9B%BE%zz/100%.png?x=%2B&y=%",
         "http://h/a%20b/%E5%9B%BE%zz/100%.png?x=%2B&y=%"},
        {"chinese and a space in the path", "https://host/图片/产品 1.png",
         "https://host/%E5%9B%BE%E7%89%87/%E4%BA%A7%E5%93%81%201.png"},
        {"chinese, space and quote in the query", "https://host/p?name=产品 1&q='x'",
         "https://host/p?name=%E4%BA%A7%E5%93%81%201&q=%27x%27"},
        {"path bytes a browser escapes", "http://h/a\"<>^`{}|[]'.png", "http://h/a%22%3C%3E%5E%60%7B%7D|[]'.png"},
        {"query keeps what a browser keeps", "http://h/?a=`{}^|/?", "http://h/?a=`{}^|/?"},
        {"tabs and line breaks dropped", "http://ho\nst/a\tb\r\n.png?q=1\t2", "http://host/ab.png?q=12"},
        {"blanks and controls at the ends dropped", " \x01http://h/a.png \n", "http://h/a.png"},
        {"backslashes before the query", "http://h\\a\\b.png?x=\\y", "http://h/a/b.png?x=\\y"},
        {"fragment dropped", "http://h/a.png?q#top x", "http://h/a.png?q"},
        {"dot segments resolved", "http://h/a/../b/./c", "http://h/b/c"},
        {"user info escaped", "http://us er:pa ss@h/", "http://us%20er:pa%20ss@h/"},
        {"chinese host", "https://例子.测试/a", "https://xn--fsqu00a.xn--0zwm56d/a"},
        {"accented host, mixed case", "http://Bücher.example:8080/", "http://xn--bcher-kva.example:8080/"},
        {"full-width address", "http://１２７．０．０．１/", "http://127.0.0.1/"},
        {"NUL in the path, query kept", "http://127.0.0.1:8080/y\0z?q=1"s, "http://127.0.0.1:8080/y%00z?q=1"},
        {"control bytes in path and query", "http://h/a\x01\x1f\x7f?q=\0\x02x"s, "http://h/a%01%1F%7F?q=%00%02x"},
        {"NUL in the user info", "http://u\0v@h/"s, "http://u%00v@h/"},
        {"NUL in the host", "http://127.0.0.1\0.example/"s, std::nullopt},
        {"control byte in the port", "http://h:80\x01/", std::nullopt},
        {"no host", "http://", std::nullopt},
        {"blank in the host", "http://a b/x", std::nullopt},
        {"port out of range", "http://h:99999/", std::nullopt},
        {"host IDNA refuses", "http://-ü.com/", std::nullopt},
        {"other scheme", "ftp://h/a", std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Comparing optionals fails both when a refusal was expected and a URL came back, and the
        // reverse.
        EXPECT_EQ(normalize_url(row.in), row.want);
    }
}

}  // namespace
}  // namespace dedu

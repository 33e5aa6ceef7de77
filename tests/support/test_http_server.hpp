#pragma once
// A scriptable HTTP/1.1 server on 127.0.0.1 (a free port), run by its own
// thread inside the test process. Each path answers as scripted; every
// request is logged, and tests can await the log.
//
// Built-in redirect chains: /redirect/N<rest> with N > 0 answers 302 with
// Location /redirect/N-1<rest>; /redirect/0<rest> is answered as <rest>
// (as "/" when <rest> is empty). So /redirect/3/a.png takes three hops and
// ends with the answer scripted for /a.png. A path with no script answers
// 404 with the body "not found".
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dedu::testing {

// One scripted answer.
struct TestReply {
    unsigned status = 200;
    std::vector<std::pair<std::string, std::string>> headers;  // sent as given, in order
    std::string body;                                          // used unless generated_bytes is set
    // A body of this many bytes made while sending (see generated_body), never held whole.
    std::optional<std::uint64_t> generated_bytes;
    // Chunked transfer coding instead of Content-Length. Neither is added when
    // `headers` already frames the body, nor for 1xx, 204 and 304.
    bool chunked = false;
    std::chrono::milliseconds delay{0};  // wait before the head
    bool held = false;                   // send nothing until release_held()
    bool never_answer = false;           // read the request, then keep the connection open, silent
    // Send the head and this many body bytes, then keep the connection open, silent.
    std::optional<std::uint64_t> stall_after;
    // Send the head and this many body bytes, then close the connection.
    std::optional<std::uint64_t> cut_after;
    // Send the head and this many body bytes, then reset the connection (RST).
    std::optional<std::uint64_t> reset_after;

    static TestReply text(unsigned status, std::string body);
    static TestReply generated(std::uint64_t bytes);
    static TestReply redirect(std::string location, unsigned status = 302);
};

// The bytes of a generated body of n bytes: byte i is 'a' + i % 26.
std::string generated_body(std::uint64_t n);

struct RecordedRequest {
    std::string method;
    std::string target;  // as sent, with any query
    std::chrono::steady_clock::time_point arrived;
    std::vector<std::pair<std::string, std::string>> headers;  // wire order
    std::uint64_t connection = 0;                              // TCP connection it came on, counted from 1

    // First value of a header (case-insensitive name).
    std::optional<std::string> header(std::string_view name) const;
};

class TestHttpServer {
public:
    TestHttpServer();
    // Stops at once: closes every connection, stalled and held ones included.
    ~TestHttpServer();
    TestHttpServer(const TestHttpServer&) = delete;
    TestHttpServer& operator=(const TestHttpServer&) = delete;

    std::uint16_t port() const { return port_; }
    // "http://127.0.0.1:<port>" + target.
    std::string url(std::string_view target) const;

    // `path` (the target without its query) answers `reply` every time.
    void set(std::string path, TestReply reply);
    // `path` answers the replies one after another; the last one repeats.
    void set_sequence(std::string path, std::vector<TestReply> replies);
    // Lets held answers go, those waiting now and any later ones.
    void release_held();
    // Holds answers again from now on (after release_held).
    void hold_again();

    std::vector<RecordedRequest> requests() const;
    // Waits until at least `count` requests have arrived; false on time-out.
    bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
    // TCP connections accepted so far.
    std::size_t connections() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
    std::uint16_t port_ = 0;
};

}  // namespace dedu::testing

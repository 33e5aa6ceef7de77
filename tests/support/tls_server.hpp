#pragma once
// nginx serving a folder on 127.0.0.1 over HTTPS and plain HTTP (free ports),
// with a server certificate from a certificate authority that openssl makes
// for this run. Besides the files put into its folder it answers:
//   /status/500            500
//   /to-http/<rest>        302 to http://127.0.0.1:<http port>/<rest>
//   /to-https/<rest>       302 to https://127.0.0.1:<https port>/<rest>
//   /backend/<rest>        passed on to backend() as /<rest>, unbuffered, so
//                          that its scripted stalls reach the client
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/temp_dir.hpp"
#include "support/test_http_server.hpp"

namespace dedu::testing {

class TlsTestServer {
public:
    TlsTestServer();  // throws std::runtime_error when it cannot start
    ~TlsTestServer();
    TlsTestServer(const TlsTestServer&) = delete;
    TlsTestServer& operator=(const TlsTestServer&) = delete;

    // "https://127.0.0.1:<port>" + target, and its http form on the other port.
    std::string https_url(std::string_view target) const;
    std::string http_url(std::string_view target) const;
    unsigned short https_port() const { return https_port_; }
    unsigned short http_port() const { return http_port_; }

    // The authority that signed the server's certificate, and one that did not.
    const std::filesystem::path& ca_file() const { return ca_file_; }
    const std::filesystem::path& other_ca_file() const { return other_ca_file_; }

    // Serves `content` at `target` ("/a/b.json"), replacing what was there.
    void put(std::string_view target, std::string_view content) const;

    TestHttpServer& backend() { return backend_; }

    // The targets requested so far, in order ("<port> <target> <status>").
    // nginx logs a request after its answer went out: wait until `n` are logged.
    std::vector<std::string> requests() const;
    bool wait_for_requests(std::size_t n) const;

private:
    bool start();
    void stop();

    TempDir dir_;
    TestHttpServer backend_;
    std::filesystem::path ca_file_, other_ca_file_;
    unsigned short https_port_ = 0, http_port_ = 0;
    pid_t pid_ = -1;
};

// A loopback port that refuses connections while the object lives (bound,
// not listening).
class RefusingPort {
public:
    RefusingPort();
    ~RefusingPort();
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;
    unsigned short port() const { return port_; }

private:
    int fd_ = -1;
    unsigned short port_ = 0;
};

}  // namespace dedu::testing

/*
 * Runs nginx as a child process that serves a temporary folder over HTTPS and plain HTTP on two
 * loopback ports, using a server certificate that openssl makes and signs for this run. The
 * constructor builds the two authorities and the server certificate, then calls start() up to five
 * times. Each start() picks new ports, writes the config, spawns nginx and polls until both ports
 * accept or the process exits. stop() terminates and reaps the child. requests() reads nginx's
 * access log, and RefusingPort keeps a bound, non-listening socket open.
 */
#include "support/tls_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/process.hpp"

extern char** environ;

namespace dedu::testing {

namespace fs = std::filesystem;

namespace {

// Start attempts before the constructor gives up; each attempt picks new ports.
constexpr int START_TRIES = 5;

// Binding to port 0 lets the kernel choose a free port, which getsockname reads back into `port`.
// On failure the socket is closed before the throw.
int bound_loopback_socket(unsigned short& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ::close(fd);
        throw std::runtime_error("bind failed");
    }
    port = ntohs(a.sin_port);
    return fd;
}

// The port is released at once, so it stays free only until another process binds it; a lost race
// makes nginx exit, and start() is retried.
unsigned short free_port() {
    unsigned short port = 0;
    ::close(bound_loopback_socket(port));
    return port;
}

// Readiness probe: true only when a TCP connect to the loopback port succeeds.
bool accepts(unsigned short port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// A certificate authority: key and self-signed certificate in `dir`.
void make_ca(const fs::path& dir, const std::string& name) {
    // The key is EC P-256 with no passphrase (-nodes), the certificate lasts two days, and the
    // extensions mark it as a CA that may sign certificates.
    run_checked({"openssl",
                 "req",
                 "-x509",
                 "-newkey",
                 "ec",
                 "-pkeyopt",
                 "ec_paramgen_curve:P-256",
                 "-nodes",
                 "-keyout",
                 (dir / (name + ".key")).string(),
                 "-out",
                 (dir / (name + ".pem")).string(),
                 "-days",
                 "2",
                 "-subj",
                 "/CN=dedu test " + name,
                 "-addext",
                 "basicConstraints=critical,CA:TRUE",
                 "-addext",
                 "keyUsage=critical,keyCertSign,cRLSign"});
}

}  // namespace

TlsTestServer::TlsTestServer() {
    const fs::path d = dir_.path();
    fs::create_directories(d / "www");
    fs::create_directories(d / "logs");
    // "ca" signs the server certificate, while "other-ca" signs nothing, so a client trusting only
    // other-ca must reject the server.
    make_ca(d, "ca");
    make_ca(d, "other-ca");
    ca_file_ = d / "ca.pem";
    other_ca_file_ = d / "other-ca.pem";
    write_file(d / "server.ext", "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n"
                                 "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
    run_checked({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                 (d / "server.key").string(), "-out", (d / "server.csr").string(), "-subj", "/CN=127.0.0.1"});
    run_checked({"openssl", "x509", "-req", "-in", (d / "server.csr").string(), "-CA", ca_file_.string(), "-CAkey",
                 (d / "ca.key").string(), "-CAcreateserial", "-out", (d / "server.pem").string(), "-days", "2",
                 "-extfile", (d / "server.ext").string()});
    // After five failed starts, the constructor throws with nginx's error log as the message.
    for (int i = 0; i < START_TRIES; ++i)
        if (start()) return;
    throw std::runtime_error("nginx did not start: " + read_file(d / "logs" / "error.log"));
}

bool TlsTestServer::start() {
    const fs::path d = dir_.path();
    // Fresh ports on every call, so a retry does not reuse a port that another process took.
    https_port_ = free_port();
    http_port_ = free_port();
    std::ostringstream conf;
    // With daemon and master_process off, nginx stays the single spawned process, so pid_ is the
    // process that serves and that waitpid and kill reach.
    conf << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
         << "pid " << (d / "nginx.pid").string() << ";\n"
         << "error_log " << (d / "logs" / "error.log").string() << " warn;\n"
         << "events { worker_connections 64; }\n"
         << "http {\n"
         << "  log_format plain '$server_port $request_uri $status';\n"
         << "  access_log " << (d / "logs" / "access.log").string() << " plain;\n"
         << "  default_type application/octet-stream;\n"
         << "  server_tokens off;\n";
    // Temporary paths are kept inside the run's folder, so nginx needs no system directories.
    for (const char* t : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
        conf << "  " << t << "_temp_path " << (d / "logs" / t).string() << ";\n";
    const std::string locations =
        "    root " + (d / "www").string() + ";\n" + "    location = /status/500 { return 500; }\n" +
        "    location ~ ^/to-http(/.*)$ { return 302 http://127.0.0.1:" + std::to_string(http_port_) + "$1; }\n" +
        "    location ~ ^/to-https(/.*)$ { return 302 https://127.0.0.1:" + std::to_string(https_port_) + "$1; }\n" +
        "    location /backend/ { proxy_pass http://127.0.0.1:" + std::to_string(backend_.port()) +
        "/; proxy_buffering off; }\n";
    conf << "  server {\n    listen 127.0.0.1:" << https_port_ << " ssl;\n"
         << "    ssl_certificate " << (d / "server.pem").string() << ";\n"
         << "    ssl_certificate_key " << (d / "server.key").string() << ";\n"
         << locations << "  }\n"
         << "  server {\n    listen 127.0.0.1:" << http_port_ << ";\n"
         << locations << "  }\n"
         << "}\n";
    write_file(d / "nginx.conf", conf.str());

    // Without /usr/sbin/nginx, posix_spawnp searches PATH for "nginx".
    const std::string nginx = fs::exists("/usr/sbin/nginx") ? "/usr/sbin/nginx" : "nginx";
    std::vector<std::string> argv = {
        nginx, "-p", d.string(), "-c", (d / "nginx.conf").string(), "-e", (d / "logs" / "error.log").string()};
    std::vector<char*> args;
    // The pointers refer to argv's strings, so argv must outlive the spawn call.
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (::posix_spawnp(&pid_, args[0], nullptr, nullptr, args.data(), environ) != 0) {
        pid_ = -1;
        return false;
    }
    // Polls every 5 ms for up to 20 s, and succeeds only when both ports accept.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        // With WNOHANG, waitpid returns pid_ only once the child has exited, and it reaps the
        // child at that point.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {  // it ended: a port was taken meanwhile
            pid_ = -1;
            return false;
        }
        if (accepts(https_port_) && accepts(http_port_)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // On time-out the child is killed and reaped before start() reports failure.
    stop();
    return false;
}

void TlsTestServer::stop() {
    // pid_ is -1 after a failed start or an earlier stop, so calling stop() twice does nothing.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    // waitpid is retried only when a signal interrupts it, so the child is always reaped.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
}

TlsTestServer::~TlsTestServer() { stop(); }

std::string TlsTestServer::https_url(std::string_view target) const {
    return "https://127.0.0.1:" + std::to_string(https_port_) + std::string(target);
}

std::string TlsTestServer::http_url(std::string_view target) const {
    return "http://127.0.0.1:" + std::to_string(http_port_) + std::string(target);
}

void TlsTestServer::put(std::string_view target, std::string_view content) const {
    // relative_path drops the leading "/". Without it, operator/ would discard the folder, so
    // "/a/b.json" now lands at <dir>/www/a/b.json.
    const fs::path file = dir_.path() / "www" / fs::path(std::string(target)).relative_path();
    fs::create_directories(file.parent_path());
    write_file(file, std::string(content));
}

std::vector<std::string> TlsTestServer::requests() const {
    std::vector<std::string> lines;
    const fs::path log = dir_.path() / "logs" / "access.log";
    // The log may not exist before the first request completes; the list is then empty.
    if (!fs::exists(log)) return lines;
    std::istringstream in(read_file(log));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Rereads the whole log every 5 ms until `n` lines exist or 10 s pass.
bool TlsTestServer::wait_for_requests(std::size_t n) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (requests().size() < n) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

RefusingPort::RefusingPort() : fd_(bound_loopback_socket(port_)) {}
RefusingPort::~RefusingPort() { ::close(fd_); }

}  // namespace dedu::testing

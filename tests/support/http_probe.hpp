#pragma once
// A blocking HTTP/1.1 client for tests: one TCP connection, requests sent
// as given, responses parsed with their headers in wire order.
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace dedu::testing {

struct ProbeResponse {
    unsigned status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // wire order
    std::string body;
    bool keep_alive = false;

    // The first value of a header (case-insensitive name), if any.
    std::optional<std::string> header(std::string_view name) const;
    // Names of all headers, in order, lower-cased.
    std::vector<std::string> header_names() const;
};

struct ProbeRequest {
    std::string method = "GET";
    std::string target = "/";
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> body;  // sets Content-Length when present
};

class HttpProbe {
public:
    // A receive buffer of `receive_buffer_bytes` (as the system rounds it)
    // instead of the system's, which grows as data comes.
    explicit HttpProbe(std::uint16_t port, std::string host = "127.0.0.1", int receive_buffer_bytes = 0);
    ~HttpProbe();

    ProbeResponse send(const ProbeRequest& req);
    // Writes bytes exactly as given.
    void send_raw(const std::string& bytes);
    // Reads one response; `head_request` for answers to HEAD.
    ProbeResponse read_response(bool head_request = false);
    // Reads the head of a streamed response; then read_chunk() gives body data.
    ProbeResponse read_head();
    // Next piece of a chunked body; nullopt at its end. Times out (throws)
    // after `timeout`.
    std::optional<std::string> read_body_some(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // True when the server closed the connection (reads EOF within timeout).
    bool closed_by_server(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    void close();

    boost::asio::ip::tcp::socket& socket() { return socket_; }

private:
    struct StreamState;
    boost::asio::io_context io_;
    boost::asio::ip::tcp::socket socket_;
    boost::beast::flat_buffer buffer_;
    std::unique_ptr<StreamState> stream_;
};

// One request on a fresh connection.
ProbeResponse http_request(std::uint16_t port, const ProbeRequest& req);

}  // namespace dedu::testing

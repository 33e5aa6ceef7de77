#pragma once
// Asynchronous HTTP client on libcurl. One process-wide engine thread drives
// the curl multi interface; a coroutine that awaits a GET holds no thread
// while the exchange runs and is resumed on its own executor.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace dedu {

struct HttpClientOptions {
    // Time allowed to establish the connection (TCP and TLS); none: curl's default.
    std::optional<std::chrono::milliseconds> connect_timeout;
    // Time allowed for the whole exchange, from connecting to the last body byte.
    std::optional<std::chrono::milliseconds> total_timeout;
    // Redirects followed (301, 302, 303, 307 and 308 with a Location, which
    // is read as normalize_url reads an address); one more fails the request.
    // Any other 3xx is the final answer.
    unsigned redirect_limit = 10;
    // User-Agent header sent on every request; none: no User-Agent header.
    std::optional<std::string> user_agent;
    // Whether connections are kept and used again for later requests.
    bool reuse_connections = true;
    // PEM file of the certificate authorities trusted instead of the system's.
    // Peers are always verified, with or without it.
    std::optional<std::string> ca_file;
    // Only https: URLs, for the request and for every redirect.
    bool https_only = false;
    // Fails the exchange, from connecting to the last body byte, once fewer
    // than `bytes_per_second` arrived per second over `period` (whole
    // seconds, at least one): a peer that stalls ends it. None: no such bound.
    struct LowSpeed {
        long bytes_per_second = 0;
        std::chrono::seconds period{0};
    };
    std::optional<LowSpeed> low_speed;
};

// Receives the final response of a GET. Both calls run on the client's
// engine thread while the awaiting coroutine is suspended: they must be short
// and must not block, since every other transfer of the process waits for
// them. They are never called concurrently for one request.
struct BodySink {
    virtual ~BodySink() = default;
    // The final response head (redirect and 1xx heads are not reported).
    // false: stop here, the body is not read.
    virtual bool on_head(unsigned status, std::optional<std::uint64_t> content_length) = 0;
    // The next piece of the body. false: abort the transfer.
    virtual bool on_data(std::string_view chunk) = 0;
};

// Collects the body into a string, optionally refusing more than `max_bytes`.
class StringSink final : public BodySink {
public:
    // `read_only_2xx`: stop at a head whose status is outside 200..299.
    explicit StringSink(std::optional<std::uint64_t> max_bytes = std::nullopt, bool read_only_2xx = false)
        : max_bytes_(max_bytes), read_only_2xx_(read_only_2xx) {}

    bool on_head(unsigned status, std::optional<std::uint64_t> content_length) override;
    bool on_data(std::string_view chunk) override;

    const std::string& body() const { return body_; }
    std::string take_body() { return std::move(body_); }
    // More than `max_bytes` arrived; reading stopped and body() holds what
    // came before the piece that went over.
    bool over_cap() const { return over_cap_; }
    std::optional<unsigned> status() const { return status_; }
    std::optional<std::uint64_t> content_length() const { return content_length_; }

private:
    std::optional<std::uint64_t> max_bytes_;
    bool read_only_2xx_;
    std::string body_;
    bool over_cap_ = false;
    std::optional<unsigned> status_;
    std::optional<std::uint64_t> content_length_;
};

struct GetResult {
    enum class Outcome {
        Complete,       // the final response was read to its end (any status)
        NoResponse,     // no final head arrived: bad URL, DNS, refused, TLS, time-out, too many redirects;
                        // a host under .invalid (RFC 6761), here or after a redirect, is refused unresolved
        BodyFailed,     // the head arrived, then reading the body failed (time-out, connection cut)
        StoppedAtHead,  // the sink's on_head returned false
        AbortedBySink,  // the sink's on_data returned false
    };
    Outcome outcome = Outcome::NoResponse;
    unsigned status = 0;  // status of the final head; 0 when none arrived
    std::string error;    // the client's own text when outcome is NoResponse or BodyFailed
};

class HttpClient {
public:
    // Fails with the client's own text when curl cannot be set up with these options.
    static Result<std::shared_ptr<HttpClient>, std::string> create(HttpClientOptions options);

    // GET `url`; the final response is delivered to `sink`, which must live
    // until the await completes. Safe to call from several coroutines at once;
    // the client may be dropped once the await has begun. The awaiting
    // coroutine resumes on its own executor, whose context must outlive the
    // request (do not destroy a Runtime whose coroutines still await a GET).
    boost::asio::awaitable<GetResult> get(std::string url, BodySink& sink);

    const HttpClientOptions& options() const { return *options_; }

    struct Engine;

private:
    HttpClient(std::shared_ptr<const HttpClientOptions> options, Engine& engine)
        : options_(std::move(options)), engine_(&engine) {}

    std::shared_ptr<const HttpClientOptions> options_;
    Engine* engine_;
};

// "404 Not Found": the code, a blank and its standard reason phrase;
// "<unknown-status>" for a code without one.
std::string status_text(unsigned code);

}  // namespace dedu

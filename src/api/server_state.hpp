#pragma once
// What every route is given: the server's settings and shared state.
#include <boost/asio/ip/tcp.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/router.hpp"
#include "config/identity.hpp"

namespace dedu {

struct JobRegistry;
class AppHandle;
class HttpClient;

inline constexpr int LISTEN_BACKLOG = 128;
inline constexpr std::size_t BODY_LIMIT = 100663296;  // 96 MiB
inline constexpr int SSE_KEEP_ALIVE_SECS = 20;
inline constexpr int STREAM_STALL_TIMEOUT_SECS = 3 * SSE_KEEP_ALIVE_SECS;
inline constexpr int FETCH_TIMEOUT_SECS = 15;
inline constexpr int MAX_FETCH_ATTEMPTS = 3;
inline constexpr std::array<int, MAX_FETCH_ATTEMPTS - 1> FETCH_RETRY_DELAYS_MS = {500, 1500};
inline constexpr int IDLE_TIMEOUT_SECS = 120;
inline constexpr int HEADER_TIMEOUT_SECS = 30;
inline constexpr int BODY_TIMEOUT_SECS = 30;
inline constexpr int BODY_DEADLINE_SECS = 60;
inline constexpr std::uint64_t BODY_DEADLINE_BYTES_PER_SEC = 100 * 1024;
inline constexpr std::size_t MAX_CONNECTIONS = 4096;
inline constexpr std::uint64_t BODY_BUDGET = 256 * 1024 * 1024;

// True once the listener is bound; false after a bind failure or when
// serving ends with an error.
extern std::atomic<bool> SERVER_RUNNING;

class ServerControl;

// What a running server may be tuned with. The product uses the defaults;
// tests pass another endpoint (port 0) and shorter intervals.
struct ServerConfig {
    boost::asio::ip::tcp::endpoint endpoint{boost::asio::ip::address_v4::loopback(), SERVER_PORT};
    std::chrono::milliseconds accept_retry_delay{1000};
    std::chrono::milliseconds sse_keep_alive{std::chrono::seconds(SSE_KEEP_ALIVE_SECS)};
    std::chrono::milliseconds fetch_timeout{std::chrono::seconds(FETCH_TIMEOUT_SECS)};
    // The waits of a batch item before its second and its third attempt.
    std::array<std::chrono::milliseconds, MAX_FETCH_ATTEMPTS - 1> fetch_retry_delays{
        std::chrono::milliseconds(FETCH_RETRY_DELAYS_MS[0]), std::chrono::milliseconds(FETCH_RETRY_DELAYS_MS[1])};
    // A connection is closed when its next request (the first one, or the
    // next on keep-alive) has not begun after idle_timeout; when a request's
    // head is not complete header_timeout after its first byte; when its body
    // makes no progress for body_timeout, and a reply cannot be sent within
    // it. An event stream waits for news without a time-out, but a write of
    // it that makes no progress for stream_stall_timeout resets the
    // connection: a client that stops reading holds nothing for long.
    std::chrono::milliseconds idle_timeout{std::chrono::seconds(IDLE_TIMEOUT_SECS)};
    std::chrono::milliseconds header_timeout{std::chrono::seconds(HEADER_TIMEOUT_SECS)};
    std::chrono::milliseconds body_timeout{std::chrono::seconds(BODY_TIMEOUT_SECS)};
    std::chrono::milliseconds stream_stall_timeout{std::chrono::seconds(STREAM_STALL_TIMEOUT_SECS)};
    // Bounds on what clients may hold. A request body must be complete within
    // body_deadline plus one second per body_bytes_per_sec bytes received of
    // it, however steadily it drips. At most max_connections are open;
    // further ones wait in the listen queue until others close. What the
    // handlers keep of request bodies until their replies are written (on
    // every route; each kept byte counted twice, for the record read from
    // it) stays within body_budget: a body that would go beyond is refused
    // with 503, unless it is the one that has been arriving longest. What is
    // used up as it arrives (a picture in a data: URL) takes none of it.
    std::chrono::milliseconds body_deadline{std::chrono::seconds(BODY_DEADLINE_SECS)};
    std::uint64_t body_bytes_per_sec = BODY_DEADLINE_BYTES_PER_SEC;
    std::size_t max_connections = MAX_CONNECTIONS;
    std::uint64_t body_budget = BODY_BUDGET;
    // The routes served; empty: api_routes().
    std::vector<Route> routes;
    // The time whose local date names a batch folder; null: the time now.
    std::function<std::time_t()> batch_clock;
    // The client of batch downloads; null: the process-wide shared client.
    std::shared_ptr<HttpClient> download_client;
    // The registry of download jobs; null: a new empty one.
    std::shared_ptr<JobRegistry> jobs;
    // Called with the bound port once the listener listens.
    std::function<void(std::uint16_t)> on_listening;
    // Lets the owner stop the server (the product never does).
    std::shared_ptr<ServerControl> control;
};

struct ServerState {
    std::string running_since;
    std::shared_ptr<JobRegistry> jobs;
    std::shared_ptr<AppHandle> app_handle;  // null: no desktop environment
    std::shared_ptr<const ServerConfig> config;
};

}  // namespace dedu

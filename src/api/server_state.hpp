#pragma once
// What every route is given: the server's settings and shared state.
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "config/identity.hpp"

namespace dedu {

struct JobRegistry;
class AppHandle;
class HttpClient;

inline constexpr int LISTEN_BACKLOG = 128;
inline constexpr std::size_t BODY_LIMIT = 100663296;  // 96 MiB
inline constexpr int SSE_KEEP_ALIVE_SECS = 20;
inline constexpr int FETCH_TIMEOUT_SECS = 15;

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

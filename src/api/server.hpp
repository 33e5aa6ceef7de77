#pragma once
// The loopback HTTP server of the API: listener, route table and layers.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "api/http_types.hpp"
#include "api/server_state.hpp"

namespace dedu {

// Stops a server started with it: closes the listener and every open
// connection; wait() returns once the serve task and its connections ended.
class ServerControl {
public:
    ServerControl();
    void stop();
    void wait();

    // Used by the server.
    struct Impl;
    std::shared_ptr<Impl> impl;
};

// Binds, serves until the process ends (or the control stops it).
boost::asio::awaitable<void> serve(ServerConfig config, std::shared_ptr<AppHandle> app_handle,
                                   std::string running_since);

// The product's server on 127.0.0.1:SERVER_PORT.
boost::asio::awaitable<void> run_server(std::shared_ptr<AppHandle> app_handle, std::string running_since);

}  // namespace dedu

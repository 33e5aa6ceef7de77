#pragma once
// Runs the API server on a free loopback port for one test.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "api/server.hpp"

namespace dedu::testing {

class TestApiServer {
public:
    explicit TestApiServer(std::shared_ptr<AppHandle> app = nullptr, std::function<void(ServerConfig&)> tune = nullptr,
                           std::string running_since = "2025-03-07T09:30:00+08:00");
    ~TestApiServer();
    TestApiServer(const TestApiServer&) = delete;
    TestApiServer& operator=(const TestApiServer&) = delete;

    std::uint16_t port() const { return port_; }

private:
    std::shared_ptr<ServerControl> control_;
    std::uint16_t port_ = 0;
};

}  // namespace dedu::testing

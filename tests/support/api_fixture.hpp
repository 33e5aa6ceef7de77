/*
 * Bundles a temporary folder, a save root under it exported through QV_ASSISTANT_SAVE_ROOT, and a
 * running test server. Helpers send GET or POST requests carrying the allowed Origin header to
 * that server's port.
 */
#pragma once
// A server with its save root in a temporary folder, for handler tests.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "core/json.hpp"
#include "support/api_server.hpp"
#include "support/http_probe.hpp"
#include "support/temp_dir.hpp"

namespace dedu::testing {

inline constexpr const char* kAllowedOrigin = "http://localhost:5555";

class ApiEnv {
public:
    // Fields initialise in declaration order: dir, then root under it, then the variable, then the
    // server, so the server starts with the variable already set. Reordering the fields breaks
    // this.
    explicit ApiEnv(std::shared_ptr<AppHandle> app = nullptr, std::function<void(ServerConfig&)> tune = nullptr)
        : root(dir / "save-root"),
          save_root_env("QV_ASSISTANT_SAVE_ROOT", root),
          server(std::move(app), std::move(tune)) {}

    ProbeResponse post(const std::string& target, const std::string& body) const {
        return http_request(server.port(), {"POST", target, {{"Origin", kAllowedOrigin}}, body});
    }
    ProbeResponse get(const std::string& target) const {
        return http_request(server.port(), {"GET", target, {{"Origin", kAllowedOrigin}}, std::nullopt});
    }
    std::uint16_t port() const { return server.port(); }

    TempDir dir;
    std::filesystem::path root;
    ScopedEnv save_root_env;
    TestApiServer server;
};

// Parses the body as JSON without looking at the status code.
inline Json json_of(const ProbeResponse& r) { return Json::parse(r.body); }

}  // namespace dedu::testing

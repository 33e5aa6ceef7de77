#pragma once
// An update server for tests: nginx over HTTPS with a certificate authority
// of this run, two minisign keys, a download folder, a test installer and an
// exit recorder.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/runtime.hpp"
#include "support/minisign_tool.hpp"
#include "support/temp_dir.hpp"
#include "support/tls_server.hpp"
#include "updater/updater.hpp"

namespace dedu::testing {

class UpdateTest : public ::testing::Test {
protected:
    // The package and manifest that publish() put on the server.
    struct Published {
        std::string manifest_url;
        std::string package_url;
        std::filesystem::path package;  // the local copy that was signed
        std::string signature;          // base64 of its .minisig
    };

    // Settings for `endpoint` with the release key, the run's authority, the
    // download folder and the exit recorder; running version 1.1.0.
    UpdaterSettings settings(std::string endpoint);
    UpdaterFactory factory(std::string endpoint) { return updater_factory(settings(std::move(endpoint)), rt); }

    // A shell script that writes its own path and its arguments, one a line,
    // to marker().
    std::string installer_script() const;

    // Puts `package` (the installer script when empty) at /<name>/package,
    // signed with `signer` (legacy or prehashed), and a manifest offering
    // `version` for this platform at /<name>/latest.json.
    Published publish(const std::string& name, const std::string& version,
                      std::optional<std::string> notes = std::nullopt, std::string package = {},
                      const MinisignKey* signer = nullptr, bool legacy = false);

    // A manifest text with one package entry for `platform`.
    static std::string manifest_json(const std::string& version, const std::optional<std::string>& notes,
                                     const std::string& platform, const std::string& url, const std::string& signature);

    // Runs the awaitable on the runtime and waits for its result.
    void run(asio::awaitable<void> a) { asio::co_spawn(rt.io(), std::move(a), asio::use_future).get(); }
    template <class T>
    T run(asio::awaitable<T> a) {
        std::optional<T> out;
        auto body = [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(a)); };
        asio::co_spawn(rt.io(), body(), asio::use_future).get();
        return std::move(*out);
    }

    std::vector<int> exit_codes();
    // The installer runs detached: waits for its marker; nothing after the time-out.
    std::optional<std::string> wait_for_marker(std::chrono::seconds timeout = std::chrono::seconds(30)) const;
    // Files left in the download folder.
    std::vector<std::filesystem::path> downloads() const;

    std::filesystem::path download_dir() const { return dir.path() / "data" / "updates"; }
    std::filesystem::path marker() const { return dir.path() / "installer-ran"; }

    TempDir dir;
    TlsTestServer server;
    MinisignKey key{dir.path(), "release"};
    MinisignKey other_key{dir.path(), "other"};
    Runtime rt{2};

private:
    std::mutex m_;
    std::vector<int> exits_;
};

}  // namespace dedu::testing

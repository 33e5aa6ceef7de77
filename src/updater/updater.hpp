#pragma once
// The updater: asks the release manifest at the configured endpoint whether a
// newer release is offered, and downloads, verifies and installs it. Every
// operation is an awaitable that holds no worker thread while it waits for
// the network or the disk; the updater must outlive each await. Errors are
// display texts (README, "Updates").
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "core/runtime.hpp"

namespace dedu {

enum class InstallMode {
    Passive,  // Linux: the package itself run with "--passive"; Windows: msiexec /i <package> /passive
};

struct UpdaterLimits {
    std::uint64_t manifest_max_bytes = 1u << 20;
    std::uint64_t package_max_bytes = 512ull << 20;
    std::chrono::milliseconds connect_timeout{15'000};
    std::chrono::milliseconds manifest_timeout{30'000};      // the whole manifest exchange
    std::chrono::milliseconds package_timeout{30 * 60'000};  // the whole package download
    // The package download fails once fewer than this many bytes a second
    // arrived over the stall period: a server that stalls ends it.
    long package_min_bytes_per_second = 1024;
    std::chrono::seconds package_stall_period{30};
};

struct UpdaterSettings {
    // The release manifest's address; only "https://" addresses are taken.
    std::string endpoint;
    // The base64 text of a minisign public key file (152 characters for a
    // file as `minisign -G` writes it).
    std::string public_key;
    InstallMode install_mode = InstallMode::Passive;
    // The running version, a semantic version.
    std::string current_version;
    // Absolute path of the folder that packages are downloaded to; created
    // when missing, and only the user may enter it.
    std::filesystem::path download_dir;
    // PEM file of the certificate authorities trusted instead of the system's.
    std::optional<std::filesystem::path> ca_file;
    UpdaterLimits limits;
    // Ends the process with the given exit code; called once the installer has
    // started. It may only request the end (the application's exit request):
    // download_and_install then returns success.
    std::function<void(int)> exit;
};

// A release newer than the running version.
struct Release {
    std::string version;
    std::optional<std::string> notes;
    std::string current_version;  // the running version
    std::string package_url;      // the package of this platform
    std::string signature;        // its minisign signature file, base64
};

class Updater {
public:
    // Fails with a display text when a setting is unusable.
    static Result<std::unique_ptr<Updater>, std::string> create(UpdaterSettings settings, Runtime& runtime);
    ~Updater();

    // Fetches and reads the manifest. Nothing: no newer release is offered.
    asio::awaitable<Result<std::optional<Release>, std::string>> check();

    // Called for every piece of the package as it arrives, with the piece's
    // size and the announced total, if any; on the HTTP client's thread, so
    // it must be short.
    using ChunkHook = std::function<void(std::size_t piece_bytes, std::optional<std::uint64_t> total_bytes)>;
    // Called once the whole package has arrived, before it is verified.
    using DoneHook = std::function<void()>;

    // Downloads the package into the download folder, verifies its signature
    // against the public key by reading the file back, starts that same file
    // as the installer and calls the exit callable with 0. Any failure leaves
    // nothing behind and starts nothing.
    asio::awaitable<Status<std::string>> download_and_install(Release release, ChunkHook on_chunk, DoneHook on_done);

    struct Impl;

private:
    explicit Updater(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

using UpdaterFactory = std::function<Result<std::unique_ptr<Updater>, std::string>()>;

// Makes a new updater from these settings on every call.
UpdaterFactory updater_factory(UpdaterSettings settings, Runtime& runtime);

}  // namespace dedu

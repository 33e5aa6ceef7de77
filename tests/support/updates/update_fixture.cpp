/*
 * Helpers for updater tests. They build updater settings that point at the TLS test server and
 * publish signed packages with their manifests there. They then observe the results: recorded exit
 * codes, the installer's marker file and the files in the download folder.
 */
#include "support/updates/update_fixture.hpp"

#include <thread>

#include "updater/manifest.hpp"

namespace dedu::testing {

namespace fs = std::filesystem;

UpdaterSettings UpdateTest::settings(std::string endpoint) {
    UpdaterSettings s;
    s.endpoint = std::move(endpoint);
    s.public_key = key.public_key();
    s.current_version = "1.1.0";
    s.download_dir = download_dir();
    s.ca_file = server.ca_file();
    // Exit requests are recorded instead of ending the process; m_ guards the list, which
    // exit_codes() copies.
    s.exit = [this](int code) {
        std::lock_guard lk(m_);
        exits_.push_back(code);
    };
    return s;
}

std::string UpdateTest::installer_script() const {
    const std::string m = marker().string();
    // The script writes a temporary file and renames it, so wait_for_marker, which only polls for
    // existence, never reads a half-written marker.
    return "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > '" + m + ".tmp' && mv '" + m + ".tmp' '" + m + "'\n";
}

std::string UpdateTest::manifest_json(const std::string& version, const std::optional<std::string>& notes,
                                      const std::string& platform, const std::string& url,
                                      const std::string& signature) {
    Json m = Json::object();
    m["version"] = version;
    if (notes) m["notes"] = *notes;
    m["pub_date"] = "2025-06-01T08:00:00Z";
    // Indexing with operator[] creates the "platforms" object and its entry for `platform`.
    m["platforms"][platform] = Json{{"url", url}, {"signature", signature}};
    return to_json_text(m);
}

UpdateTest::Published UpdateTest::publish(const std::string& name, const std::string& version,
                                          std::optional<std::string> notes, std::string package,
                                          const MinisignKey* signer, bool legacy) {
    // An empty package means the installer script.
    if (package.empty()) package = installer_script();
    Published p;
    p.package = dir.path() / ("package-" + name);
    write_file(p.package, package);
    // The local copy is signed with `signer`, or with the release key when null; the server gets
    // the same bytes.
    p.signature = (signer ? *signer : key).sign(p.package, legacy);
    server.put("/" + name + "/package", package);
    p.package_url = server.https_url("/" + name + "/package");
    // The manifest offers this build's platform, pointing at the package URL with its signature.
    server.put("/" + name + "/latest.json",
               manifest_json(version, notes, std::string(updater::CURRENT_PLATFORM), p.package_url, p.signature));
    p.manifest_url = server.https_url("/" + name + "/latest.json");
    return p;
}

std::vector<int> UpdateTest::exit_codes() {
    std::lock_guard lk(m_);
    return exits_;
}

// Polls every 5 ms and returns the marker's contents once it appears.
std::optional<std::string> UpdateTest::wait_for_marker(std::chrono::seconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!fs::exists(marker())) {
        if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return read_file(marker());
}

std::vector<fs::path> UpdateTest::downloads() const {
    std::vector<fs::path> files;
    std::error_code ec;
    // The error_code overload makes a missing download folder give an empty list instead of
    // throwing.
    for (const auto& e : fs::directory_iterator(download_dir(), ec)) files.push_back(e.path());
    return files;
}

}  // namespace dedu::testing

/*
 * Parses the update manifest with strict record reading and selects this build's package entry at
 * compile time from the target platform.
 */
#include "updater/manifest.hpp"

#include "base/format.hpp"

namespace dedu::updater {

Result<Manifest, std::string> read_manifest(std::string_view body) {
    auto record = json_read::read_record<ManifestRecord>(body);
    if (!record) return unexpected(std::move(record.error()));
    auto version = parse_version(record->version);
    // A version that parse_version rejects fails the whole manifest, and the error names the
    // offending text.
    if (!version) return unexpected(text::fill("版本号不是语义化版本: {}", record->version));
    return Manifest{std::move(*version), std::move(*record)};
}

const std::optional<PackageEntry>& current_package(const Manifest& m) {
#if defined(_WIN32)
    return m.record.platforms.windows_x86_64;
#else
    // Returns a reference into m, which is valid only while that Manifest lives.
    return m.record.platforms.linux_x86_64;
#endif
}

}  // namespace dedu::updater

#pragma once
// The release manifest: one JSON object, read strictly (see README, "Updates").
//
//   {"version": "1.2.0", "notes": "...", "pub_date": "2025-01-01T00:00:00Z",
//    "platforms": {"linux-x86_64": {"url": "https://...", "signature": "<base64 .minisig>"},
//                  "windows-x86_64": {...}}}
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "core/json_read.hpp"
#include "updater/semver.hpp"

namespace dedu::updater {

// The package key of this build in the manifest's "platforms" (both targets
// are x86-64).
#if defined(_WIN32)
inline constexpr std::string_view CURRENT_PLATFORM = "windows-x86_64";
#else
inline constexpr std::string_view CURRENT_PLATFORM = "linux-x86_64";
#endif

struct PackageEntry {
    std::string url;
    std::string signature;  // base64 of the package's .minisig file
};

struct ManifestPlatforms {
    std::optional<PackageEntry> linux_x86_64;
    std::optional<PackageEntry> windows_x86_64;
};

struct ManifestRecord {
    std::string version;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;  // informational; not read further
    ManifestPlatforms platforms;
};

struct Manifest {
    Version version;
    ManifestRecord record;
};

// The manifest, its version parsed; the error says what is wrong.
Result<Manifest, std::string> read_manifest(std::string_view body);

// The package of CURRENT_PLATFORM; nothing when the manifest has none.
const std::optional<PackageEntry>& current_package(const Manifest& m);

}  // namespace dedu::updater

template <>
struct dedu::json_read::Record<dedu::updater::PackageEntry> {
    static constexpr std::string_view name = "PackageEntry";
    static constexpr auto fields = std::make_tuple(field("url", &dedu::updater::PackageEntry::url),
                                                   field("signature", &dedu::updater::PackageEntry::signature));
};

template <>
struct dedu::json_read::Record<dedu::updater::ManifestPlatforms> {
    static constexpr std::string_view name = "ManifestPlatforms";
    static constexpr auto fields =
        std::make_tuple(field("linux-x86_64", &dedu::updater::ManifestPlatforms::linux_x86_64),
                        field("windows-x86_64", &dedu::updater::ManifestPlatforms::windows_x86_64));
};

template <>
struct dedu::json_read::Record<dedu::updater::ManifestRecord> {
    static constexpr std::string_view name = "ManifestRecord";
    static constexpr auto fields = std::make_tuple(field("version", &dedu::updater::ManifestRecord::version),
                                                   field("notes", &dedu::updater::ManifestRecord::notes),
                                                   field("pub_date", &dedu::updater::ManifestRecord::pub_date),
                                                   field("platforms", &dedu::updater::ManifestRecord::platforms));
};

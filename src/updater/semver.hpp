#pragma once
// Semantic versions (semver.org 2.0.0): MAJOR.MINOR.PATCH, an optional
// pre-release after '-', optional build metadata after '+' (ignored when
// comparing).
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dedu::updater {

struct Version {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre_release;  // dot-separated identifiers; empty for a release
};

// Nothing unless `text` is exactly one semantic version (no "v" prefix, no
// blanks, no leading zeros in numbers).
std::optional<Version> parse_version(std::string_view text);

// Precedence: numbers first; a pre-release sorts below its release;
// pre-release identifiers compare one by one (numeric ones by value and below
// alphanumeric ones, those by ASCII), and a longer list wins when all before
// are equal.
std::strong_ordering compare(const Version& a, const Version& b);

}  // namespace dedu::updater

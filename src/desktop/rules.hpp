#pragma once
// Text rules of the desktop layer, without Qt: the security policy element of
// served pages, start URLs of the deep-link schemes, and the message a later
// start hands to the running instance.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace dedu::desktop {

// The policy with `hashes` added to its script-src directive (those it holds
// already are not repeated). Without a
// script-src, one is added with the sources of default-src and the hashes;
// without either, or without hashes, the policy is returned unchanged.
std::string policy_with_script_hashes(std::string_view policy, const std::vector<std::string>& hashes);

// Text for HTML and for the markup of notification bodies: &, <, > and "
// as character references, all else as it is; fit for element content and
// for attribute values in double quotes.
std::string escape_html(std::string_view s);

// The document with <meta http-equiv="Content-Security-Policy" content="...">
// as the first element of its head (a head is added when it has none).
std::string insert_policy_meta(std::string_view html, std::string_view policy);

// The text of `arg` after URL parsing when it is a URL of one of `schemes`
// (compared in lower case): surrounding spaces and controls removed, tabs and
// line breaks dropped, the scheme in lower case, bytes outside the printable
// ASCII range percent-encoded. Nothing for anything else.
std::optional<std::string> scheme_url(std::string_view arg, const std::vector<std::string>& schemes);

// What a later start sends to the running instance: a JSON object
// {"args":[...],"cwd":"..."}, at most MAX_INSTANCE_MESSAGE bytes (arguments
// that would not fit are left out, last first).
inline constexpr std::size_t MAX_INSTANCE_MESSAGE = 64 * 1024;
struct InstanceMessage {
    std::vector<std::string> args;
    std::string cwd;
};
std::string encode_instance_message(const InstanceMessage& m);
// Nothing unless it is such an object within the size limit.
std::optional<InstanceMessage> decode_instance_message(std::string_view text);

// A JSON value as the invalid-argument error names it: "boolean `true`",
// "integer `5`", "floating point `1.5`", "string \"abc\"", "null",
// "sequence", "map".
std::string describe_json(const Json& value);

}  // namespace dedu::desktop

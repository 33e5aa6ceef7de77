#pragma once
// The content security policy under which the settings page runs.
#include <span>
#include <string>

namespace dedu {

// The policy text of a page whose "script-src" admits, beside the page's own
// origin, `script_hashes` (each "'sha256-…'"). The page's command channel is
// the only other address "connect-src" admits.
std::string content_security_policy(std::span<const std::string> script_hashes);

}  // namespace dedu

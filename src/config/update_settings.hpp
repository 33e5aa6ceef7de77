#pragma once
// The updater's build settings. They are defined in a translation unit of
// their own, linked by the program (dedu_update_settings), so that a test
// build of the program can link other values in its place.
#include <string_view>

namespace dedu {

struct UpdateBuildSettings {
    std::string_view endpoint;  // the release manifest, https
    std::string_view pubkey;    // base64 of a minisign public key file
    std::string_view ca_file;   // trusted instead of the system's; empty: the system's
};

UpdateBuildSettings update_build_settings();

}  // namespace dedu

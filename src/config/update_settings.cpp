// The program's update settings: those of the build (DEDU_UPDATE_ENDPOINT,
// DEDU_UPDATE_PUBKEY) and the system's certificate authorities.
#include "config/update_settings.hpp"

#include "config/identity.hpp"

namespace dedu {

UpdateBuildSettings update_build_settings() { return {UPDATE_ENDPOINT, UPDATE_PUBKEY, {}}; }

}  // namespace dedu

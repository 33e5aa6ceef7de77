#pragma once
// A small page set that stands in for the embedded settings page until it is
// built in: one HTML page without scripts.
#include <memory>

#include "config/app_context.hpp"

namespace dedu {

std::unique_ptr<const AssetStore> standin_assets();

}  // namespace dedu

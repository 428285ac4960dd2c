#pragma once
#include "platforms/registry.h"

namespace tarnwicket::platforms::youtube {

// YouTube: what the rest of the client knows of it.
const PlatformDescriptor& descriptor();

}  // namespace tarnwicket::platforms::youtube

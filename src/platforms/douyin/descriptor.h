#pragma once
#include "platforms/registry.h"

namespace tarnwicket::platforms::douyin {

// Douyin: what the rest of the client knows of it.
const PlatformDescriptor& descriptor();

}  // namespace tarnwicket::platforms::douyin

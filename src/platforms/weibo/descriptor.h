#pragma once
#include "platforms/registry.h"

namespace tarnwicket::platforms::weibo {

// Weibo: what the rest of the client knows of it.
const PlatformDescriptor& descriptor();

}  // namespace tarnwicket::platforms::weibo

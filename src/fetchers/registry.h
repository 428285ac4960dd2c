#pragma once
// Platform id -> fetcher.
#include <array>
#include <memory>
#include <string>
#include <string_view>

#include "fetchers/fetcher.h"

namespace tarnwicket::fetchers {

inline constexpr std::array<std::string_view, 10> SUPPORTED_PLATFORMS = {
    "bilibili", "xiaohongshu", "douyin", "kuaishou", "weibo", "zhihu", "xiaoyuzhou", "youtube", "tiktok", "cctv"};

bool is_supported_platform(std::string_view platform);

// A new fetcher of the platform's class on every call (so its …_USE_REAL flag is read now).
// An id outside SUPPORTED_PLATFORMS is an InvalidValue "Unsupported platform: <id>".
std::unique_ptr<Fetcher> get_fetcher(const std::string& platform);

}  // namespace tarnwicket::fetchers

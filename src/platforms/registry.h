#pragma once
// The platforms this client follows, each described once by the descriptor in its own folder
// (platforms/<id>/descriptor.cpp), listed here in their documented order. Every module on this floor
// and above asks the registry for the list, a platform's facts and its fetcher.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fetchers/adapters.h"
#include "fetchers/platform_fetchers.h"
#include "fetchers/real_source.h"
#include "media/platform_rules.h"
#include "login/platform_login.h"

namespace tarnwicket::platforms {

// A platform's capture of one item's audio: (video URL, video id, output directory) -> the file, or
// nothing; it never throws.
using CaptureFunction = std::function<std::optional<std::filesystem::path>(
    const std::string& video_url, const std::string& video_id, const std::filesystem::path& out_dir)>;

struct PlatformDescriptor {
    std::string id;            // as accounts, items and the API name the platform
    std::string display_name;  // as log lines name it
    std::string use_real_flag;  // the …_USE_REAL switch: the real source only for exactly "1"
    bool needs_login = false;   // refuses to list anything without a login; says when it is mocked
    fetchers::AdapterValues adapter;
    fetchers::SourceFactory make_source;  // empty while the platform has no real source
    CaptureFunction capture;              // empty: its audio goes to the media extractor
    media::MediaRules media;              // subtitles, audio, cookies and probe agent of its items
    login::PlatformLogin login;           // what the login floor knows of it (id, name and needs_login left empty)
};

// The ten, in their documented order.
const std::vector<const PlatformDescriptor*>& all_platforms();
// Nothing for a text that is no platform id (compared exactly: ids are lower case).
const PlatformDescriptor* find_platform(std::string_view id);
bool is_supported_platform(std::string_view id);
// The ids, in order.
const std::vector<std::string>& platform_ids();

// The login floor's rows of the ten, in order, each with the descriptor's id, display name and
// needs_login: what the assembly builds its login registry from.
std::vector<login::PlatformLogin> login_table();

// A new fetcher of the platform on every call (so its …_USE_REAL flag is read now, unless `use_real`
// decides). An id outside the list is an InvalidValue "Unsupported platform: <id>".
std::unique_ptr<fetchers::PlatformFetcher> get_fetcher(const std::string& platform,
                                                       std::optional<bool> use_real = std::nullopt);

}  // namespace tarnwicket::platforms

#pragma once
// Where each platform's browser profile, media downloads and browser disk cache live, the off-screen
// switch, and the one-time carry-over of a profile from the earlier program brackfen.
// Nothing here is cached: every call reads the environment again, so an override changed at run time
// applies to the next launch.
#include <filesystem>
#include <string>

namespace tarnwicket::browser {

// TARNWICKET_PROFILES_DIR when set and non-empty, else data_root()/profiles; created with parents.
std::filesystem::path profiles_root();

// <PLATFORM>_PROFILE_DIR (platform id upper-cased) when set and non-empty, used as it stands; else
// profiles_root()/<platform>. Creates neither the platform directory nor, with an override, the root.
std::filesystem::path profile_dir(const std::string& platform);

// cache_root()/downloads/<platform>, created.
std::filesystem::path media_download_dir(const std::string& platform);

// chrome_disk_cache_root()/<platform>, created.
std::filesystem::path disk_cache_dir(const std::string& platform);

// True unless TARNWICKET_OFFSCREEN_BROWSER (default "1"), trimmed and lower-cased, is 0/false/no/off.
bool offscreen_browser_enabled();

// A profile counts as present when its directory exists and holds at least one entry.
bool profile_has_content(const std::filesystem::path& dir);

// Copies <root>/profiles/<platform> from the first brackfen root that has it (BRACKFEN_PATH, then
// "brackfen" beside the application's folder) into an empty or missing profile directory. True when it
// copied; never throws.
bool try_migrate_from_brackfen(const std::string& platform);

}  // namespace tarnwicket::browser

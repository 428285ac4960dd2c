#pragma once
// The audio of an item as a local file: the audio cache, the one extraction entry (cache, then the
// platform's capture function or the media extractor, holding one fetch slot), the 16 kHz mono copy
// for cloud uploads, and the login cookies that the extractor and the subtitle step send.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "browser/cookie_export.h"
#include "cdp/browser.h"

namespace tarnwicket::media {

using browser::COOKIE_DEFAULT_LIFETIME_SECONDS;
using browser::COOKIE_FILE_PREFIX;

// <cache root>/audio, created when missing.
std::filesystem::path cache_dir();
// <cache dir>/<video id>.mp3 and <cache dir>/<video id>.16k.mp3.
std::filesystem::path cached_path(const std::string& video_id);
std::filesystem::path cached_16k_path(const std::string& video_id);

// A cached non-empty mp3 is returned at once; otherwise one fetch slot is held while the platform's
// capture function (or, for a platform without one, the media extractor) makes the file. Nothing when
// no audio could be obtained. Throws TimeoutError when no fetch slot came free within 300 s.
std::optional<std::filesystem::path> extract_audio(const std::string& video_url, const std::string& video_id,
                                                   const std::string& platform);

// The media-extractor path of extract_audio, without the cache check and the slot.
std::optional<std::filesystem::path> extract_audio_with_extractor(const std::string& video_url,
                                                                  const std::string& video_id,
                                                                  const std::string& platform);

// ffmpeg's 16 kHz mono MP3 of `src` at cached_16k_path(video_id); nothing when the conversion failed.
std::optional<std::filesystem::path> to_16k_mono_mp3(const std::filesystem::path& src, const std::string& video_id);

// Removes the cached mp3 of the video; true when it existed and is gone. Other extensions stay.
bool delete_audio(const std::string& video_id);

// ffprobe's judgement of a downloaded or converted file: an audio stream and at least `min_sec`
// seconds. A missing ffprobe (or one that cannot be run) lets every file pass.
bool probe_audio_ok(const std::filesystem::path& path, double min_sec = 0.3);

// The platform's login cookies, read from its logged-in browser, every one with a domain and a lasting
// expiry; nothing when the platform has no cookie gathering, no browser could be had, or it had none.
std::optional<std::vector<cdp::Cookie>> get_browser_cookies(const std::string& platform);
// The cookies as a new Netscape cookie file in the temp root ("tarnwicket_cookies_*.txt"), which the
// caller deletes; nothing on an error.
std::optional<std::filesystem::path> dump_cookies_to_netscape(const std::vector<cdp::Cookie>& cookies);

// What the platform's browser gives: every cookie of every domain, or nothing when no browser could be
// had. The assembly installs the reader that opens the platform's browser with a visible window (the
// pooled one where there is a pool) and quits it afterwards; without one no browser can be had.
using BrowserCookieReader = std::function<std::optional<std::vector<cdp::Cookie>>(const std::string& platform)>;
void set_browser_cookie_reader(BrowserCookieReader reader);

// A platform's capture of its item's audio into the cache directory: (platform, video URL, video id,
// cache dir) -> the audio file, or nothing. The assembly installs it with the platforms it serves
// (those whose descriptor has a capture); extract_audio hands exactly those to it and every other
// platform to the media extractor. Unset, no platform has a capture.
using CaptureFunction = std::function<std::optional<std::filesystem::path>(
    const std::string& platform, const std::string& video_url, const std::string& video_id,
    const std::filesystem::path& cache_dir)>;
void set_capture_function(CaptureFunction fn, std::vector<std::string> platforms);
// Whether extract_audio hands the platform to the installed capture function.
bool has_capture(const std::string& platform);

}  // namespace tarnwicket::media

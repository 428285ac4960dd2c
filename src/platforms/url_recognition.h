#pragma once
// Turns any address that leads to a creator (home page, video or note page, short link) into the
// platform id and the creator's account id on that platform.
#include <optional>
#include <string>

namespace tarnwicket::platforms {

struct ParsedPlatformUrl {
    std::string platform;
    std::string account_id;
    bool operator==(const ParsedPlatformUrl&) const = default;
};

struct ResolvedPlatformUrl {
    std::string platform;
    std::string account_id;
    std::string name;  // empty when the address did not tell
};

// Home-page patterns only, no network. Nothing for empty or blank text or an address no rule knows.
std::optional<ParsedPlatformUrl> parse_platform_url(const std::string& address);

// The home page of an account: the address parse_platform_url reads back as the same platform and id.
// Empty for a platform no rule knows.
std::string account_page_url(const std::string& platform, const std::string& account_id);

// The platform an address that is not a home page probably belongs to (share pages, short links);
// empty when it looks like none of them.
std::string platform_hint(const std::string& address);

// The pattern rules first; then, by hint, a redirect-following HEAD request (10 s) or the Douyin page
// reading. Runs on the caller's thread; every failure gives nothing.
std::optional<ResolvedPlatformUrl> resolve(const std::string& address);

}  // namespace tarnwicket::platforms

/*
 * Holds one fixed, ordered list of platform descriptors and derives the rest from it: lookup by
 * id, the id list, the login rows and new fetchers. An entry added to the list therefore reaches
 * the other functions with no further edit here. The list and the ids are built on first use and
 * then shared for the life of the process, while login rows and fetchers are made anew on each
 * call.
 */
#include "platforms/registry.h"

#include "platforms/bilibili/descriptor.h"
#include "platforms/xiaohongshu/descriptor.h"
#include "platforms/douyin/descriptor.h"
#include "platforms/kuaishou/descriptor.h"
#include "platforms/weibo/descriptor.h"
#include "platforms/zhihu/descriptor.h"
#include "platforms/xiaoyuzhou/descriptor.h"
#include "platforms/youtube/descriptor.h"
#include "platforms/tiktok/descriptor.h"
#include "platforms/cctv/descriptor.h"
#include "util/errors.h"

namespace tarnwicket::platforms {

// The list stores addresses, so what a descriptor() returns must live as long as the process.
const std::vector<const PlatformDescriptor*>& all_platforms() {
    // One line per platform, in the documented order.
    static const std::vector<const PlatformDescriptor*> list = {
        &bilibili::descriptor(),
        &xiaohongshu::descriptor(),
        &douyin::descriptor(),
        &kuaishou::descriptor(),
        &weibo::descriptor(),
        &zhihu::descriptor(),
        &xiaoyuzhou::descriptor(),
        &youtube::descriptor(),
        &tiktok::descriptor(),
        &cctv::descriptor(),
    };
    return list;
}

const PlatformDescriptor* find_platform(std::string_view id) {
    for (const auto* d : all_platforms())
        if (d->id == id) return d;
    return nullptr;
}

bool is_supported_platform(std::string_view id) { return find_platform(id) != nullptr; }

const std::vector<std::string>& platform_ids() {
    static const std::vector<std::string> ids = [] {
        std::vector<std::string> v;
        for (const auto* d : all_platforms()) v.push_back(d->id);
        return v;
    }();
    return ids;
}

std::vector<login::PlatformLogin> login_table() {
    std::vector<login::PlatformLogin> rows;
    for (const auto* d : all_platforms()) {
        // Works on a copy, since the shared descriptor is const; the three fields its login part
        // leaves empty are filled from the descriptor itself.
        login::PlatformLogin row = d->login;
        row.id = d->id;
        row.display_name = d->display_name;
        row.needs_login = d->needs_login;
        rows.push_back(std::move(row));
    }
    return rows;
}

std::unique_ptr<fetchers::PlatformFetcher> get_fetcher(const std::string& platform, std::optional<bool> use_real) {
    const PlatformDescriptor* d = find_platform(platform);
    // Thrown before d is first dereferenced.
    if (!d) throw InvalidValue("Unsupported platform: " + platform);
    return std::make_unique<fetchers::PlatformFetcher>(d->id, d->use_real_flag, d->needs_login, d->make_source,
                                                       use_real);
}

}  // namespace tarnwicket::platforms

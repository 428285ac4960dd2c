#include "fetchers/adapter_bindings.h"

#include "platforms/bilibili/adapter.h"
#include "platforms/tiktok/source.h"
#include "platforms/xiaoyuzhou/source.h"
#include "platforms/youtube/source.h"

namespace tarnwicket::fetchers {

const std::map<std::string, SourceBinding>& source_bindings() {
    // Each entry: the platform id, a factory of its source class, its readiness check and login command.
    // Sources without a login have no readiness check and no login command.
    static const std::map<std::string, SourceBinding> table = {
        {"xiaoyuzhou", {[] { return std::make_unique<platforms::xiaoyuzhou::XiaoyuzhouPodcastGenerator>(); }, {}, {}}},
        {"youtube", {[] { return std::make_unique<platforms::youtube::YouTubeChannelGenerator>(); }, {}, {}}},
        {"tiktok", {[] { return std::make_unique<platforms::tiktok::TikTokUserGenerator>(); }, {}, {}}},
    };
    return table;
}

const std::map<std::string, SourceFactory>& own_adapter_sources() {
    static const std::map<std::string, SourceFactory> table = {
        {"bilibili", [] { return std::make_unique<platforms::bilibili::BilibiliSource>(); }},
    };
    return table;
}

}  // namespace tarnwicket::fetchers

#pragma once
// The adapters between a platform's fetcher and its Article source: they make a fresh source per
// fetch, set its run options (inputs and caps), run it and convert its Articles into FetchedItems.
// Two shapes serve eight platforms, driven by each platform's adapter values (in its descriptor,
// platforms/<id>/descriptor.cpp), where a platform's source also joins with its binding.
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "fetchers/real_source.h"
#include "fetchers/article.h"
#include "fetchers/source_errors.h"

namespace tarnwicket::fetchers {

enum class AdapterShape {
    user_list,     // Douyin, Kuaishou, Weibo, Xiaohongshu
    single_input,  // CCTV, TikTok, Xiaoyuzhou, YouTube
    own,           // Bilibili and Zhihu convert with their own rules
};

enum class IdRule {
    bv_or_av,           // BV… else av<digits> (Bilibili)
    last_path_segment,  // the URL path's last non-empty segment
    episode_id,         // letters and digits after /episode/
    youtube_video_id,   // 11 characters after ?v= / &v=, or after the short-link host
    tiktok_video_id,    // digits after /video/
    cctv_video_id,      // VIDE… right before .shtml
    own,                // the platform's adapter decides
};

// What the account id becomes in the source's input list.
enum class InputRule {
    as_is,
    strip_leading_at,  // TikTok: every leading '@' dropped
    column_page,       // CCTV: a column code becomes its column page URL; a URL stays as it is
};

// A platform's adapter values.
struct AdapterValues {
    const char* platform;
    const char* source_class;  // the Article source the adapter runs
    AdapterShape shape;
    const char* input_option;  // the run input set to [uid]
    const char* input_kind;    // single-input log word: column, user, pod, channel
    const char* cap_option;    // the source's own cap set to the limit; nullptr when none is set
    bool sets_run_cap;         // also sets _run_max_articles
    const char* readiness_check;  // nullptr when the platform has none
    bool trims_to_limit;
    bool passes_platform;      // the platform name goes to the conversion (enables the remote probe)
    IdRule id_rule;
    InputRule input_rule = InputRule::as_is;
};

// The item id a platform's rule takes from a post URL (the whole URL when the rule finds nothing).
std::string extract_item_id(IdRule rule, const std::string& url);
std::string last_path_segment_id(const std::string& url);

// The input the adapter puts into the source's input list for an account id, by the platform's rule.
std::string source_input_for(InputRule rule, const std::string& platform_uid);

// (ready, reason), as the platform's browser module answers.
using ReadinessCheck = std::function<std::pair<bool, std::string>()>;
using ArticleSourceFactory = std::function<std::unique_ptr<fetchers::ArticleSource>()>;

// A platform source as an adapter uses it.
struct SourceBinding {
    ArticleSourceFactory make_source;
    ReadinessCheck readiness;  // empty for the platforms without one
    // The text that starts the platform's login, for the not-ready error; empty: the platform has none.
    std::function<std::string()> login_command;
};

// The error of a login platform whose profile or login is not ready: a login is required, and the
// orchestration marks the platform's login as expired. Its text names the login command.
class SourceNotReady : public LoginRequired {
public:
    using LoginRequired::LoginRequired;
};

// A source that could not read the creator's listing at all (the page refused, a verification wall,
// an odd status, no document in the page, the media extractor failing or missing). The fetch is then
// recorded as failed with this text instead of passing for an empty success.
class SourceFailed : public SourceError {
public:
    using SourceError::SourceError;
};

// The shared adapter: user-list or single-input behaviour, chosen by the platform's row.
class ArticleAdapter : public Source {
public:
    ArticleAdapter(const AdapterValues& values, SourceBinding binding);
    std::vector<FetchedItem> fetch_recent(const std::string& platform_uid, int limit) override;

private:
    std::vector<FetchedItem> fetch_user_list(const std::string& platform_uid, int limit);
    std::vector<FetchedItem> fetch_single_input(const std::string& platform_uid, int limit);
    void set_options(fetchers::ArticleSource& source, const std::string& platform_uid, int limit) const;

    AdapterValues values_;
    SourceBinding binding_;
};

// The real-source factory of a platform whose source class is bound: the shared adapter around it.
SourceFactory adapter_source(const AdapterValues& values, SourceBinding binding);

}  // namespace tarnwicket::fetchers

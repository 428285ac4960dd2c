/*
 * Runs a platform's Article source and turns what it returns into FetchedItems. adapter_source
 * packs the platform's values and binding into a factory, and each ArticleAdapter it makes builds
 * a new source per fetch, sets the options, runs it and converts the Articles with the platform's
 * id rule. The user-list path checks readiness first and converts everything; the single-input
 * path has no such check and may stop at the limit. The adapter keeps nothing from one fetch to
 * the next.
 */
#include "fetchers/adapters.h"

#include <regex>

#include "shell/hosts.h"
#include "shell/logging.h"
#include "util/text.h"

namespace tarnwicket::fetchers {

namespace {

const shell::Logger& log() {
    static const shell::Logger l = shell::get_logger("app.fetchers");
    return l;
}

std::string first_group(const std::string& url, const std::regex& re, const std::string& fallback) {
    std::smatch m;
    if (std::regex_search(url, m, re)) return m[1].str();
    return fallback;
}

}  // namespace

std::string last_path_segment_id(const std::string& url) {
    std::string rest = url;
    if (auto scheme = rest.find("://"); scheme != std::string::npos) {
        auto path_start = rest.find('/', scheme + 3);
        rest = path_start == std::string::npos ? std::string() : rest.substr(path_start);
    }
    rest = rest.substr(0, rest.find_first_of("?#"));
    std::string last;
    for (const auto& seg : util::split(rest, '/'))
        if (!seg.empty()) last = seg;
    return last.empty() ? url : last;
}

// A rule that finds nothing returns the whole URL, so an unexpected link form still yields an id
// that differs from link to link.
std::string extract_item_id(IdRule rule, const std::string& url) {
    switch (rule) {
        case IdRule::bv_or_av: {
            static const std::regex bv(R"((BV[A-Za-z0-9]+))");
            static const std::regex av(R"((av\d+))");
            std::smatch m;
            if (std::regex_search(url, m, bv)) return m[1].str();
            if (std::regex_search(url, m, av)) return m[1].str();
            return url;
        }
        case IdRule::last_path_segment:
            return last_path_segment_id(url);
        case IdRule::episode_id: {
            static const std::regex re(R"(/episode/([A-Za-z0-9]+))");
            return first_group(url, re, url);
        }
        case IdRule::youtube_video_id: {
            static const std::regex query(R"([?&]v=([A-Za-z0-9_-]{11}))");
            std::smatch m;
            // The query form is tried first because it needs no host table.
            if (std::regex_search(url, m, query)) return m[1].str();
            std::string short_host;
            try {
                // host_name can throw when the table cannot supply the host. The URL then serves
                // as the id and the fetch goes on.
                short_host = shell::host_name("youtube.short");
            } catch (const std::exception&) {
                return url;
            }
            auto p = url.find(short_host + "/");
            if (p == std::string::npos) return url;
            std::string after = url.substr(p + short_host.size() + 1);
            // Anchored so that the id must follow the host's slash directly: "abcdefghijk?t=5"
            // gives "abcdefghijk", while a shorter first part falls back to the whole URL.
            static const std::regex id(R"(^([A-Za-z0-9_-]{11}))");
            return first_group(after, id, url);
        }
        case IdRule::tiktok_video_id: {
            static const std::regex re(R"(/video/(\d+))");
            return first_group(url, re, url);
        }
        case IdRule::cctv_video_id: {
            static const std::regex re(R"((VIDE[A-Za-z0-9]+)\.shtml)");
            return first_group(url, re, url);
        }
        case IdRule::own:
            return url;
    }
    return url;
}

// "@@name" becomes "name", and an id made of nothing but "@" becomes empty. For column_page, an id
// that starts with "http" is taken as a finished URL; a code such as C10 is put into the path
// "/zixun/C10/index.shtml" on the configured host.
std::string source_input_for(InputRule rule, const std::string& platform_uid) {
    switch (rule) {
        case InputRule::strip_leading_at: {
            size_t i = 0;
            while (i < platform_uid.size() && platform_uid[i] == '@') ++i;
            return platform_uid.substr(i);
        }
        case InputRule::column_page:
            if (platform_uid.rfind("http", 0) == 0) return platform_uid;
            return shell::host_url("cctv.video", "/zixun/" + platform_uid + "/index.shtml");
        case InputRule::as_is:
            break;
    }
    return platform_uid;
}

ArticleAdapter::ArticleAdapter(const AdapterValues& values, SourceBinding binding)
    : values_(values), binding_(std::move(binding)) {}

// Any shape other than single_input takes the user-list path.
std::vector<FetchedItem> ArticleAdapter::fetch_recent(const std::string& platform_uid, int limit) {
    if (values_.shape == AdapterShape::single_input) return fetch_single_input(platform_uid, limit);
    return fetch_user_list(platform_uid, limit);
}

// Replaces the input list with this one account. cap_option may be null and must be tested before
// it is used as a map key. The run cap can lower a source's own cap but not raise it, because
// run_capped takes the smaller of the two.
void ArticleAdapter::set_options(fetchers::ArticleSource& source, const std::string& platform_uid, int limit) const {
    auto& options = source.options();
    options.inputs[values_.input_option] = {source_input_for(values_.input_rule, platform_uid)};
    if (values_.cap_option) options.caps[values_.cap_option] = limit;
    if (values_.sets_run_cap) options.caps[fetchers::RUN_MAX_ARTICLES] = limit;
}

std::vector<FetchedItem> ArticleAdapter::fetch_user_list(const std::string& platform_uid, int limit) {
    const std::string platform = values_.platform;
    // Checked before a source is made, so a missing login surfaces as SourceNotReady and not as an
    // empty listing. The login command is tested before the call because calling an empty
    // std::function throws.
    if (binding_.readiness) {
        auto [ready, reason] = binding_.readiness();
        if (!ready) {
            std::string command = binding_.login_command ? binding_.login_command() : std::string();
            throw SourceNotReady(platform + " not ready: " + reason + ". Run: " + command);
        }
    }
    // A new source for each fetch keeps the inputs and caps of one account from reaching the next.
    auto source = binding_.make_source();
    set_options(*source, platform_uid, limit);
    log()->info("{} real fetch: uid={} limit={}", platform, platform_uid, limit);
    auto articles = source->fetch_articles();
    const IdRule rule = values_.id_rule;
    // An empty name tells article_to_item not to try the remote duration probe.
    const std::string name = values_.passes_platform ? platform : std::string();
    std::vector<FetchedItem> items;
    items.reserve(articles.size());
    for (const auto& a : articles)
        items.push_back(fetchers::article_to_item(a, [rule](const std::string& u) { return extract_item_id(rule, u); },
                                                  name));
    log()->info("{} real fetch returned {} items for uid={}", platform, items.size(), platform_uid);
    return items;
}

std::vector<FetchedItem> ArticleAdapter::fetch_single_input(const std::string& platform_uid, int limit) {
    const std::string platform = values_.platform;
    auto source = binding_.make_source();
    set_options(*source, platform_uid, limit);
    log()->info("{} real fetch: {}={} limit={}", platform, values_.input_kind, platform_uid, limit);
    auto articles = source->fetch_articles();
    const IdRule rule = values_.id_rule;
    const std::string name = values_.passes_platform ? platform : std::string();
    std::vector<FetchedItem> items;
    for (const auto& a : articles) {
        // Stops before converting, so surplus Articles cost no conversion or probe. With a limit
        // of 10 and 14 Articles the last 4 are left out; a negative limit becomes a huge size_t
        // and trims nothing.
        if (values_.trims_to_limit && items.size() >= static_cast<size_t>(limit)) break;
        items.push_back(fetchers::article_to_item(a, [rule](const std::string& u) { return extract_item_id(rule, u); },
                                                  name));
    }
    log()->info("{} returned {} items", platform, items.size());
    return items;
}

// The binding is copied into every adapter and not moved out of the closure, so the factory can be
// called again and again.
SourceFactory adapter_source(const AdapterValues& values, SourceBinding binding) {
    return [values, binding = std::move(binding)]() -> std::unique_ptr<Source> {
        return std::make_unique<ArticleAdapter>(values, binding);
    };
}

}  // namespace tarnwicket::fetchers

#pragma once
// The Zhihu sources: a user's recent activities from the user's activity page, rendered in the
// pooled, logged-in Zhihu browser and read with the HTML parser; the hot list; and a user search. Only
// the user source serves subscriptions.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "fetchers/article.h"

namespace tarnwicket::platforms::zhihu {

// The fixed waits, in seconds before TARNWICKET_PAUSE_SCALE.
inline constexpr double PAGE_RENDER_WAIT_SEC = 3.0;  // after opening a page
inline constexpr double USER_GAP_SEC = 2.0;          // after each user
inline constexpr size_t EXCERPT_MAX_CHARS = 500;
inline constexpr size_t SUMMARY_MAX_CHARS = 200;

// The Zhihu web host's address for a page link: "//host/x" gains the scheme, "/x" and "x" go below
// the host's root, an http(s) address stays.
std::string absolute_zhihu_url(const std::string& href);
// The digits after /answer/, else /p/, else /zvideo/; the whole URL when none is followed by digits.
std::string zhihu_item_id(const std::string& url);

// The user's name and activities on an activity page's HTML, in page order. `fetched_at` stands in
// for a missing or unreadable time (and is "now" for relative times).
struct ActivityPage {
    std::string user_name;
    std::vector<fetchers::Article> articles;
    size_t listed = 0;  // .List-item elements on the page
    bool has_profile_header = false;  // the page names its user (.ProfileHeader-name)
};
ActivityPage parse_activity_page(const std::string& html, const std::string& user_id,
                                 std::chrono::system_clock::time_point fetched_at);

// The hot list's items on the /hot page's HTML.
std::vector<fetchers::Article> parse_hot_page(const std::string& html, std::chrono::system_clock::time_point fetched_at);

struct ZhihuUser {
    std::string id;
    std::string name;
    std::string headline;
    std::string followers;
    std::string url;
};
std::vector<ZhihuUser> parse_people_search(const std::string& html, size_t limit);

// The activities of each user in order. Without a logged-in browser (not ready, no browser, the login
// verification failing), or when no user's page could be read (a sign-in or verification page in its
// place, a refusal status, a page that is no activity page), the run fails with SourceFailed and the
// reason.
class ZhihuUserGenerator : public fetchers::ArticleSource {
public:
    explicit ZhihuUserGenerator(std::vector<std::string> users) : users_(std::move(users)) {}
    std::vector<fetchers::Article> fetch_articles() override;
    const std::vector<std::string>& users() const { return users_; }

private:
    std::vector<std::string> users_;
};

class ZhihuHotGenerator : public fetchers::ArticleSource {
public:
    std::vector<fetchers::Article> fetch_articles() override;
};

std::vector<ZhihuUser> search_zhihu_users(const std::string& keyword, size_t limit = 10);

}  // namespace tarnwicket::platforms::zhihu

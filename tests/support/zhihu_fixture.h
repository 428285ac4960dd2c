#pragma once
// Fixture pages shaped like Zhihu's: a user's activity page (profile header, one .List-item per
// activity with its meta line and content card), the home page a logged-in or logged-out browser
// sees, and the pages Zhihu puts up instead (sign-in, verification).
#include <string>
#include <vector>

namespace tarnwicket::testing {

struct ZhihuFixtureActivity {
    std::string meta;     // "赞同了回答"; empty: no meta line
    std::string href;     // the title link's href; empty: the card has no title link
    std::string title;
    std::string excerpt;  // empty: no .RichContent-inner
    std::string image;    // the img's attributes, e.g. R"(src="data:..." data-src="//pic/a.jpg")"; empty: none
    std::string time;     // the inner markup of .ContentItem-time; empty: no time element
    bool h2_only = false; // the link sits in a bare h2 instead of .ContentItem-title
};

inline std::string zhihu_activity_item(const ZhihuFixtureActivity& a) {
    std::string card = "<div class=\"ContentItem AnswerItem\" data-zop=\"{}\">";
    if (!a.href.empty()) {
        if (a.h2_only) card += "<h2><a href=\"" + a.href + "\">" + a.title + "</a></h2>";
        else
            card += "<h2 class=\"ContentItem-title\"><div><a target=\"_blank\" data-za-detail-view-element=\"true\" "
                    "href=\"" + a.href + "\">" + a.title + "</a></div></h2>";
    } else {
        card += "<h2 class=\"ContentItem-title\"><div>" + a.title + "</div></h2>";
    }
    card += "<div class=\"RichContent is-collapsed\">";
    if (!a.image.empty()) card += "<div class=\"RichContent-cover\"><img class=\"RichContent-cover-inner\" " + a.image + "></div>";
    if (!a.excerpt.empty()) card += "<div class=\"RichContent-inner\"><span class=\"RichText ztext\">" + a.excerpt + "</span></div>";
    card += "</div>";
    if (!a.time.empty()) card += "<div class=\"ContentItem-time\">" + a.time + "</div>";
    card += "</div>";
    std::string item = "<div class=\"List-item\">";
    if (!a.meta.empty())
        item += "<div class=\"ActivityItem-meta\"><span class=\"ActivityItem-metaTitle\">" + a.meta + "</span></div>";
    return item + card + "</div>";
}

inline std::string zhihu_activity_page(const std::string& user_name, const std::vector<ZhihuFixtureActivity>& activities) {
    std::string html = "<!doctype html><html><head><meta charset=\"utf-8\"><title>" + user_name +
                       " - 知乎</title></head><body><div id=\"root\"><header class=\"AppHeader\">写文章</header>"
                       "<div class=\"ProfileHeader\"><h1 class=\"ProfileHeader-title\"><span class=\"ProfileHeader-name\"> " +
                       user_name + " </span><span class=\"ProfileHeader-headline\">一句话介绍</span></h1></div>"
                       "<div class=\"Profile-activities\"><div class=\"List\">";
    for (const auto& a : activities) html += zhihu_activity_item(a);
    return html + "</div></div></div></body></html>";
}

// The home page: a logged-in browser sees the writing entry, a logged-out one the sign-in prompt.
inline std::string zhihu_home_page(bool logged_in) {
    return logged_in ? "<html><body><header>首页 <a href=\"/creator\">创作中心</a> <button>写文章</button></header></body></html>"
                     : "<html><body><div class=\"SignFlow\"><button>登录知乎</button></div></body></html>";
}

inline std::string zhihu_signin_page() {
    return "<html><head><title>知乎 - 有问题，就会有答案</title></head><body><div class=\"SignFlow\">登录知乎 扫码登录"
           "</div></body></html>";
}

inline std::string zhihu_unhuman_page() {
    return "<html><head><title>安全验证 - 知乎</title></head><body><div class=\"Unhuman\">系统监测到您的网络环境存在异常，"
           "为保证您的正常访问，请点击下方验证按钮进行验证。<button>开始验证</button></div></body></html>";
}

}  // namespace tarnwicket::testing

#pragma once
// A fixture Xiaohongshu on loopback: the web host (profiles, note pages, walls) on 127.0.0.1 and its
// picture and video CDN on "localhost" of the same server, so that only the port-and-name comparison
// tells the CDN's pictures from the web host's own.
//
// Profile 5e0000000000000000000001 ("测试博主") lazy-loads eight note cards in three batches as it is
// scrolled. In page order:
//   1 photo note: long description in the page state, `time` in milliseconds, 12 gallery pictures
//   2 a card without a.title (skipped)
//   3 video note: stream address in the page state, `time` 1400000000 (not believed)
//   4 link only on a.cover; a 3-character description in the page state, a long one in the page;
//     gallery with a web-host picture and a repeated CDN picture
//   5 video note without a stream in the state: the player's poster instead; `time` as digits text
//   6 a card whose link ends in no note id (skipped)
//   7 a note page that shows a slider challenge (dropped)
//   8 video note with only the origin video key
// Profile 5e0000000000000000000002 ("单条博主") has one photo note of two pictures, of which only
// the first can be downloaded. The wall profiles: w-explore and
// w-home redirect to the explore and home pages, w-captcha shows a slider challenge, w-qr the QR-code
// login, w-title a page titled as the discovery feed.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/login_sites.h"
#include "support/page_server.h"

namespace tarnwicket::testing {

inline constexpr const char* XHS_USER = "5e0000000000000000000001";
inline constexpr const char* XHS_SINGLE_USER = "5e0000000000000000000002";

// The note ids of profile XHS_USER's cards, in page order ("" for the cards that carry none).
inline const std::vector<std::string>& xhs_card_note_ids() {
    static const std::vector<std::string> ids = {
        "65a000000000000000000001", "65a000000000000000000002", "65a000000000000000000003",
        "65a000000000000000000004", "65a000000000000000000005", "",
        "65a000000000000000000007", "65a000000000000000000008",
    };
    return ids;
}
inline constexpr const char* XHS_SINGLE_NOTE = "65b000000000000000000001";
// Profile XHS_MOVED_USER has one card whose note page sends the browser on to another note.
inline constexpr const char* XHS_MOVED_USER = "5e0000000000000000000003";
inline constexpr const char* XHS_MOVED_NOTE = "65c000000000000000000001";
inline constexpr const char* XHS_MOVED_TO_NOTE = "65c000000000000000000009";

class XiaohongshuFixtureSite {
public:
    XiaohongshuFixtureSite() {
        server.page("/set-login-cookies", "<html><body>ok</body></html>",
                    {{"Set-Cookie", "web_session=fixture-session; Max-Age=31536000; Path=/"},
                     {"Set-Cookie", "webId=fixture-web-id; Max-Age=31536000; Path=/"},
                     {"Set-Cookie", "xsecappid=xhs-pc-web; Max-Age=31536000; Path=/"}});
        server.page(std::string("/user/profile/") + XHS_USER, profile_page("测试博主", main_batches()));
        server.page(std::string("/user/profile/") + XHS_SINGLE_USER,
                    profile_page("单条博主", {card(XHS_SINGLE_USER, XHS_SINGLE_NOTE, "只有一条", "title")}));
        server.page(std::string("/user/profile/") + XHS_MOVED_USER,
                    profile_page("搬家博主", {card(XHS_MOVED_USER, XHS_MOVED_NOTE, "被转走的笔记", "title")}));
        add_notes();
        add_moved_note();
        add_walls();
        server.page("/explore", "<html><head><title>小红书 - 你的生活指南</title></head><body>发现</body></html>");
        server.page("/", "<html><head><title>小红书 - 你的生活指南</title></head><body>首页</body></html>");
        // The single note's first picture can be downloaded; every other picture answers 404.
        server.handle("/pic/s1.jpg", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(std::string(2048, 'p'), "image/jpeg");
        });
    }

    std::string origin() const { return "http://127.0.0.1:" + std::to_string(server.port()); }
    std::string cdn() const { return "http://localhost:" + std::to_string(server.port()); }
    std::string host_map() const {
        return nlohmann::json{{"xiaohongshu.web", origin()}, {"xiaohongshu.cdn", cdn()}, {"xiaohongshu.cdn_domain", cdn()}}
            .dump();
    }
    // The query every card's link carries: the note's access token.
    static std::string token_query(const std::string& note_id) {
        return "xsec_token=AB" + note_id.substr(20) + "tok%3D&xsec_source=pc_user";
    }
    std::string note_url(const std::string& user, const std::string& note_id) const {
        return origin() + "/user/profile/" + user + "/" + note_id + "?" + token_query(note_id);
    }
    std::string picture(const std::string& name) const { return cdn() + "/pic/" + name + ".jpg"; }

    // Where a note page is served (the path the card links to).
    static std::string note_path(const std::string& user, const std::string& note_id) {
        return "/user/profile/" + user + "/" + note_id;
    }

    PageServer server;

private:
    static std::string js_text(const std::string& s) { return nlohmann::json(s).dump(); }

    std::string card(const std::string& user, const std::string& note_id, const std::string& title, const std::string& link_on,
                     const std::string& path_tail = "") const {
        const std::string href = "/user/profile/" + user + "/" + (path_tail.empty() ? note_id : path_tail) + "?" +
                                 token_query(note_id.empty() ? std::string(24, '0') : note_id);
        std::string cover = "<a class=\"cover\"" + (link_on == "cover" ? " href=\"" + href + "\"" : std::string()) +
                            "><img src=\"" + picture("card-" + (note_id.empty() ? std::string("x") : note_id)) + "\"></a>";
        std::string title_el;
        if (link_on == "none") title_el = "<div class=\"name\">" + title + "</div>";
        else
            title_el = "<a class=\"title\"" + (link_on == "title" ? " href=\"" + href + "\"" : std::string()) + "><span>" +
                       title + "</span></a>";
        return "<section class=\"note-item\"><div>" + cover + "<div class=\"footer\">" + title_el + "</div></div></section>";
    }

    std::vector<std::string> main_batches() const {
        const auto& ids = xhs_card_note_ids();
        const std::string u = XHS_USER;
        const std::string c1 = card(u, ids[0], "  十二张图的笔记  ", "title");
        const std::string c2 = card(u, ids[1], "没有标题元素", "none");
        const std::string c3 = card(u, ids[2], "一条视频", "title");
        const std::string c4 = card(u, ids[3], "链接在封面上", "cover");
        const std::string c5 = card(u, ids[4], "只有封面的视频", "title");
        const std::string c6 = card(u, "", "坏链接", "title", "65a00000000000000000000X");
        const std::string c7 = card(u, ids[6], "会被拦下的笔记", "title");
        const std::string c8 = card(u, ids[7], "原始视频键", "title");
        return {c1 + c2 + c3, c4 + c5 + c6, c7 + c8};
    }

    static std::string profile_page(const std::string& name, const std::vector<std::string>& batches) {
        std::string js = "[";
        for (size_t i = 0; i < batches.size(); ++i) js += (i ? "," : "") + js_text(batches[i]);
        js += "]";
        return R"(<!doctype html><html><head><meta charset="utf-8"><title>)" + name +
               R"( - 小红书</title><style>section.note-item { display: block; height: 480px; margin: 8px; }</style></head>
<body><div class="user-info"><div class="basic-info"><div class="user-name">  )" +
               name + R"(  </div></div><div class="user-desc">写点生活</div>
<div class="user-interactions"><div><span>12</span> 关注</div><div><span>3万</span> 粉丝</div><div><span>9万</span> 获赞与收藏</div></div>
<div class="user-IP">IP属地：上海</div></div>
<div id="feeds"></div><script>
const batches = )" + js + R"(;
let next = 0;
window.loads = 0;
function more() {
  if (next >= batches.length) return;
  document.getElementById('feeds').insertAdjacentHTML('beforeend', batches[next++]);
  window.loads++;
}
more();
window.addEventListener('scroll', () => {
  if (window.innerHeight + window.scrollY >= document.documentElement.scrollHeight - 4) more();
});
</script></body></html>)";
    }

    static std::string note_page(const std::string& body, const std::string& state_js) {
        return R"(<!doctype html><html><head><meta charset="utf-8"><title>笔记 - 小红书</title></head><body>
<div class="side-bar"><a>发现</a><a>发布</a><a>通知</a></div>
)" + body + (state_js.empty() ? std::string() : "<script>window.__INITIAL_STATE__ = " + state_js + ";</script>") +
               "</body></html>";
    }

    static std::string state_of(const std::string& note_id, const nlohmann::json& note) {
        return nlohmann::json{{"note", {{"noteDetailMap", {{note_id, {{"note", note}, {"comments", nlohmann::json::array()}}}}}}}}
            .dump();
    }

    void add_notes() {
        const auto& ids = xhs_card_note_ids();
        const std::string u = XHS_USER;

        std::string gallery = "<div class=\"note-scroller\">";
        for (int i = 1; i <= 12; ++i) gallery += "<img src=\"" + picture("g" + std::to_string(i)) + "\">";
        gallery += "</div>";
        server.page(note_path(u, ids[0]),
                    note_page("<div id=\"noteContainer\" data-type=\"normal\">" + gallery + "</div>",
                              state_of(ids[0], {{"type", "normal"},
                                                {"title", "十二张图的笔记"},
                                                {"desc", "第一行：今天去了海边，拍了好多照片\n第二行：分享给大家"},
                                                {"time", 1700000000000LL}})));

        server.page(note_path(u, ids[2]),
                    note_page("<div id=\"noteContainer\" data-type=\"video\"><div class=\"xgplayer\"><video></video></div></div>",
                              state_of(ids[2], {{"type", "video"},
                                                {"desc", "一条视频笔记的描述，足够长"},
                                                {"time", 1400000000},
                                                {"video", {{"media", {{"stream", {{"h264", {{{"masterUrl", cdn() + "/stream/v3.mp4"},
                                                                                             {"backupUrls", {cdn() + "/stream/v3b.mp4"}}}}}}}}}}}})));

        server.page(note_path(u, ids[3]),
                    note_page("<div id=\"noteContainer\" data-type=\"normal\"><div class=\"note-scroller\"><img src=\"" +
                                  origin() + "/own/logo.png\"><img src=\"" + picture("p4a") + "\"><img src=\"" +
                                  picture("p4a") + "\"><img src=\"" + picture("p4b") +
                                  "\"></div><div id=\"detail-desc\"><span class=\"note-text\">页面上写的描述比状态里的长得多<br>"
                                  "还有第二行</span></div></div>",
                              state_of(ids[3], {{"type", "normal"}, {"desc", "三个字"}, {"time", 1710000000}})));

        server.page(note_path(u, ids[4]),
                    note_page("<div id=\"noteContainer\"><div class=\"xgplayer\"><div class=\"xgplayer-poster\" "
                              "style=\"background-image: url(&quot;" +
                                  picture("poster5") +
                                  "&quot;);\"></div></div><div class=\"desc\">只有封面的视频，描述在页面里</div></div>",
                              state_of(ids[4], {{"type", "video"}, {"time", "1705000000000"}})));

        server.page(note_path(u, ids[6]), note_page("<div class=\"captcha\">请拖动滑块完成验证</div>", ""));

        server.page(note_path(u, ids[7]),
                    note_page("<div id=\"noteContainer\" data-type=\"video\"></div>",
                              state_of(ids[7], {{"type", "video"},
                                                {"desc", "只有原始视频键的视频笔记"},
                                                {"time", 1710000000},
                                                {"video", {{"media", {{"stream", {{"h264", nlohmann::json::array()}}}}},
                                                           {"consumer", {{"originVideoKey", "pre_post/origin8"}}}}}})));

        server.page(note_path(XHS_SINGLE_USER, XHS_SINGLE_NOTE),
                    note_page("<div id=\"noteContainer\"><div class=\"note-scroller\"><img src=\"" + picture("s1") +
                                  "\"><img src=\"" + picture("s2") + "\"></div></div>",
                              state_of(XHS_SINGLE_NOTE, {{"type", "normal"}, {"desc", "只有一条笔记的博主写的"}, {"time", 1690000000}})));
    }

    void add_moved_note() {
        server.handle(note_path(XHS_MOVED_USER, XHS_MOVED_NOTE), [](const httplib::Request&, httplib::Response& res) {
            res.status = 302;
            res.set_header("Location", std::string("/explore/") + XHS_MOVED_TO_NOTE);
        });
        server.page(std::string("/explore/") + XHS_MOVED_TO_NOTE,
                    note_page("<div id=\"noteContainer\"><div class=\"note-scroller\"><img src=\"" + picture("m1") +
                                  "\"></div></div>",
                              state_of(XHS_MOVED_TO_NOTE, {{"type", "normal"}, {"desc", "转到这里的笔记写的描述"}, {"time", 1690000000}})));
    }

    void add_walls() {
        server.handle("/user/profile/w-explore", [](const httplib::Request&, httplib::Response& res) {
            res.status = 302;
            res.set_header("Location", "/explore?source=profile");
        });
        server.handle("/user/profile/w-home", [](const httplib::Request&, httplib::Response& res) {
            res.status = 302;
            res.set_header("Location", "/");
        });
        server.page("/user/profile/w-captcha",
                    "<html><head><title>安全验证 - 小红书</title></head><body><div>请拖动下方滑块完成验证</div></body></html>");
        server.page("/user/profile/w-qr",
                    "<html><head><title>小红书</title></head><body><div class=\"login-container\">登录后查看更多"
                    "<div>扫码登录</div></div></body></html>");
        server.page("/user/profile/w-title", "<html><head><title>发现 - 推荐</title></head><body>推荐内容</body></html>");
    }
};

// A profile a real Chromium logged in to the fixture site with.
inline void make_xhs_logged_in_profile(const std::filesystem::path& profile, const XiaohongshuFixtureSite& site) {
    make_logged_in_profile(profile, site.origin() + "/set-login-cookies");
}

}  // namespace tarnwicket::testing

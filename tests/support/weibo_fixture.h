#pragma once
// A fixture Weibo on loopback: the web host (profiles, post pages, the home page), the passport host
// (the QR-code login page and the visitor check) and the media CDN, each a server of its own on
// 127.0.0.1, so only the port tells them apart; the video host is the web server under the name
// localhost. A logged-in fixture profile is made by a real browser visiting a page that sets the
// login cookies.
//
// User 1234567890 ("测试微博") lazy-loads nine cards in three batches as the page is scrolled; user
// 2000000001 loads three more cards on every scroll without end; user 2000000002 has two cards and
// never grows. Users 4001 to 4004 meet the walls: a redirect to the passport's QR-code login, to the
// web host's login page, to the home page, and the passport's visitor check. The post pages of user
// 1234567890 fetch their videos: one from the CDN, one the CDN refuses, one too small to be a video,
// one from a host that is not Weibo's, one already downloaded.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/page_server.h"

namespace tarnwicket::testing {

// The cards of user 1234567890, in page order; `web`, `video` and `passport` are the authorities
// (host:port) the fixture's hosts answer at.
inline std::vector<std::string> weibo_user_cards(const std::string& web, const std::string& video,
                                                 const std::string& passport) {
    const std::string placeholder = "data:image/gif;base64,R0lGODlhAQABAAAAACw=";
    std::string twelve;
    for (int i = 1; i <= 12; ++i)
        twelve += "<img src=\"https://wx1.sinaimg.cn/orj360/p" + std::to_string(i) + ".jpg\">";
    return {
        // A long text with markup characters and a line break, a protocol-relative post link with a
        // tracking query, one picture.
        R"(<article class="Feed_wrap"><header><a href="/u/1234567890">测试微博</a> <a href="//)" + web +
            R"(/1234567890/PaA1bC?refer_flag=1001030103_">3分钟前</a></header>
<div class="detail_wbtext_4CRf9 wbpro-feed-ogText">第一条微博：<b>加粗</b> & "引号" 'single'<br>第二行文字，这一条的正文超过五十个字，所以标题会被截断并加上省略号，后面还有更多更多的内容</div>
<img class="woo-avatar-img" src="https://tvax1.sinaimg.cn/crop.0.0.1080.1080.180/face/avatar.jpg">
<img src=")" + placeholder + R"(" data-src="//wx2.sinaimg.cn/orj360/one.jpg"></article>)",
        // Pictures only: three kept (thumbnail and small sizes become large, a repeat dropped), the
        // avatar, emoticon, icon and an off-CDN picture left out; a site-relative post link.
        R"(<article><a href="/1234567890/PbB2cD">10分钟前</a><div class="pics">
<img src="https://tvax2.sinaimg.cn/face/user.jpg">
<img src=")" + placeholder + R"(" data-src="https://wx3.sinaimg.cn/orj360/a.jpg">
<img src="https://wx3.sinaimg.cn/thumb150/b.jpg">
<img src="//wx4.sinaimg.cn/large/c.jpg">
<img src="https://wx3.sinaimg.cn/large/a.jpg">
<img src="https://face.t.sinajs.cn/t4/appstyle/expression/ext/normal/smile.png">
<img src="https://h5.sinaimg.cn/upload/2015/09/25/3/icon_member.png">
<img src="https://wx1.sinaimg.cn/emoji/happy.png">
<img src="https://img.example.org/elsewhere.jpg">
<img src="https://wx1.sinaimg.cn/large/timeline_card_small_web.png">
</div></article>)",
        // A video and nothing else.
        R"(<article><a href="http://)" + web + R"(/1234567890/PcC3dE">1小时前</a>
<a class="video" href="//)" + video + R"(/show?fid=1034:4f5e6d">视频</a></article>)",
        // An advertisement: no post link at all.
        R"(<article><a href="/u/99">推广</a><div class="wbpro-feed-ogText">广告内容</div></article>)",
        // The post link points at the passport server: same address, other port, so not a post.
        R"(<article><a href="http://)" + passport + R"(/1234567890/PdD4eF">外站</a>
<div class="wbpro-feed-ogText">不是这个站的链接</div></article>)",
        // Exactly fifty characters of text.
        R"(<article><a href="/1234567890/PeE5fG/">昨天</a><div class="wbpro-feed-ogText">  )" +
            std::string("一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十") +
            R"(  </div></article>)",
        // Twelve pictures, a short text.
        R"(<article><a href="/1234567890/PfF6gH">前天</a><div class="wbpro-feed-ogText">十二张图</div>)" + twelve +
            "</article>",
        // The older layout's text element.
        R"(<article><a href="/1234567890/PgG7hI">2024-01-15</a><div class="WB_text">旧版正文</div></article>)",
        // Nothing but the link.
        R"(<article><a href="/1234567890/PhH8iJ">空</a></article>)",
    };
}

// A profile page that shows `first` cards at once and one more batch of `per_batch` cards at every
// scroll to the bottom; `endless` keeps making cards after `cards` run out.
inline std::string weibo_profile_page(const std::string& title, const std::vector<std::string>& cards, size_t first,
                                      size_t per_batch, bool endless, const std::string& user = "2000000001",
                                      const std::string& header =
                                          R"(<div class="ProfileHeader_name_1KbBs"> 页面上的名字 </div>)") {
    nlohmann::json list = cards;
    return R"(<!doctype html><html><head><meta charset="utf-8"><title>)" + title +
           R"(</title><style>article { display: block; min-height: 400px; border: 1px solid #ccc; margin: 8px; }</style>
</head><body>)" + header + R"(<main id="feed"></main><script>
const cards = )" + list.dump() + R"(;
let next = 0;
window.loads = 0;
function add(n) {
  for (let i = 0; i < n; i++) {
    let html = cards[next];
    if (html === undefined) {
      if (!)" + (endless ? "true" : "false") + R"() return;
      html = '<article><a href="/)" + user + R"(/E' + next + '">' + next + '</a><div class="wbpro-feed-ogText">无尽第' + next + '条</div></article>';
    }
    document.getElementById('feed').insertAdjacentHTML('beforeend', html);
    next++;
  }
  window.loads++;
}
add()" + std::to_string(first) + R"();
window.addEventListener('scroll', () => {
  if (window.innerHeight + window.scrollY >= document.documentElement.scrollHeight - 4) add()" +
           std::to_string(per_batch) + R"();
});
</script></body></html>)";
}

class WeiboFixtureSite {
public:
    WeiboFixtureSite() {
        const std::string video = "localhost:" + std::to_string(web.port());
        web.page("/u/1234567890", weibo_profile_page("@测试微博 的个人主页 - 微博",
                                                     weibo_user_cards(authority(web), video, authority(passport)), 3,
                                                     3, false));
        web.page("/u/2000000001", weibo_profile_page("无尽 的个人主页", {}, 3, 3, true));
        web.page("/u/2000000002",
                 weibo_profile_page("不是个人主页的标题", {R"(<article><a href="/2000000002/Qa1">a</a></article>)",
                                                            R"(<article><a href="/2000000002/Qb2">b</a></article>)"},
                                    2, 0, false));
        web.page("/u/2000000003", weibo_profile_page("", {R"(<article><a href="/2000000003/Qc3">c</a></article>)"}, 1, 0,
                                                     false, "2000000003", ""));
        web.page("/", "<!doctype html><html><head><title>微博</title></head><body><div class=\"home\">首页"
                      "</div></body></html>");
        redirect("/u/4001", passport_url("/sso/signin?entry=miniblog&url=" + web.url("/u/4001")));
        redirect("/u/4002", web.url("/login.php?url=%2Fu%2F4002"));
        redirect("/u/4003", web.url("/"));
        redirect("/u/4004", passport_url("/visitor/visitor?entry=miniblog&a=enter"));
        web.page("/set-login-cookies", "<html><body>logged in</body></html>",
                 {{"Set-Cookie", "SUB=fixture-sub; Max-Age=31536000; Path=/"},
                  {"Set-Cookie", "SUBP=fixture-subp; Max-Age=31536000; Path=/"},
                  {"Set-Cookie", "ALF=1999999999; Max-Age=31536000; Path=/"}});
        // Post pages: opening one plays its video, which the page fetches from wherever it lies.
        post_page("PcC3dE", cdn_origin() + "/o0/PcC3dE.mp4?label=mp4_720p&template=720x1280");
        post_page("PbB2cD", cdn_origin() + "/o0/forbidden.mp4");
        post_page("PeE5fG", cdn_origin() + "/o0/tiny.mp4");
        post_page("PfF6gH", passport_origin() + "/o0/elsewhere.mp4");  // not a Weibo media host
        post_page("PgG7hI", cdn_origin() + "/o0/PgG7hI.mp4");
        post_page("PaA1bC", "");
        cdn.handle("/o0/PcC3dE.mp4", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(std::string(VIDEO_BYTES, 'v'), "video/mp4");
        });
        cdn.handle("/o0/PgG7hI.mp4", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(std::string(VIDEO_BYTES, 'g'), "video/mp4");
        });
        cdn.handle("/o0/tiny.mp4", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(std::string(500, 't'), "video/mp4");
        });
        cdn.handle("/o0/forbidden.mp4", [](const httplib::Request&, httplib::Response& res) {
            res.status = 403;
            res.set_content("forbidden", "text/plain");
        });
        passport.page("/sso/signin", "<!doctype html><html><head><title>微博登录</title></head><body>"
                                     "<div class=\"qrcode\">扫码登录</div><a>立即登录</a></body></html>");
        passport.page("/visitor/visitor", "<!doctype html><html><head><title>Sina Visitor System</title></head>"
                                          "<body><div id=\"captcha\">请完成验证</div></body></html>");
    }

    static constexpr size_t VIDEO_BYTES = 300000;

    // A post page that fetches `video` once it has loaded (nothing when empty).
    void post_page(const std::string& post_id, const std::string& video) {
        std::string script = video.empty() ? "" : "<script>fetch('" + video + "', {mode: 'no-cors'}).catch(() => {});</script>";
        web.page("/1234567890/" + post_id, "<!doctype html><html><head><meta charset=\"utf-8\"><title>微博正文</title></head>"
                                           "<body><article>正文 " + post_id + "</article>" + script + "</body></html>");
    }

    static std::string authority(const PageServer& s) { return "127.0.0.1:" + std::to_string(s.port()); }
    std::string web_origin() const { return "http://" + authority(web); }
    std::string passport_origin() const { return "http://" + authority(passport); }
    std::string video_origin() const { return "http://localhost:" + std::to_string(web.port()); }
    std::string cdn_origin() const { return "http://" + authority(cdn); }
    std::string passport_url(const std::string& path) const { return passport_origin() + path; }

    nlohmann::json host_map() const {
        return {{"weibo.web", web_origin()},
                {"weibo.passport", passport_origin()},
                {"weibo.video", video_origin()},
                {"weibo.cdn", cdn_origin()}};
    }

    // Sends the web host's path elsewhere with a 302.
    void redirect(const std::string& path, const std::string& to) {
        web.handle(path, [to](const httplib::Request&, httplib::Response& res) {
            res.status = 302;
            res.set_header("Location", to);
        });
    }

    PageServer web;
    PageServer passport;
    PageServer cdn;
};

}  // namespace tarnwicket::testing

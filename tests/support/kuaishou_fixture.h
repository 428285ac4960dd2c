#pragma once
// A fixture Kuaishou on loopback: the web host (profiles, video pages, the home page, the pages the
// login checks open), the short-link host, the passport host and the media CDN, each its own server on
// its own port, so that only a comparison of host and port tells them apart.
//
// Profiles, by user id:
//   3xlazy      lazy-loads one batch of cards per scroll (five batches; its cards carry no video links,
//               as Kuaishou's do); covers name the video in src, data-src or data-original, one card
//               names none, captions are missing, hold a length or markup characters
//   3xlinks     cards wrapped in /short-video/ links, four more on every scroll without end
//   3xfour      four linked cards and nothing more
//   3xsel1..3   the older card layouts and name elements; 3xnoname99 has a blank name, 3xempty no cards
//   3xverifytext  a caption mentioning 验证 (no captcha)
//   3xcaptcha, 3xqr  a captcha page and a QR-login page in place of the profile
//   3xhome, 3xpassport  redirected to the home page, and to the passport host
//   3xdl        two cards whose video pages play from the CDN
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/page_server.h"

namespace tarnwicket::testing {

struct KuaishouCard {
    std::string cover_attributes;  // inside <img ...>
    std::string caption;           // empty: no caption element
    bool cover_class = true;       // the img carries class cover-img
    std::string link_id;           // non-empty: the card is wrapped in a /short-video/<id> link
};

inline std::string kuaishou_card_html(const KuaishouCard& c, const std::string& card_class = "photo-card") {
    std::string img = std::string("<img ") + (c.cover_class ? "class=\"cover-img\" " : "") + c.cover_attributes + ">";
    std::string body = "<div class=\"" + card_class + "\"><div class=\"poster\">" + img + "</div>";
    if (!c.caption.empty()) body += "<p class=\"caption\">" + c.caption + "</p>";
    body += "</div>";
    if (!c.link_id.empty()) body = "<a href=\"/short-video/" + c.link_id + "?authorId=x\">" + body + "</a>";
    return body;
}

// A profile page: `name_html` at the top, then the card batches; the first is there at once, each
// scroll that reaches the bottom appends the next. window.loads counts the batches shown,
// window.scrolls the scroll requests.
inline std::string kuaishou_profile_page(const std::string& name_html, const std::vector<std::string>& batches,
                                         bool endless_linked = false) {
    const std::string js_batches = nlohmann::json(batches).dump();
    return R"(<!doctype html><html><head><meta charset="utf-8"><style>
.photo-card, [class*="photo-card"], .card-container, .feed-card { height: 420px; border: 1px solid #ccc; margin: 8px; }
</style></head><body>)" +
           name_html + R"(<div id="list"></div><script>
const batches = )" + js_batches +
           R"(;
const endless = )" + (endless_linked ? "true" : "false") +
           R"(;
let next = 0;
window.loads = 0;
window.scrolls = 0;
function more() {
  let html = '';
  if (endless) {
    for (let i = 0; i < 4; ++i) {
      const n = next * 4 + i;
      html += '<a href="/short-video/3xl' + n + '"><div class="photo-card"><img class="cover-img" src="https://p2.a.yximgs.com/upic/l' + n + '.jpg?clientCacheKey=3xl' + n + '.jpg"><p class="caption">无尽 ' + n + '</p></div></a>';
    }
    next++;
  } else {
    if (next >= batches.length) return;
    html = batches[next++];
  }
  document.getElementById('list').insertAdjacentHTML('beforeend', html);
  window.loads++;
}
more();
const scrollToPage = window.scrollTo.bind(window);
window.scrollTo = (...args) => { window.scrolls++; scrollToPage(...args); };
window.addEventListener('scroll', () => {
  if (window.innerHeight + window.scrollY >= document.documentElement.scrollHeight - 4) more();
});
</script></body></html>)";
}

inline const char* kuaishou_placeholder() { return "src=\"data:image/gif;base64,R0lGODlhAQABAAAAACw=\""; }

// The five batches of 3xlazy; the last two never show when scrolling stops after the second pass.
inline std::vector<std::string> kuaishou_lazy_batches() {
    auto card = [](const std::string& cover, const std::string& caption, bool cover_class = true) {
        return kuaishou_card_html({cover, caption, cover_class, ""});
    };
    return {
        card("src=\"https://p1.a.yximgs.com/upic/none.jpg\" alt=\"没有视频号的封面\"", "无编号的卡片") +
            card("src=\"https://p1.a.yximgs.com/upic/a.jpg?clientCacheKey=3xaaa111.jpg&di=1\" alt=\"封面一\"",
                  "  第一条 快手视频  ") +
            card(std::string(kuaishou_placeholder()) +
                      " data-src=\"//p2.a.yximgs.com/upic/b.jpg?clientCacheKey=3xbbb222.jpg\" alt=\"封面标题二\"",
                  ""),
        card("src=\"https://p3.a.yximgs.com/upic/c.jpg?clientCacheKey=3xccc333.webp\"", "", false) +
            card("src=\"https://p4.a.yximgs.com/upic/e.jpg?clientCacheKey=3xeee555.jpg\"", "合集 1:05 精彩") +
            card("src=\"https://p4.a.yximgs.com/upic/f.jpg?clientCacheKey=3xfff666.jpg\"",
                  "他说&quot;好&quot; src=&quot;https://evil.example/x.jpg&quot; &lt;加粗&gt;"),
        card(std::string(kuaishou_placeholder()) +
                  " data-original=\"https://p5.a.yximgs.com/upic/g.jpg?clientCacheKey=3xggg777.jpg\"",
              "最后一条"),
        card("src=\"https://p5.a.yximgs.com/upic/h.jpg?clientCacheKey=3xhhh888.jpg\"", "没加载的第四批"),
        card("src=\"https://p5.a.yximgs.com/upic/i.jpg?clientCacheKey=3xiii999.jpg\"", "没加载的第五批"),
    };
}

inline std::string kuaishou_lazy_profile() {
    return kuaishou_profile_page("<div class=\"profile-user-name\">  快手测试号  </div>", kuaishou_lazy_batches());
}

inline std::string kuaishou_simple_card(const std::string& id, const std::string& caption, const std::string& cls,
                                        const std::string& link_id = "") {
    return kuaishou_card_html(
        {"src=\"https://p6.a.yximgs.com/upic/" + id + ".jpg?clientCacheKey=" + id + ".jpg\"", caption, true, link_id},
        cls);
}

class KuaishouFixtureSite {
public:
    KuaishouFixtureSite() {
        web.page("/profile/3xlazy", kuaishou_lazy_profile());
        web.page("/profile/3xlinks", kuaishou_profile_page("<h1 class=\"user-name\">链接号</h1>", {}, true));
        std::string four;
        for (int i = 0; i < 4; ++i) {
            const std::string id = "3xf" + std::to_string(i);
            four += kuaishou_simple_card(id, "四条之一 " + std::to_string(i), "photo-card", id);
        }
        web.page("/profile/3xfour", kuaishou_profile_page("<div class=\"profile-user-name\">四条号</div>", {four}));
        web.page("/profile/3xsel1",
                 kuaishou_profile_page("<span class=\"user-name\">旧版名字</span>",
                                       {kuaishou_simple_card("3xs1", "旧版卡片", "user-photo-card-item")}));
        web.page("/profile/3xsel2",
                 kuaishou_profile_page("<h1 class=\"nickname\">标题名字</h1>",
                                       {kuaishou_simple_card("3xs2", "容器卡片", "card-container")}));
        web.page("/profile/3xsel3", kuaishou_profile_page("<h1 class=\"big\">纯标题</h1>",
                                                          {kuaishou_simple_card("3xs3", "信息流卡片", "feed-card")}));
        web.page("/profile/3xnoname99",
                 kuaishou_profile_page("<h1>   </h1>", {kuaishou_simple_card("3xn1", "无名", "photo-card")}));
        web.page("/profile/3xempty",
                 kuaishou_profile_page("<div class=\"profile-user-name\">空号</div><div class=\"intro\">这里什么也没有</div>", {}));
        web.page("/profile/3xverifytext",
                 kuaishou_profile_page("<div class=\"profile-user-name\">教程号</div>",
                                       {kuaishou_simple_card("3xv1", "手机验证码怎么收", "photo-card")}));
        web.page("/profile/3xcaptcha",
                 "<!doctype html><html><head><meta charset=\"utf-8\"></head><body><div class=\"captcha-verify-box\">"
                 "请拖动滑块完成安全验证</div></body></html>");
        web.page("/profile/3xqr", qr_login_page());
        web.handle("/profile/3xhome", [](const httplib::Request&, httplib::Response& res) {
            res.status = 302;
            res.set_header("Location", "/");
        });
        web.handle("/profile/3xpassport", [this](const httplib::Request&, httplib::Response& res) {
            res.status = 302;
            res.set_header("Location", passport.url("/pc/account/login/?sid=kuaishou.server.web"));
        });
        web.page("/", "<!doctype html><html><head><meta charset=\"utf-8\"></head><body><div class=\"header-user-name\">"
                      "快手测试号</div><div>首页推荐</div></body></html>");
        // The pages the login checks open: logged in unless a test swaps them.
        web.page("/profile", logged_in_check_page());
        web.page("/set-login-cookies", "<html><body>logged in</body></html>",
                 {{"Set-Cookie", "passToken=fixture-pass; Max-Age=31536000; Path=/"},
                  {"Set-Cookie", "kuaishou.server.web_st=fixture-st; Max-Age=31536000; Path=/"},
                  {"Set-Cookie", "kuaishou.server.web_ph=fixture-ph; Max-Age=31536000; Path=/"},
                  {"Set-Cookie", "userId=3xme; Max-Age=31536000; Path=/"}});

        passport.page("/pc/account/login/", "<!doctype html><html><head><meta charset=\"utf-8\"></head><body>"
                                            "<div>手机号登录</div></body></html>");

        // Video pages play their video from the media CDN (3xdlweb from the web host instead); the
        // CDN answers a whole video, a refusal or a stub.
        const std::string video(20000, 'v');
        for (const char* id : {"3xdlok", "3xdla", "3xdlb"}) {
            serve_video_page(id, cdn.url(std::string("/v/") + id + ".mp4?tag=1"));
            cdn.page(std::string("/v/") + id + ".mp4", video, {{"Content-Type", "video/mp4"}});
        }
        serve_video_page("3xdl403", cdn.url("/v/denied.mp4"));
        cdn.handle("/v/denied.mp4", [](const httplib::Request&, httplib::Response& res) {
            res.status = 403;
            res.set_content("denied", "text/plain");
        });
        serve_video_page("3xdlsmall", cdn.url("/v/small.mp4"));
        cdn.page("/v/small.mp4", std::string(500, 's'), {{"Content-Type", "video/mp4"}});
        serve_video_page("3xdlweb", web.url("/v/3xdlweb.mp4"));
        web.page("/v/3xdlweb.mp4", video, {{"Content-Type", "video/mp4"}});
        web.page("/profile/3xdl", kuaishou_profile_page("<div class=\"profile-user-name\">下载号</div>",
                                                        {kuaishou_simple_card("3xdla", "下载一", "photo-card") +
                                                         kuaishou_simple_card("3xdlb", "下载二", "photo-card")}));

        short_links.handle("/f/lazy", [this](const httplib::Request&, httplib::Response& res) {
            res.status = 302;
            res.set_header("Location", web.url("/profile/3xlazy?fid=1&cc=share_copylink&shareMethod=TOKEN"));
        });
        short_links.handle("/f/four", [this](const httplib::Request&, httplib::Response& res) {
            res.status = 302;
            res.set_header("Location", web.url("/profile/3xfour?cc=share_copylink"));
        });
        short_links.handle("/f/home", [this](const httplib::Request&, httplib::Response& res) {
            res.status = 302;
            res.set_header("Location", web.url("/"));
        });
    }

    void serve_video_page(const std::string& id, const std::string& media_url) {
        web.page("/short-video/" + id, "<!doctype html><html><head><meta charset=\"utf-8\"></head><body><video src=\"" +
                                           media_url + "\" preload=\"auto\" autoplay muted></video></body></html>");
    }

    static std::string qr_login_page() {
        return "<!doctype html><html><head><meta charset=\"utf-8\"></head><body><div class=\"side-login sidebar-login-button\">"
               "登录</div><div class=\"qrcode\">扫码登录</div></body></html>";
    }
    static std::string logged_in_check_page() {
        return "<!doctype html><html><head><meta charset=\"utf-8\"></head><body><div class=\"header-user-name\">"
               "快手测试号</div><img class=\"Avatar\" alt=\"\"><a>退出登录</a></body></html>";
    }

    std::string web_origin() const { return "http://127.0.0.1:" + std::to_string(web.port()); }
    std::string host_map() const {
        return nlohmann::json{{"kuaishou.web", web_origin()},
                              {"kuaishou.short", "http://127.0.0.1:" + std::to_string(short_links.port())},
                              {"kuaishou.passport", "http://127.0.0.1:" + std::to_string(passport.port())},
                              {"kuaishou.media_cdn", "http://127.0.0.1:" + std::to_string(cdn.port())}}
            .dump();
    }

    PageServer web;
    PageServer short_links;
    PageServer passport;
    PageServer cdn;
};

}  // namespace tarnwicket::testing

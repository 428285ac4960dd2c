#pragma once
// A fixture Douyin on loopback: the web host (profile pages, note pages, the home page), the short-link
// host (redirects) and the video CDN, each its own server reached through the host map.
//
// User A lazy-loads five cards in page order as the page is scrolled: video 7301, note 7401, video 7302,
// video 7303, note 7402. Note 7401 has a title, a streamed description and createTime 1700000000, and a
// gallery with one photo twice (same image hash, another size) plus a related-post thumbnail; note 7402
// has no title, a 58-character description, createTime 999 and no gallery. User B's page has only bare
// post links and no nickname. The captcha user shows a verification page, the QR user the QR-login
// text, the gone user is sent to the home page (which lists other people's videos). Note 7499 wants a
// login.
#include <string>
#include <vector>

#include "support/login_sites.h"
#include "support/page_server.h"

namespace tarnwicket::testing {

inline const std::string DOUYIN_USER_A = "MS4wLjABAAAAfixtureUserAlpha_0123456789abcdefXYZ";
inline const std::string DOUYIN_USER_B = "MS4wLjABAAAAfixtureUserBravo_9876543210";
inline const std::string DOUYIN_CAPTCHA_USER = "MS4wLjABAAAAfixtureCaptchaWall_000000";
inline const std::string DOUYIN_QR_USER = "MS4wLjABAAAAfixtureQrLoginWall_1111111";
inline const std::string DOUYIN_GONE_USER = "MS4wLjABAAAAfixtureGoneToHome_2222222";
inline const std::string DOUYIN_ENDLESS_USER = "MS4wLjABAAAAfixtureEndlessList_3333333";
inline const std::string DOUYIN_DOWNLOAD_USER = "MS4wLjABAAAAfixtureDownloads_44444444";

// Photos of note 7401 as the page serves them: the first photo twice (two sizes), a second one given
// only as a protocol-relative data-src.
inline const std::string DOUYIN_PHOTO_1 =
    "https://p3-pc-sign.douyinpic.com/tos-cn-i-0813c001/oAAbbCC111~tplv-dy-aweme-images:q75.webp?x-expires=1&x-sig=a";
inline const std::string DOUYIN_PHOTO_1_LARGE =
    "https://p3-pc-sign.douyinpic.com/tos-cn-i-0813c001/oAAbbCC111~tplv-dy-aweme-images:1080:1440.webp?x-expires=2";
inline const std::string DOUYIN_PHOTO_2_RELATIVE = "//p9-pc-sign.douyinpic.com/tos-cn-i-0813/oDDeeFF222~tplv-dy-aweme-images:q75.jpeg";
inline const std::string DOUYIN_NOTE_2_DESC = "这是一段足足六十个字的描述文字用来测试标题截断规则是否正确地在第五十个字处截断并加上省略号后面还有好几个字吧再加一些";

inline std::string douyin_js_template(const std::string& s) {
    std::string out = "`";
    for (char c : s) out += (c == '`' ? std::string("\\`") : std::string(1, c));
    return out + "`";
}

// A profile page whose list grows by one batch each time it is scrolled to the bottom.
inline std::string douyin_lazy_profile(const std::string& head, const std::vector<std::string>& batches) {
    std::string js = "[";
    for (size_t i = 0; i < batches.size(); ++i) js += (i ? "," : "") + douyin_js_template(batches[i]);
    js += "]";
    return R"(<!doctype html><html><head><meta charset="utf-8"><title>用户主页 - 抖音</title><style>
li { height: 480px; border: 1px solid #ccc; margin: 8px; list-style: none; }
</style></head><body>)" +
           head + R"(<ul id="list"></ul><script>
const batches = )" + js +
           R"(;
let next = 0;
window.loads = 0;
function more() {
  if (next >= batches.length) return;
  document.getElementById('list').insertAdjacentHTML('beforeend', batches[next++]);
  window.loads++;
}
more();
window.addEventListener('scroll', () => {
  if (window.innerHeight + window.scrollY >= document.documentElement.scrollHeight - 4) more();
});
</script></body></html>)";
}

inline std::string douyin_card(const std::string& href, const std::string& desc, const std::string& img) {
    return "<li data-e2e=\"user-post-item\"><a href=\"" + href + "\">" + img + "<p class=\"eJFBAbdI\">赞 12</p></a>" +
           (desc.empty() ? "" : "<div data-e2e=\"user-post-item-desc\" title=\"" + desc + "\">" + desc + "</div>") +
           "</li>";
}

inline std::string douyin_user_a_page() {
    const std::string v1 = douyin_card("//www.douyin.com/video/7301000000000000001?previous_page=app_code_link",
                                       "第一条视频 12:34",
                                       R"(<img src="data:image/gif;base64,R0lGOD" data-src="//p3-pc.douyinpic.com/cover/v1.jpeg?a=1&b=2" alt="封面一">)");
    const std::string n1 = douyin_card("/note/7401000000000000001", "",
                                       R"(<img src="https://p3-pc.douyinpic.com/cover/n1.jpeg" alt="春日笔记封面">)");
    const std::string v2 = douyin_card("/video/7302000000000000002", "", R"(<img src="https://p3-pc.douyinpic.com/cover/v2.jpeg">)");
    const std::string v3 = "<li data-e2e=\"user-post-item\"><a href=\"/video/7303000000000000003\"><span>无图</span></a>"
                           "<p class=\"card-title\">第三条 <b>视频</b></p></li>";
    const std::string n2 = douyin_card("/note/7402000000000000002", "第二篇笔记的列表标题",
                                       R"(<img src="https://p3-pc.douyinpic.com/cover/n2.jpeg">)");
    return douyin_lazy_profile(
        R"(<div class="header"><h1 class="nickname-x">不是这个</h1><span data-e2e="user-info-nickname">  山间小记  </span></div>)",
        {v1 + n1, v2 + v3, n2});
}

inline std::string douyin_user_b_page() {
    return R"(<!doctype html><html><head><meta charset="utf-8"></head><body><div class="grid">
<a href="/video/7501000000000000001"><img src="https://p3-pc.douyinpic.com/cover/b1.jpeg" alt="链接视频一"></a>
<a href="/music/123">音乐</a>
<a href="https://www.douyin.com/video/7502000000000000002">链接视频二</a>
<a href="/note/7499000000000000009"><img src="https://p3-pc.douyinpic.com/cover/b3.jpeg" alt="要登录的笔记"></a>
</div></body></html>)";
}

// A streamed-data call as the page writes it: the payload as a JS string literal.
inline std::string douyin_pace_push(const std::string& payload_json) {
    std::string lit;
    for (char c : payload_json) {
        if (c == '"' || c == '\\') lit += '\\';
        lit += c;
    }
    return "<script>self.__pace_f.push([1,\"" + lit + "\"])</script>";
}

inline std::string douyin_note_1_page() {
    return "<!doctype html><html><head><meta charset=\"utf-8\"><title>春日笔记  -  抖音</title></head><body>"
           "<div class=\"gallery\">"
           "<img src=\"" + DOUYIN_PHOTO_1 + "\">"
           "<img src=\"" + DOUYIN_PHOTO_1_LARGE + "\">"
           "<img data-src=\"" + DOUYIN_PHOTO_2_RELATIVE + "\">"
           "</div><div class=\"related\"><img src=\"https://p3-pc.douyinpic.com/tos-cn-i-0813/related~tplv-dy-resize.jpeg\"></div>" +
           douyin_pace_push(R"(0:{"desc":"short","createTime":1600000000})") +
           douyin_pace_push(R"(5:["$","div",{"aweme":{"desc":"第一行\n第二行 \"引号\" & <b>","createTime":1700000000,"images":[]}}])") +
           douyin_pace_push(R"(6:{"comments":[{"text":"a much longer payload without the note's time in it at all, only text"}]})") +
           "</body></html>";
}

inline std::string douyin_note_2_page() {
    return "<!doctype html><html><head><meta charset=\"utf-8\"><title></title></head><body>" +
           douyin_pace_push(R"({"desc":")" + DOUYIN_NOTE_2_DESC + R"(","createTime":999})") + "</body></html>";
}

// Two more video cards on every scroll, without end.
inline std::string douyin_endless_page() {
    std::vector<std::string> batches;
    for (int b = 0; b < 30; ++b) {
        std::string cards;
        for (int i = 0; i < 2; ++i)
            cards += douyin_card("/video/76" + std::to_string(100 + b * 2 + i), "无尽 " + std::to_string(b * 2 + i), "");
        batches.push_back(cards);
    }
    return douyin_lazy_profile("<h1>无尽的人</h1>", batches);
}

inline std::string douyin_home_page() {
    return R"(<!doctype html><html><head><meta charset="utf-8"><title>抖音-记录美好生活</title></head><body>
<h1>推荐</h1><ul><li><a href="/video/7999000000000000001">别人的视频</a></li>
<li><a href="/video/7999000000000000002">另一个人的视频</a></li></ul></body></html>)";
}

class DouyinFixtureSite {
public:
    DouyinFixtureSite() : sites({"douyin.web", "douyin.short", "douyin.video_cdn"}) {
        auto& w = web();
        w.page("/user/" + DOUYIN_USER_A, douyin_user_a_page());
        w.page("/user/" + DOUYIN_USER_B, douyin_user_b_page());
        w.page("/user/" + DOUYIN_CAPTCHA_USER,
               "<html><head><title>验证码中间页</title></head><body><div id=\"captcha_container\">请完成下列验证后继续"
               "</div><script src=\"/verify/captcha.js\"></script></body></html>");
        w.page("/user/" + DOUYIN_QR_USER,
               "<html><body><div class=\"login-panel\">扫码登录</div><p>打开抖音APP扫一扫</p></body></html>");
        w.handle("/user/" + DOUYIN_GONE_USER, [](const httplib::Request&, httplib::Response& res) {
            res.status = 302;
            res.set_header("Location", "/");
        });
        w.page("/user/" + DOUYIN_ENDLESS_USER, douyin_endless_page());
        w.page("/", douyin_home_page());
        w.page("/note/7499000000000000009", "<html><body><div>登录抖音，查看更多内容</div></body></html>");
        w.page("/note/7401000000000000001", douyin_note_1_page());
        w.page("/note/7402000000000000002", douyin_note_2_page());
        w.page("/video/7301000000000000001", "<html><body>video page</body></html>");
        // The logged-in user's own page, as the login check reads it. The page deep verification reads
        // stays unanswered (a verification that decides nothing), so a scheduled one never clears what a
        // test's fetch marked.
        w.page("/user/self", "<html><body><span class=\"semi-avatar\">我</span>退出登录</body></html>");
        w.page("/set-login", "<html><body>ok</body></html>",
               {{"Set-Cookie", "sessionid=fixture-sess; Max-Age=31536000; Path=/"},
                {"Set-Cookie", "sessionid_ss=fixture-sess; Max-Age=31536000; Path=/"},
                {"Set-Cookie", "sid_tt=fixture-sid; Max-Age=31536000; Path=/"},
                {"Set-Cookie", "uid_tt=fixture-uid; Max-Age=31536000; Path=/"},
                {"Set-Cookie", "passport_csrf_token=fixture-csrf; Max-Age=31536000; Path=/"}});

        const std::string profile_a = w.url("/user/" + DOUYIN_USER_A + "?from=share");
        const std::string profile_b = w.url("/user/" + DOUYIN_USER_B);
        const std::string video = w.url("/video/7301000000000000001");
        auto& s = short_links();
        s.handle("/iUserA/", [profile_a](const httplib::Request&, httplib::Response& res) { res.set_redirect(profile_a); });
        s.handle("/iUserB/", [profile_b](const httplib::Request&, httplib::Response& res) { res.set_redirect(profile_b); });
        s.handle("/iVideo/", [video](const httplib::Request&, httplib::Response& res) { res.set_redirect(video); });
        // Never settles: every answer sends the client to the next hop.
        s.handle("/iLoop/", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/iLoop/"); });
    }

    // The downloads user: video 7601 streams video and audio from the CDN, 7602 only video, 7603's video
    // is refused; note 7701's gallery lies on the CDN, its second photo missing. Every video page also
    // fetches a "media-video" address from the web host, which is no CDN.
    void serve_downloads(const std::string& video_mp4, const std::string& audio_mp4) {
        auto& w = web();
        auto& c = cdn();
        std::string cards;
        for (const char* id : {"7601", "7602", "7603"})
            cards += douyin_card(std::string("/video/") + id, std::string("下载视频 ") + id, "");
        cards += douyin_card("/note/7701", "下载笔记", "");
        w.page("/user/" + DOUYIN_DOWNLOAD_USER, douyin_lazy_profile("<h1>下载的人</h1>", {cards}));
        auto video_page = [&](const std::string& id, bool audio) {
            std::string s = "<html><body><script>const get = u => fetch(u, {mode: 'no-cors'}).catch(() => 0);\n";
            s += "get('" + w.url("/decoy/media-video-" + id + ".mp4") + "');\n";
            s += "get('" + c.url("/obj/media-video-" + id + ".mp4?br=1") + "');\n";
            if (audio) s += "get('" + c.url("/obj/media-audio-" + id + ".mp4?br=1") + "');\n";
            return s + "</script></body></html>";
        };
        w.page("/video/7601", video_page("7601", true));
        w.page("/video/7602", video_page("7602", false));
        w.page("/video/7603", video_page("7603", false));
        w.page("/decoy/media-video-7601.mp4", "not a video");
        auto mp4 = [](const std::string& bytes) {
            return [bytes](const httplib::Request&, httplib::Response& res) { res.set_content(bytes, "video/mp4"); };
        };
        c.handle("/obj/media-video-7601.mp4", mp4(video_mp4));
        c.handle("/obj/media-audio-7601.mp4", mp4(audio_mp4));
        c.handle("/obj/media-video-7602.mp4", mp4(video_mp4));
        c.handle("/obj/media-video-7603.mp4", [](const httplib::Request&, httplib::Response& res) {
            res.status = 403;
            res.set_content(std::string(20000, 'x'), "text/plain");
        });
        w.page("/note/7701", "<html><head><title>下载笔记 - 抖音</title></head><body><img src=\"" +
                                 c.url("/tos-cn-i-0813/oPhotoOne~tplv-dy-aweme-images:q75.webp") + "\"><img src=\"" +
                                 c.url("/tos-cn-i-0813/oPhotoTwo~tplv-dy-aweme-images:q75.png") + "\"></body></html>");
        c.handle("/tos-cn-i-0813/oPhotoOne~tplv-dy-aweme-images:q75.webp",
                 [](const httplib::Request&, httplib::Response& res) { res.set_content("RIFF0000WEBPVP8 photo", "image/webp"); });
    }

    PageServer& web() { return sites.site("douyin.web"); }
    PageServer& short_links() { return sites.site("douyin.short"); }
    PageServer& cdn() { return sites.site("douyin.video_cdn"); }
    std::string host_map() const { return sites.host_map_json(); }

    LoginSites sites;
};

}  // namespace tarnwicket::testing

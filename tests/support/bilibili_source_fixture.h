/*
 * Builds fixture web pages and serves them from one local server, so that code reading an
 * uploader's video list can run against a real browser. lazy_page supplies the scrolling page that
 * two of the uploaders share, and the third is static HTML. BilibiliFixtureSite registers the
 * pages, the view API and a cookie page, and its host_map gives the addresses to use in place of
 * the real hosts. make_logged_in_profile needs a site that is already constructed, because it
 * opens that site's cookie page.
 */
#pragma once
// A fixture uploader site on loopback standing in for the Bilibili space, web and API hosts, and a
// logged-in fixture profile made by a real browser that visited a page setting the login cookies.
//
// Uploader 1001 lazy-loads its cards in three batches as the page is scrolled and then shows the end
// of the list; 1002 has no card layout, only video links; 1003 loads four more cards on every scroll
// without end. The view API knows the lengths of two videos and refuses one.
#include <chrono>
#include <filesystem>
#include <string>

#include "cdp/browser.h"
#include "support/page_server.h"
#include "support/test_env.h"

namespace tarnwicket::testing {

// Builds a page that inserts one batch at load and another whenever scrolling comes within 4
// pixels of the bottom. batches_js must be a JavaScript array of HTML strings, pasted in
// unescaped. With ends true, the last batch also appends the end marker; with false the list just
// stops growing. The cards are 420 pixels tall so that a few of them overflow the window, as a
// page that cannot scroll would fire no scroll event.
inline std::string lazy_page(const std::string& head, const std::string& batches_js, bool ends) {
    return R"(<!doctype html><html><head><meta charset="utf-8"><style>
.bili-video-card, .card { height: 420px; border: 1px solid #ccc; margin: 8px; }
</style></head><body>)" +
           head + R"(<div id="list"></div><script>
const batches = )" + batches_js +
           R"(;
let next = 0;
window.loads = 0;
function more() {
  if (next >= batches.length) return;
  document.getElementById('list').insertAdjacentHTML('beforeend', batches[next++]);
  window.loads++;
  if (next === batches.length && )" +
           (ends ? "true" : "false") + R"() {
    const end = document.createElement('div');
    end.className = 'be-pager-end';
    end.textContent = '没有更多了';
    document.body.appendChild(end);
  }
}
more();
window.addEventListener('scroll', () => {
  if (window.innerHeight + window.scrollY >= document.documentElement.scrollHeight - 4) more();
});
</script></body></html>)";
}

// Cards of uploader 1001, in page order.
inline std::string uploader_1001_page() {
    // The link has no scheme and carries a query string, and the title attribute holds a double
    // space and a line break that the visible text lacks. The length 1:02:03 is 3723 seconds.
    const std::string card1 =
        R"(<div class="bili-video-card"><a href="//www.bilibili.com/video/BV1aa411A7aa/?spm_id_from=333.999.0.0"><img src="data:image/gif;base64,R0lGODlhAQABAAAAACw=" data-src="//i0.hdslb.com/bfs/archive/c1.jpg" alt="封面一"></a><div class="bili-video-card__title" title="第一条  视频
 标题">第一条 视频 标题</div><span class="play">1.2万</span><span class="dm">345</span><span class="length">1:02:03</span></div>)";
    // The title element holds only a badge text, in its attribute as well; the fuller title is on
    // the link.
    const std::string card2 =
        R"(<div class="bili-video-card"><a href="/video/BV1bb411B7bb" title="会员专享 第二条"><img data-src="//i0.hdslb.com/bfs/archive/c2.jpg" alt="封面二"></a><div class="bili-video-card__title" title="充电专属">充电专属</div><span class="length">12:34</span></div>)";
    // Here the title element repeats the length, 12:34, and there is no alt text or link title to
    // fall back on.
    const std::string card3 =
        R"(<div class="bili-video-card"><a href="https://www.bilibili.com/video/BV1cc411C7cc?p=1"><img data-src="//i0.hdslb.com/bfs/archive/c3.jpg"></a><div class="bili-video-card__title">12:34</div><span class="length">12:34</span></div>)";
    // Has neither a title element nor a length: the title is in the alt text, and the view handler
    // below answers 321 seconds for this id.
    const std::string card4 =
        R"(<div class="bili-video-card"><a href="/video/BV1dd411D7dd"><img data-src="//i0.hdslb.com/bfs/archive/c4.jpg" alt="没有时长的视频"></a><span class="play">88</span></div>)";
    // Links by a numeric av id instead of a BV id.
    const std::string card5 =
        R"(<div class="bili-video-card"><a href="//www.bilibili.com/video/av170001/"><img data-src="//i0.hdslb.com/bfs/archive/c5.jpg" alt="老视频 av 号"></a></div>)";
    const std::string card6 =
        R"(<div class="bili-video-card"><a href="/video/BV1ee411E7ee"><div class="bili-cover-card__thumbnail"><img data-src="//i0.hdslb.com/bfs/archive/c6.jpg" alt="充电 第六条"></div></a><div class="bili-video-card__title">充电专属</div><span class="dm">9</span></div>)";
    // The title looks like a play count, and the length sits in a "duration" element instead of
    // "length": 4:05 is 245 seconds.
    const std::string card7 =
        R"(<div class="bili-video-card"><a href="/video/BV1gg411G7gg"><img data-src="//i0.hdslb.com/bfs/archive/c7.jpg"></a><div class="bili-video-card__title">1,234</div><span class="duration">4:05</span></div>)";
    // Wraps HTML in a JavaScript template literal, which may span lines, as the title of the first
    // card does. Only backticks are escaped, so a backslash or "${" in a card would still be
    // interpreted by the script.
    auto js = [](const std::string& s) {
        std::string out = "`";
        for (char c : s) out += (c == '`' ? std::string("\\`") : std::string(1, c));
        return out + "`";
    };
    const std::string batches =
        "[" + js(card1 + card2 + card3) + "," + js(card4 + card5) + "," + js(card6 + card7) + "]";
    return lazy_page(R"(<div class="h-inner"><span id="h-name">  测试UP主  </span></div>)", batches, true);
}

// Each video is linked twice, with its title in a different place each time: in a title attribute,
// an aria-label or the link text. A reader has to merge the links by id to get two videos from
// four anchors.
inline std::string uploader_1002_page() {
    return R"(<!doctype html><html><head><meta charset="utf-8"></head><body>
<div class="username">链接UP</div>
<div class="grid">
<a href="/video/BV1ff411F7ff" title="链接一"><img data-src="//i0.hdslb.com/bfs/archive/f1.jpg"></a>
<a href="/video/BV1ff411F7ff" aria-label="链接一的标题">链接一</a>
<a href="/video/BV1hh411H7hh" title="链接二"></a>
<a href="/video/BV1hh411H7hh">链接二</a>
</div></body></html>)";
}

inline std::string uploader_1003_page() {
    std::string batches = "[";
    // Thirty batches of four give 120 cards, numbered b * 4 + i: batch 2, card 3 is number 11 and
    // links to BV1zz11Z. No end marker ever appears, so a reader must stop by a limit of its own.
    for (int b = 0; b < 30; ++b) {
        std::string cards;
        for (int i = 0; i < 4; ++i) {
            const std::string n = std::to_string(b * 4 + i);
            cards += "<div class=\"card small-item\"><a href=\"/video/BV1zz" + n + "Z\" title=\"无尽 " + n +
                     "\"></a></div>";
        }
        batches += (b ? "," : "") + ("`" + cards + "`");
    }
    return lazy_page("<span class=\"h-name\">无尽UP</span>", batches + "]", false);
}

class BilibiliFixtureSite {
public:
    BilibiliFixtureSite() {
        server.page("/1001/video", uploader_1001_page());
        server.page("/1002/video", uploader_1002_page());
        server.page("/1003/video", uploader_1003_page());
        server.handle("/x/web-interface/view", [](const httplib::Request& req, httplib::Response& res) {
            // The refusal is carried by the code in the JSON body, with no HTTP error status set,
            // and goes to any id other than the two known ones.
            const std::string id = req.get_param_value("bvid");
            if (id == "BV1dd411D7dd") res.set_content(R"({"code":0,"data":{"bvid":"BV1dd411D7dd","duration":321}})",
                                                      "application/json");
            else if (id == "BV1hh411H7hh") res.set_content(R"({"code":0,"data":{"duration":77}})", "application/json");
            else res.set_content(R"({"code":-404,"message":"啥都木有","data":null})", "application/json");
        });
        // Max-Age makes the cookies persistent (31536000 seconds is 365 days). Without it they
        // would be session cookies, which Chromium drops when it closes, and the saved profile
        // would not be logged in.
        server.page("/set-login-cookies", "<html><body>logged in</body></html>",
                    {{"Set-Cookie", "SESSDATA=fixture-sess; Max-Age=31536000; Path=/"},
                     {"Set-Cookie", "bili_jct=fixture-csrf; Max-Age=31536000; Path=/"},
                     {"Set-Cookie", "DedeUserID=1001; Max-Age=31536000; Path=/"}});
    }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(server.port()); }
    // Space, web and API hosts all lead here.
    std::string host_map() const {
        return R"({"bilibili.space": ")" + origin() + R"(", "bilibili.web": ")" + origin() +
               R"(", "bilibili.api": ")" + origin() + R"("})";
    }
    PageServer server;
};

// Visits the cookie page in a real browser on `profile` and closes it cleanly, so Chromium writes
// its cookie store to disk as a login would leave it.
inline void make_logged_in_profile(const std::filesystem::path& profile, const BilibiliFixtureSite& site) {
    EnvGuard env;
    env.set("TARNWICKET_BROWSER_EXTRA_ARGS", NO_OUTSIDE_BROWSER_ARGS);
    cdp::LaunchOptions o;
    o.executable = "/usr/bin/chromium";
    o.headless = true;
    // Pointing the browser at the caller's directory is what leaves the cookies there for a later
    // launch on the same path.
    o.user_data_dir = profile.string();
    o.launch_timeout = std::chrono::seconds(30);
    auto b = cdp::Browser::launch(o);
    b->open(site.origin() + "/set-login-cookies");
    b->quit();
}

}  // namespace tarnwicket::testing

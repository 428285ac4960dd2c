// Adding a Douyin creator by a short link, end to end: a running server follows the link in its
// headless Douyin browser (on a profile a real Chromium logged in to) and reads the author off the page.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/login_sites.h"
#include "support/test_env.h"

namespace tarnwicket::platforms::douyin {
namespace {

using nlohmann::json;

const std::string AUTHOR = "MS4wLjABAAAAb0DEa9Xk3vTw_rQ-author-id-0123456789";
const std::string OTHER = "MS4wLjABAAAAzzOtherPersonCommentingHere_987654";

// The page names AUTHOR five times (author, link, share, related, again) and OTHER once, so the
// count of ids settles who the author is. The 1400 spaces put the last two mentions far from the
// comment, so its nickname cannot win by distance there.
std::string video_page() {
    std::string s = "<!doctype html><html><head><title>视频</title></head><body><script id='RENDER_DATA'>{";
    s += "\"aweme\":{\"author\":{\"uid\":\"1\",\"nickname\":\"山间小记\",\"sec_uid\":\"" + AUTHOR + "\"}},";
    s += "\"link\":\"/user/" + AUTHOR + "\",\"share\":\"" + AUTHOR + "\",";
    s += "\"comments\":[{\"user\":{\"nickname\":\"路过的人\",\"sec_uid\":\"" + OTHER + "\"}}],";
    s += std::string(1400, ' ');
    s += "\"related\":{\"sec_uid\":\"" + AUTHOR + "\",\"nickname\":\"山间小记\"},\"again\":\"" + AUTHOR + "\"";
    s += "}</script><a href='/user/x'>作者主页</a></body></html>";
    return s;
}

TEST(DouyinResolveBrowserTest, ShortLinkAddsTheAuthorNamedByTheNearestNickname) {
    tarnwicket::testing::LoginSites sites({"douyin.web", "douyin.short"});
    auto& web = sites.site("douyin.web");
    // Max-Age makes this a persistent cookie. A session cookie would be dropped when the login
    // browser closes, and the server's browser would then open the profile logged out.
    web.page("/set-login", "<p>ok</p>", {{"Set-Cookie", "sessionid=s; Max-Age=86400; Path=/"}});
    web.page("/video/7301234567890", video_page());
    const std::string video_url = web.url("/video/7301234567890");
    // The handler runs later, when the browser asks for the link, so it holds its own copy of the
    // address.
    sites.site("douyin.short").handle("/iRNBho6u/", [video_url](const httplib::Request&, httplib::Response& res) {
        res.set_redirect(video_url);
    });

    // The server is a process of its own: the host map, the browser path and the shortened pauses
    // reach it through its environment.
    tarnwicket::testing::ServerProcess server({{"TARNWICKET_HOST_MAP", sites.host_map_json()},
                                              {"TARNWICKET_BROWSER_PATH", "/usr/bin/chromium"},
                                              {"TARNWICKET_PAUSE_SCALE", "0.1"}});
    tarnwicket::testing::make_logged_in_profile(server.roots() / "data" / "profiles" / "douyin", web.url("/set-login"));

    const std::string link = sites.site("douyin.short").url("/iRNBho6u/");
    // The link stands behind other words, as in a pasted share text, so the server has to find the
    // address inside it first.
    auto a = tarnwicket::testing::http_send(server.port(), "POST", "/api/accounts/add_by_url",
                                            json({{"url", "看看这个视频 " + link}}).dump());
    ASSERT_EQ(a.status, 200) << a.body << "\n" << server.output();
    auto body = json::parse(a.body);
    EXPECT_EQ(body["platform"], "douyin");
    EXPECT_EQ(body["account_id"], AUTHOR);
    EXPECT_EQ(body["name"], "山间小记");
    EXPECT_EQ(web.requests_to("/video/7301234567890").size(), 1u);
}

}  // namespace
}  // namespace tarnwicket::platforms::douyin

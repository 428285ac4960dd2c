// Page, element, cookie, tab, window and capture operations against one shared headless Chromium and
// fixture pages on a loopback server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include "cdp_test_browser.h"
#include "support/eventually.h"
#include "support/page_server.h"

namespace tarnwicket::cdp {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using tarnwicket::testing::PageServer;

// The tests below depend on exact counts here: four .item paragraphs, three inside #list and one
// outside, plus #needle for five p elements in all. "Needle text" appears both in the script
// source and split across the paragraph and its i element. The button counts its clicks in
// window.clicks and shows the number in the title.
const char* kBasicPage = R"HTML(<!doctype html><html><head><title>Basic Page</title></head><body>
<div id="list" class="box"><p class="item" data-n="1">First <b>bold</b></p><p class="item" data-n="2">Second</p><p class="item" data-n="3" style="display:none">Third</p></div>
<div id="other"><p class="item">Outside</p></div>
<span id="hidden-vis" style="visibility:hidden">ghost</span>
<div style="opacity:0"><span id="in-transparent">faint</span></div>
<div style="display:none"><span id="in-none">gone</span></div>
<button id="btn" onclick="document.title = 'clicked ' + (++window.clicks)">Press</button>
<script>window.clicks = 0; var hint = "Needle text";</script>
<p id="needle">Needle <i>text</i> here</p>
</body></html>)HTML";

// The timer starts while the page is being parsed and does not hold back the load event, so #late
// is normally still absent when the load completes.
const char* kLatePage = R"HTML(<!doctype html><html><head><title>Late</title></head><body>
<script>setTimeout(() => { const d = document.createElement('div'); d.id = 'late'; d.textContent = 'Arrived late';
document.body.appendChild(d); }, 400);</script></body></html>)HTML";

// go(n) starts n fetches at once, each with its own query value and X-Probe header. Its promise
// resolves to n only after every response body has been read, so a script call that waits for it
// returns with the requests finished.
const char* kCapturePage = R"HTML(<!doctype html><html><head><title>Capture</title></head><body><script>
function go(n) {
  const all = [];
  for (let i = 0; i < n; i++) all.push(fetch('/api/data?i=' + i, {headers: {'X-Probe': 'p' + i}}).then(r => r.text()));
  return Promise.all(all).then(a => a.length);
}
</script></body></html>)HTML";

// One server and one browser serve the whole suite, so the tests share a tab, its current page and
// its cookies. A test that depends on page content must open its page first and must not count on
// a fresh browser.
class PageTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server_ = new PageServer();
        server_->page("/basic", kBasicPage);
        server_->page("/late", kLatePage);
        server_->page("/capture", kCapturePage);
        // The 6000px block gives the scrolling test room to move. The page has no title element,
        // which the tab test also relies on.
        server_->page("/tall", "<!doctype html><html><body><div style='height:6000px'>tall</div>"
                               "<p id='end'>end</p></body></html>");
        // An img in the markup holds back the load event, so this document has its title early but
        // stays incomplete until the image request ends.
        server_->page("/with-slow-image", "<!doctype html><html><head><title>Slow</title></head><body>"
                                          "<img src='/slow-image'></body></html>");
        // The body is only the start of a GIF, not a picture that can be drawn. That is enough
        // here, because the load event fires whether an image decodes or fails.
        server_->handle("/slow-image", [](const httplib::Request&, httplib::Response& res) {
            std::this_thread::sleep_for(700ms);
            res.set_content("GIF89a", "image/gif");
        });
        // The delay comes before any part of the response is sent, so during it the tab still has
        // its previous document. With the slow image, by contrast, the new document is already in
        // place.
        server_->handle("/slow-document", [](const httplib::Request&, httplib::Response& res) {
            std::this_thread::sleep_for(700ms);
            res.set_content("<html><head><title>Late document</title></head></html>", "text/html");
        });
        server_->handle("/api/data", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content("{\"i\":" + req.get_param_value("i") + "}", "application/json");
        });
        // a_session has no lifetime and so is a session cookie, while a_keep lasts 3600 seconds.
        // The cookie test tells them apart by that difference.
        server_->page("/cookies-a", "<html><body>a</body></html>",
                      {{"Set-Cookie", "a_session=one; Path=/"},
                       {"Set-Cookie", "a_keep=two; Path=/; Max-Age=3600"}});
        server_->page("/cookies-b", "<html><body>b</body></html>", {{"Set-Cookie", "b_session=three; Path=/"}});
        browser_ = tarnwicket::testing::launch_test_browser();
    }
    static void TearDownTestSuite() {
        // The suite's reference to the browser is dropped before the server is deleted, so the
        // server is still there for any request a page has open until then.
        browser_.reset();
        delete server_;
        server_ = nullptr;
    }

    // Owned by the suite: created in SetUpTestSuite and deleted in TearDownTestSuite. It is static
    // because those two functions run without a test object.
    static PageServer* server_;
    static std::shared_ptr<Browser> browser_;
};
PageServer* PageTest::server_ = nullptr;
std::shared_ptr<Browser> PageTest::browser_;


// ---- navigation and reading ----

TEST_F(PageTest, OpenWaitsForTheLoadEventAndReadsUrlTitleAndHtml) {
    std::string url = server_->url("/with-slow-image");
    ASSERT_TRUE(browser_->open(url));
    // The image answers after 700 ms: only a wait for the load event sees the document complete.
    EXPECT_EQ(browser_->run_script("document.readyState"), "complete");
    EXPECT_EQ(browser_->url(), url);
    EXPECT_EQ(browser_->title(), "Slow");
    EXPECT_THAT(browser_->html(), HasSubstr("<img src=\"/slow-image\">"));

    ASSERT_TRUE(browser_->open(server_->url("/basic")));
    EXPECT_EQ(browser_->title(), "Basic Page");
    EXPECT_THAT(browser_->html(), HasSubstr("id=\"needle\""));
}

// Polls the page until `script` gives `expected`: a navigation that outlived its limit goes on in the
// browser, and a loaded machine decides when it lands.
bool page_reaches(const Browser& b, const std::string& script, const json& expected,
                  std::chrono::milliseconds limit = 20s) {
    // The script is evaluated before the deadline is looked at, so even a zero limit gets one try.
    // An exception from run_script is not caught and ends the polling.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (b.run_script(script) == expected) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(50ms);
    }
}

TEST_F(PageTest, OpenReturnsFalseWhenTheLoadOutlastsItsLimit) {
    // The image answers after 700 ms, far past the 150 ms limit.
    EXPECT_FALSE(browser_->open(server_->url("/with-slow-image"), 150ms));
    // The navigation itself went ahead: the document arrives and finishes its image on its own.
    EXPECT_TRUE(page_reaches(*browser_, "document.title", "Slow"));
    // The title can match while the image is still pending, so completion is polled for
    // separately. It also means the next navigation starts from a finished page.
    EXPECT_TRUE(page_reaches(*browser_, "document.readyState", "complete"));

    // A document whose server has not answered yet: not even committed when the limit passes.
    EXPECT_FALSE(browser_->open(server_->url("/slow-document"), 150ms));
    // Until the new document commits, the title read here is still "Slow" from the page before, so
    // only the late arrival can satisfy the poll.
    EXPECT_TRUE(page_reaches(*browser_, "document.title", "Late document")) << browser_->title();
}

TEST_F(PageTest, FailedNavigationReportsTheBrowsersErrorText) {
    try {
        // The .example domain is reserved and has no real hosts, so the lookup fails without
        // depending on somebody else's server.
        browser_->open("http://unreachable-host.example/");
        FAIL() << "no error for an unresolvable host";
    } catch (const NavigationError& e) {
        EXPECT_THAT(e.what(), HasSubstr("net::ERR_NAME_NOT_RESOLVED"));
    }
}

// ---- scripts ----

TEST_F(PageTest, RunScriptReturnsTheValueOfEachKind) {
    ASSERT_TRUE(browser_->open(server_->url("/basic")));
    // undefined and null both come back as JSON null. The last two cases give promises, and the
    // expected value is what they resolve to, so run_script has to wait for them: "later" exists
    // only after 50 ms.
    struct Case {
        const char* script;
        json expected;
    } cases[] = {
        {"1+1", 2},
        {"'ab' + 'cd'", "abcd"},
        {"document.querySelectorAll('.item').length > 3", true},
        {"undefined", nullptr},
        {"null", nullptr},
        {"[1, 'x', {k: 2}]", json::array({1, "x", {{"k", 2}}})},
        {"new Promise(r => setTimeout(() => r('later'), 50))", "later"},
        {"(async () => document.title)()", "Basic Page"},
    };
    for (const auto& c : cases) EXPECT_EQ(browser_->run_script(c.script), c.expected) << c.script;
}

TEST_F(PageTest, RunScriptTurnsThrownErrorsAndRejectionsIntoScriptError) {
    // Four ways to fail: a synchronous throw, a rejected promise, a call to an undefined name and
    // source that does not parse. None of them needs a particular page, so the test opens none.
    struct Case {
        const char* script;
        const char* message;
    } cases[] = {
        {"throw new Error('boom here')", "boom here"},
        {"Promise.reject(new TypeError('rejected there'))", "rejected there"},
        {"no_such_function()", "no_such_function is not defined"},
        {"this is not javascript", "SyntaxError"},
    };
    for (const auto& c : cases) {
        try {
            browser_->run_script(c.script);
            // ADD_FAILURE records the miss and lets the loop go on, where FAIL would return from
            // the test and leave the later cases unchecked.
            ADD_FAILURE() << "no error for " << c.script;
        } catch (const ScriptError& e) {
            EXPECT_THAT(e.what(), HasSubstr(c.message)) << c.script;
        }
    }
}

TEST_F(PageTest, ConcurrentCommandsFromManyThreadsEachGetTheirOwnAnswer) {
    ASSERT_TRUE(browser_->open(server_->url("/basic")));
    // Eight threads may increment this at the same time, so it has to be atomic.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int j = 0; j < 40; ++j) {
                // j stays below 1000, so each of the 320 commands has its own result: thread 3 at
                // step 7 expects 3007. An answer delivered to the wrong caller therefore shows up
                // as a mismatch.
                int expected = t * 1000 + j;
                // An exception leaving this lambda would end the whole process through
                // std::terminate, not just fail the test.
                if (browser_->run_script(std::to_string(t) + " * 1000 + " + std::to_string(j)) != expected) ++wrong;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
}

// ---- locators ----

TEST_F(PageTest, LocatorsOfEachKindFindTheirElements) {
    ASSERT_TRUE(browser_->open(server_->url("/basic")));
    // Hidden elements count as matches: css:.item gives 4 although the third paragraph is
    // display:none. A text locator yields the element around the text, so text:Second gives the p
    // and not a text node.
    struct Case {
        const char* locator;
        size_t count;
        const char* first_outer_start;  // how the first match's outer HTML begins
    } cases[] = {
        {"css:.item", 4, "<p class=\"item\" data-n=\"1\">"},
        {"css:#other .item", 1, "<p class=\"item\">Outside"},
        {"tag:b", 1, "<b>bold</b>"},
        {"tag:p", 5, "<p class=\"item\" data-n=\"1\">"},
        {"text:Second", 1, "<p class=\"item\" data-n=\"2\">"},
        // Split over two text nodes, and also present in a script: the paragraph, not the script.
        {"text:Needle text", 1, "<p id=\"needle\">"},
        {"css:#nothing-here", 0, ""},
        {"text:words on no page", 0, ""},
    };
    for (const auto& c : cases) {
        auto all = browser_->find_all(c.locator);
        // This has to be a fatal assertion, since all.front() below would be undefined on an empty
        // vector.
        ASSERT_EQ(all.size(), c.count) << c.locator;
        auto first = browser_->find(c.locator);
        // find and find_all must agree on whether there is a match. Finding nothing is a normal
        // result, an empty optional or an empty vector, and not an exception.
        ASSERT_EQ(first.has_value(), c.count > 0) << c.locator;
        if (first) {
            EXPECT_EQ(first->outer_html().rfind(c.first_outer_start, 0), 0u) << c.locator << ": " << first->outer_html();
            // The two calls return separate element objects, so they are compared by their HTML.
            EXPECT_EQ(all.front().outer_html(), first->outer_html()) << c.locator;
        }
    }
}

TEST_F(PageTest, LocatorWaitFindsALateElementAndGivesNothingForOneThatNeverComes) {
    ASSERT_TRUE(browser_->open(server_->url("/late")));
    // Right after the load it is not there yet: the page adds it 400 ms later.
    EXPECT_FALSE(browser_->find("css:#late").has_value());
    // The second argument is a wait in seconds. Five leaves ample room for the 400 ms timer, and
    // the element is returned once it exists.
    auto late = browser_->find("css:#late", 5);
    ASSERT_TRUE(late.has_value());
    EXPECT_EQ(late->text(), "Arrived late");

    // Loading the page again removes the added div, so find_all has to do its own waiting and
    // cannot profit from the element found above.
    ASSERT_TRUE(browser_->open(server_->url("/late")));
    auto by_text = browser_->find_all("text:Arrived late", 5);
    ASSERT_EQ(by_text.size(), 1u);
    EXPECT_EQ(by_text[0].attribute("id"), "late");

    // The clock covers both failed searches, 0.5 s and then 0.3 s, which gives the 800 ms lower
    // bound below.
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(browser_->find("css:#never", 0.5).has_value());
    EXPECT_TRUE(browser_->find_all("text:never shown", 0.3).empty());
    // Both waited out their time before giving up (a lower bound: it cannot be flaky).
    EXPECT_GE(std::chrono::steady_clock::now() - start, 800ms);
}

TEST_F(PageTest, MalformedLocatorsAreRefused) {
    ASSERT_TRUE(browser_->open(server_->url("/basic")));
    // The list has an unknown prefix, a missing prefix, a prefix with nothing after it and a
    // prefix in the wrong case, so "Text:" is not accepted for "text:". A bad locator throws,
    // which keeps a typing mistake apart from an element that is simply absent.
    for (const char* bad : {"xpath://p", "#list", "", "css:", "Text:Second"}) {
        EXPECT_THROW(browser_->find(bad), InvalidLocator) << bad;
        EXPECT_THROW(browser_->find_all(bad), InvalidLocator) << bad;
    }
}

// ---- elements ----

TEST_F(PageTest, ElementReadsTextAttributesHtmlTagAndParent) {
    ASSERT_TRUE(browser_->open(server_->url("/basic")));
    auto first = browser_->find("css:#list .item");
    ASSERT_TRUE(first);
    // The text joins the paragraph's own text with that of the nested b element.
    EXPECT_EQ(first->text(), "First bold");
    EXPECT_EQ(first->attribute("data-n"), "1");
    EXPECT_EQ(first->attribute("class"), "item");
    // A missing attribute gives nullopt, so it cannot be mistaken for one that is present but
    // empty.
    EXPECT_EQ(first->attribute("no-such-attribute"), std::nullopt);
    EXPECT_EQ(first->inner_html(), "First <b>bold</b>");
    EXPECT_EQ(first->outer_html(), "<p class=\"item\" data-n=\"1\">First <b>bold</b></p>");
    EXPECT_EQ(first->tag_name(), "p");

    auto parent = first->parent();
    ASSERT_TRUE(parent);
    EXPECT_EQ(parent->attribute("id"), "list");
    EXPECT_EQ(parent->tag_name(), "div");

    auto root = browser_->find("tag:html");
    ASSERT_TRUE(root);
    // Above html there is only the document node, which is not an element, so the walk upwards
    // ends with an empty optional.
    EXPECT_FALSE(root->parent().has_value());
}

TEST_F(PageTest, FindInsideAnElementStaysBelowIt) {
    ASSERT_TRUE(browser_->open(server_->url("/basic")));
    auto list = browser_->find("css:#list");
    ASSERT_TRUE(list);
    EXPECT_EQ(list->find_all("css:.item").size(), 3u);  // the fourth .item is outside #list
    auto second = list->find("text:Second");
    ASSERT_TRUE(second);
    EXPECT_EQ(second->attribute("data-n"), "2");
    // The b element is a grandchild of #list, so the search covers all descendants and not just
    // direct children.
    auto bold = list->find("tag:b");
    ASSERT_TRUE(bold);
    EXPECT_EQ(bold->text(), "bold");
    // Both targets exist elsewhere on the page, so finding nothing shows that the search is
    // limited to the element. A page-wide search would succeed here.
    EXPECT_FALSE(list->find("text:Outside").has_value());
    EXPECT_FALSE(list->find("css:#btn").has_value());
}

TEST_F(PageTest, ClickRunsThePagesHandler) {
    ASSERT_TRUE(browser_->open(server_->url("/basic")));
    auto button = browser_->find("css:#btn");
    ASSERT_TRUE(button);
    // Each click raises window.clicks by one and rewrites the title. Reading "clicked 2" straight
    // afterwards requires that each call fired the handler exactly once and that it had run by the
    // time click returned.
    button->click();
    button->click();
    EXPECT_EQ(browser_->title(), "clicked 2");
}

TEST_F(PageTest, DisplayedTellsRenderedVisibleElementsFromHiddenOnes) {
    ASSERT_TRUE(browser_->open(server_->url("/basic")));
    // An element's own style is not enough to decide this: the last two spans have no hiding style
    // themselves and are hidden only by their parent div.
    struct Case {
        const char* locator;
        bool displayed;
    } cases[] = {
        {"css:#btn", true},
        {"css:#needle", true},
        {"css:.item[data-n='3']", false},  // display:none
        {"css:#hidden-vis", false},        // visibility:hidden
        {"css:#in-transparent", false},    // ancestor with opacity 0
        {"css:#in-none", false},           // ancestor with display:none
    };
    for (const auto& c : cases) {
        auto e = browser_->find(c.locator);
        ASSERT_TRUE(e) << c.locator;
        EXPECT_EQ(e->displayed(), c.displayed) << c.locator;
    }
}

TEST_F(PageTest, ElementOfAnEarlierDocumentFailsWithAnError) {
    ASSERT_TRUE(browser_->open(server_->url("/basic")));
    auto button = browser_->find("css:#btn");
    ASSERT_TRUE(button);
    // Opening another page replaces the document the button belonged to. The handle object still
    // exists, but using it must give an error and not old text.
    ASSERT_TRUE(browser_->open(server_->url("/tall")));
    EXPECT_THROW(button->text(), CdpError);
}

// ---- scrolling ----

TEST_F(PageTest, ScrollToBottomAndBackToTop) {
    ASSERT_TRUE(browser_->open(server_->url("/tall")));
    EXPECT_EQ(browser_->run_script("window.scrollY"), 0);
    browser_->scroll_to_bottom();
    // The largest possible scrollY is the document height minus the visible height. With content
    // over 6000px high, a window less than 1000px high leaves more than 5000.
    int max_scroll = browser_->run_script("document.documentElement.scrollHeight - window.innerHeight").get<int>();
    ASSERT_GT(max_scroll, 5000);
    // scrollY can be fractional while the computed maximum is a whole number, hence the tolerance
    // of one pixel.
    EXPECT_NEAR(browser_->run_script("window.scrollY").get<double>(), max_scroll, 1.0);
    browser_->scroll_to_top();
    EXPECT_EQ(browser_->run_script("window.scrollY"), 0);
}

// ---- cookies ----

TEST_F(PageTest, CookiesSetByTheServerReadInPageAndBrowserScope) {
    // Two sites on the same server: 127.0.0.1 and localhost keep separate cookie jars.
    ASSERT_TRUE(browser_->open(server_->url("/cookies-b", "localhost")));
    // This page has to be opened last, because page scope refers to the current document. The
    // localhost cookie from the first visit must then show up in browser scope only.
    ASSERT_TRUE(browser_->open(server_->url("/cookies-a")));

    // Joining name and domain shows which site each cookie belongs to, and using a set makes the
    // order of the returned cookies irrelevant.
    auto names = [](const std::vector<Cookie>& cs) {
        std::set<std::string> out;
        for (const auto& c : cs) out.insert(c.name + "@" + c.domain);
        return out;
    };
    auto page = browser_->cookies(CookieScope::page);
    EXPECT_EQ(names(page), (std::set<std::string>{"a_session@127.0.0.1", "a_keep@127.0.0.1"}));
    auto all = browser_->cookies(CookieScope::browser);
    EXPECT_EQ(names(all),
              (std::set<std::string>{"a_session@127.0.0.1", "a_keep@127.0.0.1", "b_session@localhost"}));

    // Expiry is compared as seconds since the Unix epoch. a_keep should end about 3600 seconds
    // from now, with 120 seconds of slack either way. A session cookie has no expiry and reports
    // -1.
    auto now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    for (const auto& c : page) {
        EXPECT_EQ(c.path, "/");
        EXPECT_FALSE(c.secure);
        if (c.name == "a_session") {
            EXPECT_EQ(c.value, "one");
            EXPECT_TRUE(c.session);
            EXPECT_EQ(c.expires, -1);
        } else {
            EXPECT_EQ(c.value, "two");
            EXPECT_FALSE(c.session);
            EXPECT_NEAR(c.expires, now + 3600, 120);
        }
    }
}

// ---- tabs ----

TEST_F(PageTest, NewTabIsReadAndClosedWithoutDisturbingTheFirstTab) {
    ASSERT_TRUE(browser_->open(server_->url("/tall")));
    // The title is read with no wait in between, so new_tab must not return before the page has
    // loaded.
    Tab tab = browser_->new_tab(server_->url("/basic"));
    EXPECT_NE(tab.target_id(), browser_->target_id());
    EXPECT_EQ(tab.title(), "Basic Page");
    EXPECT_EQ(tab.url(), server_->url("/basic"));
    auto button = tab.find("css:#btn");
    ASSERT_TRUE(button);
    button->click();
    // The counter belongs to the page loaded in this tab, so it starts from zero whatever other
    // tests clicked before.
    EXPECT_EQ(tab.title(), "clicked 1");
    // The first tab still shows its own page.
    EXPECT_EQ(browser_->url(), server_->url("/tall"));

    // This asks the browser itself for its open pages, so the close is confirmed independently of
    // what the Tab object reports.
    auto page_targets = [&] {
        std::set<std::string> ids;
        json targets = browser_->command("Target.getTargets");
        for (const auto& t : targets["targetInfos"])
            if (t["type"] == "page") ids.insert(t["targetId"].get<std::string>());
        return ids;
    };
    EXPECT_TRUE(page_targets().count(tab.target_id()));
    tab.close();
    // The target can stay listed for a moment after close, so its disappearance is polled for.
    // target_id() must still work on the closed tab, unlike url() below.
    EXPECT_TRUE(tarnwicket::testing::eventually([&] { return !page_targets().count(tab.target_id()); }));
    EXPECT_THROW(tab.url(), TabClosed);
    // An element found through the tab fails with the same TabClosed error, so callers have one
    // error to handle for both.
    EXPECT_THROW(button->text(), TabClosed);
    EXPECT_EQ(browser_->title(), "");  // the first tab goes on working (the tall page has no title)
}

// ---- window ----

TEST_F(PageTest, WindowIsRestoredAndMovedOffScreen) {
    browser_->restore_window();
    EXPECT_EQ(browser_->window_bounds().state, "normal");
    // Coordinates far outside any screen must be applied as given, not clamped to the visible
    // area, and the window must stay in the normal state.
    browser_->move_window(-32000, -32000);
    auto b = browser_->window_bounds();
    EXPECT_EQ(b.state, "normal");
    EXPECT_EQ(b.left, -32000);
    EXPECT_EQ(b.top, -32000);
    // A second move shows that the window can be brought back, and it leaves the shared browser on
    // screen for the tests that follow.
    browser_->move_window(10, 20);
    b = browser_->window_bounds();
    EXPECT_EQ(b.left, 10);
    EXPECT_EQ(b.top, 20);
}

// ---- network capture ----

TEST_F(PageTest, CaptureSeesScriptRequestsWithTheHeadersAsSent) {
    ASSERT_TRUE(browser_->open(server_->url("/capture")));
    // The cookie is set before the requests are made, so the browser attaches it to each of them.
    browser_->run_script("document.cookie = 'cap=1; path=/'");
    // Capture starts after the page has loaded, so the document request is not among the packets.
    browser_->start_capture();
    ASSERT_EQ(browser_->run_script("go(3)"), 3);
    // The arguments are a time in seconds, the largest number of packets to return and a piece of
    // text the URL has to contain.
    auto packets = browser_->take_packets(1, 10, "/api/data");
    ASSERT_EQ(packets.size(), 3u);
    std::set<std::string> probes, urls;
    for (const auto& p : packets) {
        urls.insert(p.url);
        EXPECT_EQ(p.method, "GET");
        EXPECT_EQ(p.resource_type, "Fetch");
        EXPECT_EQ(p.status, 200);
        EXPECT_FALSE(p.failed);
        // The lookup uses lower case although the page wrote X-Probe. An absent header becomes
        // "missing", which would then show in the set comparison below.
        probes.insert(p.request_header("x-probe").value_or("missing"));
        // The page never sets a Cookie header itself: only the headers as sent carry it.
        EXPECT_TRUE(p.headers_as_sent) << p.url;
        EXPECT_THAT(p.request_header("Cookie").value_or(""), HasSubstr("cap=1")) << p.url;
    }
    // Exactly three packets were asserted above, so three distinct probes mean that each request
    // was recorded once, with none doubled or lost.
    EXPECT_EQ(probes, (std::set<std::string>{"p0", "p1", "p2"}));
    EXPECT_EQ(urls, (std::set<std::string>{server_->url("/api/data?i=0"), server_->url("/api/data?i=1"),
                                           server_->url("/api/data?i=2")}));
    browser_->stop_capture();
}

TEST_F(PageTest, CaptureKeepsWhatIsNotTakenYetAndHonoursCountFilterAndStop) {
    ASSERT_TRUE(browser_->open(server_->url("/capture")));
    browser_->run_script("go(2)");  // before the capture: not recorded
    browser_->start_capture();
    ASSERT_EQ(browser_->run_script("go(5)"), 5);
    // Five requests are waiting and at most three may be taken. The other two must stay queued for
    // the next call, which has room for 100 and gets 5 - 3 = 2.
    auto first = browser_->take_packets(1, 3);
    EXPECT_EQ(first.size(), 3u);
    auto rest = browser_->take_packets(0.5, 100);
    EXPECT_EQ(rest.size(), 2u);

    // A page load records its document too; the filter keeps only what was asked for.
    ASSERT_TRUE(browser_->open(server_->url("/capture")));
    ASSERT_EQ(browser_->run_script("go(1)"), 1);
    // The filter is matched as plain text: read as a regular expression, the question mark would
    // make the preceding letter optional and the URL would not match. The document's own URL does
    // not contain this text, so one packet remains.
    auto filtered = browser_->take_packets(1, 100, "/api/data?i=0");
    ASSERT_EQ(filtered.size(), 1u);
    EXPECT_EQ(filtered[0].url, server_->url("/api/data?i=0"));

    browser_->stop_capture();
    // Without a running capture, taking packets is an error and not an empty result, so a caller
    // cannot mistake a stopped capture for a quiet page.
    EXPECT_THROW(browser_->take_packets(0.1, 10), CdpError);
    ASSERT_EQ(browser_->run_script("go(2)"), 2);
    browser_->start_capture();
    EXPECT_TRUE(browser_->take_packets(0.3, 10).empty());  // nothing from while it was stopped
    browser_->stop_capture();
}

TEST_F(PageTest, CaptureReportsAFailedRequest) {
    ASSERT_TRUE(browser_->open(server_->url("/capture")));
    browser_->start_capture();
    // The catch turns the rejection into a plain value. Without it run_script would throw
    // ScriptError and the test would end before looking at the packets.
    browser_->run_script("fetch('http://unreachable-host.example/x').catch(() => 0)");
    auto packets = browser_->take_packets(3, 1, "unreachable-host");
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_TRUE(packets[0].failed);
    // No response ever arrived, so there is no HTTP status to report. The reason is in error_text.
    EXPECT_EQ(packets[0].status, 0);
    EXPECT_THAT(packets[0].error_text, HasSubstr("ERR_NAME_NOT_RESOLVED"));
    browser_->stop_capture();
}

}  // namespace
}  // namespace tarnwicket::cdp

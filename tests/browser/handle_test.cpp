// The guard that ends a run's use of its browser: it quits however the scope ends, a quit that fails
// neither escapes nor hides the error that ended the run, and a pooled browser only goes back.
#include <gtest/gtest.h>

#include <stdexcept>

#include "browser/handle.h"
#include "browser/pool.h"
#include "fake_browser.h"

namespace tarnwicket::browser {
namespace {

using testing::FakeBrowserState;
using testing::FakeDriver;

TEST(QuitOnExit, QuitsOnReturnAndOnError) {
    for (bool fail : {false, true}) {
        auto s = std::make_shared<FakeBrowserState>();
        BrowserHandle h(std::make_shared<FakeDriver>(s));
        auto run = [&] {
            QuitOnExit guard(h, "test: quit");
            EXPECT_EQ(s->quits, 0);
            if (fail) throw std::runtime_error("wall");
        };
        if (fail)
            EXPECT_THROW(run(), std::runtime_error);
        else
            run();
        EXPECT_EQ(s->quits, 1) << (fail ? "ended by an error" : "returned");
    }
}

TEST(QuitOnExit, AFailingQuitLeavesTheRunsOwnErrorStanding) {
    auto s = std::make_shared<FakeBrowserState>();
    s->quit_throws = true;
    BrowserHandle h(std::make_shared<FakeDriver>(s));
    try {
        QuitOnExit guard(h, "test: quit");
        throw std::invalid_argument("the run's own error");
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "the run's own error");
    }
    EXPECT_EQ(s->quits, 1);
    EXPECT_NO_THROW({ QuitOnExit guard(h, "test: quit"); });
}

TEST(QuitOnExit, APooledBrowserGoesBackAndKeepsRunning) {
    auto s = std::make_shared<FakeBrowserState>();
    int launches = 0;
    BrowserFactory factory = [&] {
        ++launches;
        return BrowserHandle(std::make_shared<FakeDriver>(s));
    };
    {
        BrowserHandle h = get_or_create_browser("weibo", factory);
        QuitOnExit guard(h, "test: quit");
    }
    EXPECT_EQ(s->quits, 0);
    EXPECT_TRUE(s->alive);
    BrowserHandle again = get_or_create_browser("weibo", factory);
    EXPECT_EQ(launches, 1);
    quit_all_pooled();
}

}  // namespace
}  // namespace tarnwicket::browser

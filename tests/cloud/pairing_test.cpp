// Device pairing against the fake cloud, with the browser opener recorded instead of run.
#include <gtest/gtest.h>

#include <thread>

#include "cloud/pairing.h"
#include "cloud_fixture.h"
#include "support/eventually.h"
#include "support/log_capture.h"

namespace tarnwicket {
namespace {

using namespace std::chrono_literals;
using testing::CloudFault;
namespace route = testing::cloud_route;

// Runs the device pairing flow end to end against the fake cloud. A test starts a flow, reads the
// device code from the returned state, sets the cloud's answer for that code and waits for the
// flow to end. Polling happens on another thread, so the answer can be set after the start. The
// opener hook records URLs in opened instead of launching a browser, and mu guards that list.
// Clearing the stored token first lets a test see whether a flow wrote one.
struct CloudPairingTest : testing::LinkedClient {
    std::mutex mu;
    std::vector<std::string> opened;

    void SetUp() override {
        LinkedClient::SetUp();
        shell::settings::update_partial({{"cloud_token", ""}});
        // Each 3-s wait between polls passes on the link's clock at once, after a short real pause so
        // a test can act between polls.
        link.get().set_clock([this] { return now.load(); }, [this](double s) {
            std::this_thread::sleep_for(5ms);
            now = now + s;
        });
        cloud::CloudHooks h;
        h.open_url = [this](const std::string& url) {
            std::lock_guard lk(mu);
            opened.push_back(url);
        };
        cloud::set_cloud_hooks(h);
    }
    void TearDown() override {
        cloud::cancel_pair();  // a polling thread sees its flow gone and ends; the link state waits for it
        LinkedClient::TearDown();
    }
    // Waits until the flow is no longer active.
    cloud::PairState settled() {
        // The background thread ends the flow, so the state is polled and then read afresh for its
        // final status and message.
        tarnwicket::testing::eventually([] { return !cloud::get_state().active; });
        return cloud::get_state();
    }
};

TEST(PairEndpoint, NormalisedAsTyped) {
    std::vector<std::pair<std::string, std::string>> cases = {
        {"cloud.example.com/", "https://cloud.example.com"},
        {"  https://cloud.example.com//  ", "https://cloud.example.com"},
        {"http://127.0.0.1:9000", "http://127.0.0.1:9000"},
        {"   ", ""},
        {"///", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(cloud::normalize_pair_endpoint(in), out) << in;
}

TEST_F(CloudPairingTest, ConfirmedStoresTheEnvironmentEndpointAndTheToken) {
    testing::LogCapture logs;
    // This one subscription exists in the cloud but not locally, which gives the "云端 1 个订阅·本地新增 1"
    // in the sync log below.
    cloud.add_subscription("bilibili", "99", "UP");
    // The typed address differs from the fake cloud's on purpose: the pair URL and the saved
    // endpoint must both come out as cloud.endpoint().
    cloud::PairState s = cloud::start_pair("https://what-the-user-typed.example");
    EXPECT_TRUE(s.active);
    EXPECT_EQ(s.status, "waiting");
    ASSERT_FALSE(s.code.empty());
    EXPECT_EQ(s.message, "等待你在浏览器里确认 — 设备码 " + s.code);
    EXPECT_EQ(s.pair_url, cloud.endpoint() + "/pair?code=" + s.code);
    EXPECT_EQ(s.started_at, static_cast<long long>(now.load()));
    {
        std::lock_guard lk(mu);
        EXPECT_EQ(opened, std::vector<std::string>{s.pair_url});
    }

    cloud.set_pair_answer(s.code, "confirmed", cloud.token());
    s = settled();
    EXPECT_EQ(s.status, "confirmed");
    EXPECT_EQ(s.message, "绑定成功，已写入本地配置");
    EXPECT_EQ(shell::settings::load()["cloud_endpoint"], cloud.endpoint());
    EXPECT_EQ(shell::settings::cloud_token(), cloud.token());
    // The state's JSON form must not carry the token, even after a confirmed flow.
    EXPECT_EQ(cloud::to_json(s).dump().find(cloud.token()), std::string::npos);

    // Then the subscriptions are mirrored and the queue pushed.
    tarnwicket::testing::eventually([&] { return logs.contains("post-pair cloud push:"); });
    EXPECT_TRUE(logs.contains("device-link confirmed and saved (code=" + s.code + ")"));
    EXPECT_TRUE(logs.contains("post-pair subscription sync: 云端 1 个订阅·本地新增 1"));
    auto polls = cloud.requests_to(route::PAIR_POLL);
    ASSERT_FALSE(polls.empty());
    EXPECT_EQ(polls[0].param("code"), s.code);
    // Pairing is what obtains the token, so its requests carry neither an Authorization value nor,
    // on init, a client version.
    EXPECT_EQ(polls[0].header("Authorization"), "");
    EXPECT_EQ(cloud.requests_to(route::PAIR_INIT).at(0).header("X-Tarnwicket-Client-Version"), "");
    for (const auto& l : logs.lines()) EXPECT_EQ(l.find(cloud.token()), std::string::npos) << l;
}

TEST_F(CloudPairingTest, FlowEndings) {
    struct Case {
        const char* name;
        std::string answer;
        std::string status;
        std::string message;
    };
    std::vector<Case> cases = {
        {"confirmed without a token", "confirmed", "error", "服务端未返回 token"},
        {"code expired", "expired", "expired", "设备码已过期或被使用，请重新发起"},
        {"never confirmed", "pending", "expired", "等待超时，请重新发起绑定"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cloud::PairState s = cloud::start_pair("https://x.example");
        // Each case needs a flow of its own. A start during a running flow returns the old one, so
        // the previous case must have ended first.
        ASSERT_TRUE(s.active);
        cloud.set_pair_answer(s.code, c.answer);
        // For "pending" the cloud never ends the flow; the client's own time limit does. The
        // link's clock jumps ahead with each wait, so this takes little real time. The status is
        // "expired" as for a dead code, and the message tells the two apart.
        s = settled();
        EXPECT_EQ(s.status, c.status);
        EXPECT_EQ(s.message, c.message);
        EXPECT_EQ(shell::settings::cloud_token(), "");
    }
}

TEST_F(CloudPairingTest, CancelEndsTheFlowAndALateConfirmationIsIgnored) {
    cloud::PairState s = cloud::start_pair("https://x.example");
    ASSERT_EQ(s.status, "waiting");
    // A second start while the flow runs returns it and asks the cloud nothing.
    cloud::PairState again = cloud::start_pair("https://other.example");
    EXPECT_EQ(again.code, s.code);
    EXPECT_EQ(cloud.count(route::PAIR_INIT), 1u);

    s = cloud::cancel_pair();
    EXPECT_FALSE(s.active);
    EXPECT_EQ(s.status, "idle");
    EXPECT_EQ(s.message, "已取消");
    // The cancelled state still holds the code, so the cloud can confirm exactly the flow that was
    // dropped.
    cloud.set_pair_answer(s.code, "confirmed", cloud.token());
    // That nothing happens cannot be waited for, so a fixed real pause is used. With 5 ms per wait
    // it leaves room for dozens of polls.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(cloud::get_state().status, "idle");
    EXPECT_EQ(shell::settings::cloud_token(), "");
    // The old flow's fields stay visible until a new one starts.
    EXPECT_EQ(cloud::get_state().code, s.code);
}

TEST_F(CloudPairingTest, AFailedInitEndsAtOnce) {
    cloud.fail(route::PAIR_INIT, CloudFault::http(500));
    // Init is done inside start_pair, so its failure is already in the returned state and there is
    // nothing to wait for.
    cloud::PairState s = cloud::start_pair("https://x.example");
    EXPECT_FALSE(s.active);
    EXPECT_EQ(s.status, "error");
    EXPECT_EQ(s.message, "SaaS 返回 HTTP 500");
    cloud.fail(route::PAIR_INIT, CloudFault::close());
    s = cloud::start_pair("https://x.example");
    EXPECT_EQ(s.status, "error");
    // Only the prefix is compared, because the text after it depends on the transport error.
    EXPECT_EQ(s.message.rfind("连接 SaaS 失败：", 0), 0u) << s.message;
    cloud.fail(route::PAIR_INIT, CloudFault::not_json());
    EXPECT_EQ(cloud::start_pair("https://x.example").status, "error");
    // None of the three failed starts may go on to poll or open a browser.
    EXPECT_EQ(cloud.count(route::PAIR_POLL), 0u);
    std::lock_guard lk(mu);
    EXPECT_TRUE(opened.empty());
}

}  // namespace
}  // namespace tarnwicket

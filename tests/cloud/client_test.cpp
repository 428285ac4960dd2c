// The one cloud client: where calls go, which headers they carry, how failures come back, and that
// the token never leaves through an error text.
#include <gtest/gtest.h>

#include "cloud/client.h"
#include "shell/settings.h"
#include "support/fake_cloud.h"
#include "support/test_env.h"

namespace tarnwicket {
namespace {

using namespace std::chrono_literals;
using testing::CloudFault;
using testing::FakeCloud;
namespace route = testing::cloud_route;

// A new fixture is built for each test, so request counts start from zero and .at(0) means the
// first request of that test. The client reads its endpoint from the environment and its token
// from the settings, and both are pointed at the fake before the test body runs.
struct CloudClientTest : ::testing::Test {
    testing::ScratchRoots roots;
    FakeCloud cloud;

    void SetUp() override {
        roots.guard().set("TARNWICKET_CLOUD_ENDPOINT", cloud.endpoint());
        shell::settings::update_partial({{"cloud_token", cloud.token()}});
    }
};

TEST_F(CloudClientTest, HeadersFollowTheCall) {
    ASSERT_EQ(cloud::get("/api/client/me", 5s).status, 200);
    // The final true asks for the client version header. The call above leaves it out, and the
    // checks below expect the header on this request only.
    ASSERT_EQ(cloud::post_json("/api/client/report-content", {{"items", nlohmann::ordered_json::array()}}, 5s, true).status, 200);
    cloud::CloudCall health;
    health.path = "/api/health";
    // A token is stored at this point, so its absence from the health request comes from this flag
    // and not from a lack of credentials.
    health.auth = false;
    ASSERT_EQ(cloud::call(health).status, 200);

    // .at(0) throws if the fake recorded no such request, so a call that never arrived fails the
    // test here.
    auto me = cloud.requests_to(route::ME).at(0);
    EXPECT_EQ(me.header("Authorization"), "Bearer " + cloud.token());
    EXPECT_EQ(me.header("X-Tarnwicket-Client-Version"), "");
    auto report = cloud.requests_to(route::REPORT).at(0);
    EXPECT_EQ(report.header("X-Tarnwicket-Client-Version"), "0.2.22");
    EXPECT_EQ(report.header("Content-Type"), "application/json");
    EXPECT_EQ(report.json(), (nlohmann::json{{"items", nlohmann::json::array()}}));
    auto h = cloud.requests_to(route::HEALTH).at(0);
    EXPECT_EQ(h.header("Authorization"), "");
}

TEST_F(CloudClientTest, StoredAndEffectiveEndpointsAreDistinct) {
    // Only the environment names the fake: the stored endpoint is empty, so a stored-endpoint call
    // has nowhere to go while the effective one reaches the fake.
    EXPECT_EQ(cloud::stored_endpoint(), "");
    EXPECT_EQ(cloud::effective_endpoint(), cloud.endpoint());
    // Status 0 means that no HTTP answer was received. The zero count on the fake shows that the
    // call did not quietly fall back to the effective endpoint.
    auto a = cloud::get("/api/client/me", 5s, false, cloud::Base::stored);
    EXPECT_EQ(a.status, 0);
    EXPECT_FALSE(a.error.empty());
    EXPECT_EQ(cloud.count(route::ME), 0u);

    // Surrounding spaces and all trailing slashes must go: "  X//  " is stored or read back as X.
    // Otherwise joining it with a path would give a malformed address.
    shell::settings::update_partial({{"cloud_endpoint", "  " + cloud.endpoint() + "//  "}});
    EXPECT_EQ(cloud::stored_endpoint(), cloud.endpoint());
    EXPECT_EQ(cloud::get("/api/client/me", 5s, false, cloud::Base::stored).status, 200);
}

TEST_F(CloudClientTest, NoTokenMeansNoAuthenticatedCall) {
    // This replaces the token written in SetUp. The call has to stop before anything is sent,
    // which the zero count on the fake confirms.
    shell::settings::update_partial({{"cloud_token", ""}});
    auto a = cloud::get("/api/client/me", 5s);
    EXPECT_FALSE(a.answered());
    EXPECT_EQ(cloud.count(route::ME), 0u);
}

TEST_F(CloudClientTest, QueryValuesAreEncoded) {
    cloud::CloudCall c;
    c.path = "/api/auth/device-link/poll";
    c.auth = false;
    // Sent as it stands, this value would break apart at the ampersand into code "A B" and a
    // second parameter c with "d". The server must get it back whole.
    c.query = {{"code", "A B&c=d"}};
    ASSERT_TRUE(cloud::call(c).answered());
    EXPECT_EQ(cloud.requests_to(route::PAIR_POLL).at(0).param("code"), "A B&c=d");
}

// Each fault comes back as an answer or as a network error, never as an exception, and no error
// text carries the token.
TEST_F(CloudClientTest, FaultsComeBackAsValues) {
    // network says whether an error text is expected, and json whether the body parses as an
    // object. An HTTP 500 is still an answer, so its error stays empty; a 200 with an unreadable
    // body is no network error either.
    struct Case {
        const char* name;
        CloudFault fault;
        long status;
        bool network;
        bool json;
    };
    std::vector<Case> cases = {
        {"500", CloudFault::http(500), 500, false, true},
        {"hang", CloudFault::hang_for(10s), 0, true, false},
        {"close", CloudFault::close(), 0, true, false},
        {"not json", CloudFault::not_json(), 200, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cloud.fail(route::ME, c.fault);
        // The one second limit is far below the ten second hang, so in that case it is the client
        // that gives up.
        auto a = cloud::get("/api/client/me", 1s);
        EXPECT_EQ(a.status, c.status);
        EXPECT_EQ(!a.error.empty(), c.network) << a.error;
        EXPECT_EQ(a.json_object().has_value(), c.json);
        EXPECT_EQ(a.error.find(cloud.token()), std::string::npos);
        // The fault is removed so that it cannot carry over into the next case.
        cloud.heal(route::ME);
    }
}

TEST_F(CloudClientTest, ATimeOutReadsAsOne) {
    cloud.fail(route::HEARTBEAT, CloudFault::hang_for(10s));
    auto t0 = std::chrono::steady_clock::now();
    auto a = cloud::post_json("/api/client/heartbeat", {{"x", 1}}, 500ms);
    // Five seconds is generous for a 500 ms limit on a busy machine, yet still well short of the
    // ten second hang.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    EXPECT_NE(a.error.find("timed out"), std::string::npos) << a.error;
}

TEST_F(CloudClientTest, ProxyVariablesAreIgnored) {
    // Port 1 on loopback normally has no listener, so a client that used this proxy would fail to
    // connect. Both spellings are set because HTTP libraries differ in which one they read.
    roots.guard().set("http_proxy", "http://127.0.0.1:1");
    roots.guard().set("HTTP_PROXY", "http://127.0.0.1:1");
    roots.guard().set("NO_PROXY", "");
    roots.guard().set("no_proxy", "");
    EXPECT_EQ(cloud::get("/api/client/me", 5s).status, 200);
}

TEST_F(CloudClientTest, SecretsAreMasked) {
    std::string t = cloud.token();
    // Every occurrence must be masked, not just the first, and the stored token is recognised
    // without being passed in. The second call masks a further secret given by the caller.
    EXPECT_EQ(cloud::mask_secrets("Bearer " + t + " failed; again " + t), "Bearer *** failed; again ***");
    EXPECT_EQ(cloud::mask_secrets("pair token abcdef", "abcdef"), "pair token ***");
}

}  // namespace
}  // namespace tarnwicket

// The cloud's transcript services against the fake cloud: the presigned upload and its fallback to
// multipart, quota answers on both paths, the poll, the shared-pool check and the verification sample.
#include <gtest/gtest.h>

#include <fstream>

#include "cloud/ingest.h"
#include "cloud_fixture.h"
#include "support/log_capture.h"
#include "util/files.h"

namespace tarnwicket {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::CloudFault;
namespace route = testing::cloud_route;

// Sends a small audio file through the transcript calls and checks both the answer returned and
// the requests that reached the fake. An upload first asks for a presigned address; the reply
// decides whether the bytes go there, go as a multipart form, or are not sent at all. Tests
// replace single routes through answer() and leave the others to the fake's own replies. An empty
// result means no usable answer, while an exhausted quota is an answer with a status of its own.
struct CloudIngestTest : testing::LinkedClient {
    fs::path audio;
    void SetUp() override {
        // The base set-up comes first, as it prepares the database, endpoint and token that the
        // uploads need.
        LinkedClient::SetUp();
        audio = roots.dir() / "v1.16k.mp3";
        // The length is given explicitly because the content is binary: 3 letters, one control
        // byte and 9 characters make 13. The temporary stream closes at the end of the statement,
        // so the file is complete before a test reads it.
        std::ofstream(audio, std::ios::binary) << std::string("ID3\x03mp3-bytes", 13);
    }
    void answer(const std::string& r, int status, json body) {
        // Status and body are captured by copy, because the handler runs on a later request, when
        // this function has already returned.
        cloud.on(r, [status, body](const testing::CloudRequest&, httplib::Response& res) {
            res.status = status;
            res.set_content(body.dump(), "application/json");
        });
    }
};

TEST_F(CloudIngestTest, ThePresignedPathUploadsTheBytesThenAsksForTheRecognition) {
    auto a = cloud::upload_audio(audio, "douyin", "v1", "https://www.douyin.com/video/v1", "t", 42);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ((*a)["transcript_text"], "fake cloud transcript");
    auto presign = cloud.requests_to(route::PRESIGN);
    ASSERT_EQ(presign.size(), 1u);
    // The whole body is compared, so an extra field would fail here. The title and the video
    // address passed to the upload are not part of this first request.
    EXPECT_EQ(presign[0].json(), json({{"platform", "douyin"}, {"platform_item_id", "v1"}, {"duration_sec", 42}, {"language", "zh"}}));
    EXPECT_EQ(presign[0].header("authorization"), "Bearer " + cloud.token());
    EXPECT_FALSE(presign[0].header("x-tarnwicket-client-version").empty());
    auto put = cloud.requests_to(route::UPLOAD);
    ASSERT_EQ(put.size(), 1u);
    // The upload goes to a presigned address, which carries its own permission, so the client's
    // token and version header must stay out of it.
    EXPECT_EQ(put[0].header("authorization"), "");
    EXPECT_EQ(put[0].header("x-tarnwicket-client-version"), "");
    EXPECT_EQ(cloud.uploads().begin()->second, *util::read_file(audio));
    auto ingest = cloud.requests_to(route::INGEST_OSS);
    ASSERT_EQ(ingest.size(), 1u);
    // The key under which the bytes were stored links the upload to the recognition request, so
    // the upload has to come first.
    EXPECT_EQ(ingest[0].json()["oss_key"], cloud.uploads().begin()->first);
    EXPECT_EQ(cloud.count(route::INGEST), 0u);
}

TEST_F(CloudIngestTest, PresignAnswersChooseThePath) {
    struct Case {
        const char* name;
        int presign_status;
        json presign_body;
        // When set, the multipart route fails with this status; otherwise the fake answers it
        // normally.
        std::optional<int> ingest_status;
        bool answered;
        std::string status, text;
        size_t multipart;
    };
    const json not_found = {{"detail", "Not Found"}};
    // A 402 on either path becomes an answer with status quota_exceeded, so callers can tell it
    // from a passing failure. A 401 or 500 from the multipart route gives no answer. Only a
    // missing presign route or an unknown mode leads to multipart; done, queued and 402 end the
    // upload there.
    const std::vector<Case> cases = {
        {"done: nothing uploaded", 200, {{"mode", "done"}, {"transcript_text", "已有"}}, std::nullopt, true, "", "已有", 0},
        {"queued", 200, {{"mode", "queued"}}, std::nullopt, true, "queued", "", 0},
        {"presign 402", 402, {{"detail", "no quota"}}, std::nullopt, true, "quota_exceeded", "", 0},
        {"presign 404 falls back to multipart", 404, not_found, std::nullopt, true, "", "fake cloud transcript", 1},
        {"an unknown mode falls back too", 200, {{"mode", "later"}}, std::nullopt, true, "", "fake cloud transcript", 1},
        {"multipart 402", 404, not_found, 402, true, "quota_exceeded", "", 1},
        {"multipart 401", 404, not_found, 401, false, "", "", 1},
        {"multipart 500", 404, not_found, 500, false, "", "", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Counts are per case, so earlier requests are dropped, and healing keeps one case's
        // multipart fault out of the next.
        cloud.clear_requests();
        cloud.heal_all();
        answer(route::PRESIGN, c.presign_status, c.presign_body);
        if (c.ingest_status) cloud.fail(route::INGEST, CloudFault::http(*c.ingest_status));
        auto a = cloud::upload_audio(audio, "douyin", "v1", "u", "t", std::nullopt);
        ASSERT_EQ(a.has_value(), c.answered);
        if (a) {
            EXPECT_EQ(a->value("status", ""), c.status);
            EXPECT_EQ(a->value("transcript_text", ""), c.text);
        }
        // None of these replies offers a presigned upload, so nothing may reach the upload route.
        EXPECT_EQ(cloud.count(route::UPLOAD), 0u);
        EXPECT_EQ(cloud.count(route::INGEST), c.multipart);
    }
}

TEST_F(CloudIngestTest, TheMultipartIngestSendsTheDurationOnlyWhenThereIsOne) {
    answer(route::PRESIGN, 404, {{"detail", "Not Found"}});
    // Zero is in the list because it is a real value: it is sent as "0", and only an absent
    // duration leaves the field out.
    for (std::optional<int64_t> d : {std::optional<int64_t>(), std::optional<int64_t>(0), std::optional<int64_t>(95)}) {
        cloud.clear_requests();
        ASSERT_TRUE(cloud::upload_audio(audio, "bilibili", "BV1", "https://b/BV1", "标题", d).has_value());
        auto rq = cloud.requests_to(route::INGEST);
        ASSERT_EQ(rq.size(), 1u);
        EXPECT_EQ(rq[0].form.count("duration_sec"), d ? 1u : 0u);
        if (d) {
            EXPECT_EQ(rq[0].form.at("duration_sec"), std::to_string(*d));
        }
        EXPECT_EQ(rq[0].form.at("title"), "标题");
        EXPECT_EQ(rq[0].form.at("video_url"), "https://b/BV1");
        EXPECT_EQ(rq[0].form.at("language"), "zh");
        EXPECT_EQ(rq[0].form.at("audio"), *util::read_file(audio));
        // Only the last part of the path is sent as the file name, not the local directory.
        EXPECT_EQ(rq[0].filenames.at("audio"), "v1.16k.mp3");
    }
}

TEST_F(CloudIngestTest, WithoutATokenOrAFileNothingIsSent) {
    testing::LogCapture logs;
    // The token is still set here, so the missing file alone stops the call. It is noticed before
    // the presign request, as the empty request list at the end shows.
    EXPECT_FALSE(cloud::upload_audio(roots.dir() / "missing.mp3", "douyin", "v", "u").has_value());
    EXPECT_TRUE(logs.contains("audio file missing: "));
    shell::settings::update_partial({{"cloud_token", ""}});
    EXPECT_FALSE(cloud::upload_audio(audio, "douyin", "v", "u").has_value());
    EXPECT_TRUE(logs.contains("cloud_endpoint / cloud_token not configured; skipping upload"));
    EXPECT_FALSE(cloud::check_transcript("douyin", "u", "v").has_value());
    EXPECT_FALSE(cloud::poll_result("douyin", "u", "v").has_value());
    // Covers every call in this test and every route, not just the uploads.
    EXPECT_TRUE(cloud.requests().empty());
}

TEST_F(CloudIngestTest, PollAndPoolCheckReadTheirAnswers) {
    answer(route::RESULT, 200, {{"status", "done"}, {"transcript_text", "好了"}, {"transcript_segments", json::array()}});
    auto r = cloud::poll_result("douyin", "uid-1", "v9");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ((*r)["status"], "done");
    auto rq = cloud.requests_to(route::RESULT);
    ASSERT_EQ(rq.size(), 1u);
    EXPECT_EQ(rq[0].param("platform"), "douyin");
    EXPECT_EQ(rq[0].param("external_id"), "v9");
    // The poll takes the account id as an argument but leaves it out of the query; platform and
    // item id are what it sends.
    EXPECT_EQ(rq[0].param("account_id"), "");
    // The fault wins over the answer installed above, which is still in place. A 503 gives an
    // empty result, not a status.
    cloud.fail(route::RESULT, CloudFault::http(503));
    EXPECT_FALSE(cloud::poll_result("douyin", "uid-1", "v9").has_value());

    // An empty list is a valid reply that means the pool has nothing; it gives the same empty
    // result as a failure.
    answer(route::TRANSCRIPT_CHECK, 200, json::array());
    EXPECT_FALSE(cloud::check_transcript("douyin", "uid-1", "v9").has_value());
    answer(route::TRANSCRIPT_CHECK, 200,
           json::array({{{"has_transcript", true}, {"has_subtitle", false}, {"transcript_text", "池里的"}}}));
    auto hit = cloud::check_transcript("douyin", "uid-1", "v9");
    ASSERT_TRUE(hit.has_value());
    EXPECT_EQ((*hit)["transcript_text"], "池里的");
    // The check for one item is sent as a list of one. The last request is read because the empty
    // reply above had already used one.
    EXPECT_EQ(cloud.requests_to(route::TRANSCRIPT_CHECK).back().json(),
              json({{"items", {{{"platform", "douyin"}, {"account_id", "uid-1"}, {"external_id", "v9"}}}}}));
}

TEST_F(CloudIngestTest, AVerificationSendsTheSampleWithItsTranscriptAndABlankOneNothing) {
    // A transcript of nothing but spaces and line breaks counts as blank, and is refused although
    // the audio file exists.
    EXPECT_FALSE(cloud::contribute_verify("douyin", "v1", audio, "  \n ").has_value());
    EXPECT_FALSE(cloud::contribute_verify("douyin", "v1", roots.dir() / "none.mp3", "text").has_value());
    EXPECT_EQ(cloud.count(route::CONTRIBUTE), 0u);
    auto a = cloud::contribute_verify("douyin", "v1", audio, "全文");
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ((*a)["status"], "accepted");
    auto rq = cloud.requests_to(route::CONTRIBUTE);
    ASSERT_EQ(rq.size(), 1u);
    // The sample goes out under a fixed name, not the local one, v1.16k.mp3.
    EXPECT_EQ(rq[0].filenames.at("sample"), "sample.mp3");
    EXPECT_EQ(rq[0].form.at("transcript_text"), "全文");
    EXPECT_EQ(rq[0].form.at("platform_item_id"), "v1");
}

}  // namespace
}  // namespace tarnwicket

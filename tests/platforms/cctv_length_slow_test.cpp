// The CCTV length query with the real media extractor (yt-dlp) against a loopback video page: the page
// describes its video as a schema.org VideoObject, which the extractor's generic handling reads, so
// the duration it prints ("1520.0", a decimal) and its "NA" for a page without one are the real
// program's answers.
#include <gtest/gtest.h>

#include "platforms/cctv/source.h"
#include "support/page_server.h"
#include "util/process.h"

namespace tarnwicket::platforms::cctv {
namespace {

std::string video_page(const std::string& origin, const std::string& duration_field) {
    return "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>第一条</title>"
           "<script type=\"application/ld+json\">{\"@context\":\"https://schema.org\",\"@type\":\"VideoObject\","
           "\"name\":\"第一条\",\"contentUrl\":\"" + origin + "/media/v.mp4\"," + duration_field +
           "\"uploadDate\":\"2024-01-15\"}</script></head><body>视频</body></html>";
}

TEST(CctvLengthWithTheRealExtractor, ItsPrintedDurationBecomesWholeSecondsAndNAGivesNone) {
    if (util::which("yt-dlp").empty()) GTEST_SKIP() << "yt-dlp is not installed";
    testing::PageServer site;
    const std::string origin = "http://127.0.0.1:" + std::to_string(site.port());
    site.page("/2024/01/15/VIDEwithlen1.shtml", video_page(origin, "\"duration\":\"PT25M20S\","));
    site.page("/2024/01/15/VIDEnolength.shtml", video_page(origin, ""));
    site.handle("/media/v.mp4", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(std::string(4096, '\0'), "video/mp4");
    });
    EXPECT_EQ(query_video_length(origin + "/2024/01/15/VIDEwithlen1.shtml"), 1520);
    EXPECT_EQ(query_video_length(origin + "/2024/01/15/VIDEnolength.shtml"), std::nullopt);
    EXPECT_EQ(query_video_length(origin + "/2024/01/15/VIDEmissing1.shtml"), std::nullopt);  // 404: a failure
}

}  // namespace
}  // namespace tarnwicket::platforms::cctv

// The media floor's decisions about a platform (subtitles, audio, cookies, the extractor's formats)
// come from the platforms' descriptors, through the table the core builds and binds: a descriptor the
// media code has never heard of changes them, and each of the ten platforms keeps its own.
#include <gtest/gtest.h>

#include <algorithm>

#include "app/core.h"
#include "media/audio.h"
#include "media/platform_rules.h"
#include "platforms/registry.h"
#include "shell/config.h"
#include "support/log_capture.h"
#include "support/media_fakes.h"
#include "support/test_env.h"

namespace tarnwicket {
namespace {

// The format the media extractor was asked for in its one run.
std::string requested_format(const testing::FakeExtractorOnPath& fake) {
    auto runs = fake.runs();
    if (runs.size() != 1) return "runs: " + std::to_string(runs.size());
    auto at = std::find(runs[0].begin(), runs[0].end(), "--format");
    return at != runs[0].end() && at + 1 != runs[0].end() ? *(at + 1) : "no --format";
}

TEST(MediaRulesFromDescriptors, AThrowawayPlatformsDescriptorDecidesItsMedia) {
    testing::ScratchRoots roots;
    platforms::PlatformDescriptor demo;
    demo.id = "demo";
    demo.media.audio = true;
    demo.media.wide_audio_formats = true;

    {
        const media::MediaRulesRegistry rules = app::media_rules_of({&demo});
        util::BindToThread<const media::MediaRulesRegistry> bound(&rules);
        EXPECT_TRUE(media::audio_supported("demo"));
        EXPECT_FALSE(media::subtitle_supported("demo"));
        // A table without the platform knows nothing of it, whatever the platform is.
        EXPECT_FALSE(media::audio_supported("bilibili"));
        EXPECT_FALSE(media::subtitle_supported("bilibili"));

        testing::FakeExtractorOnPath fake("nothing");
        testing::LogCapture logs;
        EXPECT_FALSE(media::extract_audio_with_extractor("https://demo.invalid/v/1", "demo1", "demo").has_value());
        EXPECT_EQ(requested_format(fake), "bestaudio*[ext=m4a]/bestaudio*[ext=webm]/bestaudio*/bestvideo*+bestaudio/best");
        EXPECT_TRUE(logs.contains("platform demo cookie injection not yet implemented"));
    }

    demo.media.wide_audio_formats = false;
    demo.media.no_login = true;
    {
        const media::MediaRulesRegistry rules = app::media_rules_of({&demo});
        util::BindToThread<const media::MediaRulesRegistry> bound(&rules);
        testing::FakeExtractorOnPath fake("nothing");
        testing::LogCapture logs;
        EXPECT_FALSE(media::extract_audio_with_extractor("https://demo.invalid/v/2", "demo2", "demo").has_value());
        EXPECT_EQ(requested_format(fake), "bestaudio/best");
        EXPECT_FALSE(logs.contains("cookie injection not yet implemented"));
    }
}

struct PlatformMedia {
    const char* platform;
    bool subtitles;
    bool audio;
    bool login_cookies;
    bool wide_audio_formats;
};

// What the transcript pipeline does with each platform's items; an id that is no platform gets none of it.
const PlatformMedia EXPECTED[] = {
    {"bilibili", true, true, true, false},     {"xiaohongshu", false, true, true, false},
    {"douyin", false, true, true, false},      {"kuaishou", false, true, true, false},
    {"weibo", false, true, true, false},       {"zhihu", false, false, true, false},
    {"xiaoyuzhou", false, true, false, false}, {"youtube", true, false, true, true},
    {"tiktok", true, false, true, true},       {"cctv", false, false, false, false},
    {"nosuchplatform", false, false, false, false},
};

TEST(MediaRulesFromDescriptors, ACoreBindsTheRegistrysTableAndTheProcessCoreIsTheFallback) {
    testing::ScratchRoots roots;
    app::Core core(shell::config(), roots.dir() / "config");
    EXPECT_EQ(&media::current_media_rules(), &app::Core::process().media_rules());
    {
        app::Core::Bind bind(core);
        EXPECT_EQ(&media::current_media_rules(), &core.media_rules());
        for (const auto& e : EXPECTED) {
            SCOPED_TRACE(e.platform);
            const media::MediaRules& r = media::media_rules(e.platform);
            EXPECT_EQ(r.subtitles, e.subtitles);
            EXPECT_EQ(r.audio, e.audio);
            EXPECT_EQ(r.login_cookies, e.login_cookies);
            EXPECT_EQ(r.wide_audio_formats, e.wide_audio_formats);
        }
    }
    EXPECT_EQ(&media::current_media_rules(), &app::Core::process().media_rules());
}

}  // namespace
}  // namespace tarnwicket

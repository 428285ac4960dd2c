// The author of a Douyin page: the most frequent sec_uid and the nickname nearest to its occurrences.
#include <gtest/gtest.h>

#include "platforms/douyin/page_reading.h"

namespace tarnwicket::platforms::douyin {
namespace {

const std::string A = "MS4wLjABAAAAauthorAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
const std::string B = "MS4wLjABAAAAcommenterBBBBBBBBBBBBBBBBBBBBBBB";

std::string filler(size_t n) { return std::string(n, ' '); }

TEST(DouyinPageReadingTest, MostFrequentIdNamedAfterTheNearestNickname) {
    // The commenter's record sits between two author mentions; the author's own nickname is nearer to
    // most of them.
    std::string html = "<script>{\"author\":{\"nickname\":\"作者本人\",\"sec_uid\":\"" + A + "\"}" + filler(100) +
                       "\"" + A + "\"" + filler(900) + "{\"nickname\":\"路人评论\",\"sec_uid\":\"" + B + "\"}" +
                       filler(100) + A + filler(1500) + "{\"sec_uid\":\"" + A + "\",\"nickname\":\"作者本人\"}" +
                       filler(50) + A + "</script>";
    EXPECT_EQ(find_sec_uids(html).size(), 6u);
    auto id = most_frequent_sec_uid(html);
    ASSERT_TRUE(id);
    EXPECT_EQ(*id, A);
    EXPECT_EQ(find_nickname_near(html, A), "作者本人");
    EXPECT_EQ(find_nickname_near(html, B), "路人评论");
}

TEST(DouyinPageReadingTest, IdsNeedTwentyCharactersAndTiesGoToTheFirst) {
    EXPECT_TRUE(find_sec_uids("MS4wLjABAAAAshort_id").empty());
    EXPECT_FALSE(most_frequent_sec_uid("<html>no ids</html>"));
    const std::string html = B + " " + A + " " + A + " " + B;
    EXPECT_EQ(*most_frequent_sec_uid(html), B);
    // An id runs as long as its characters do.
    auto ids = find_sec_uids("x" + A + "\"/" + A + "-more_chars");
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_EQ(ids[0], A);
    EXPECT_EQ(ids[1], A + "-more_chars");
}

TEST(DouyinPageReadingTest, NicknameFallbacks) {
    // No nickname within 600 characters of the id: the page's first nickname.
    std::string far = "{\"nickname\":\"远处的名字\"}" + filler(2000) + A;
    EXPECT_EQ(find_nickname_near(far, A), "远处的名字");
    EXPECT_EQ(find_nickname_near("<p>" + A + "</p>", A), "");
    // Nicknames longer than 50 characters are not taken from the window, but still as the fallback.
    std::string longname(60, 'n');
    EXPECT_EQ(find_nickname_near("{\"nickname\":\"" + longname + "\"}" + A, A), longname);
    // Equal distance: the earlier one.
    std::string tie = "\"nickname\":\"left\"" + filler(10) + A + filler(10) + "\"nickname\":\"right\"";
    EXPECT_EQ(find_nickname_near(tie, A), "left");
}

}  // namespace
}  // namespace tarnwicket::platforms::douyin

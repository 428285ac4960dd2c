// Netscape cookie files for the media extractor: defaults, ordering, replacement and skipped records.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "browser/cookie_export.h"
#include "shell/config.h"
#include "support/test_env.h"
#include "util/files.h"
#include "util/text.h"

namespace tarnwicket::browser {
namespace {

// Builds a cookie in the form the browser reports it. Only an expiry of exactly -1 marks it as a
// session cookie; 0 and other negative values leave session false.
cdp::Cookie cookie(std::string name, std::string value, std::string domain, std::string path, double expires,
                   bool secure = false) {
    cdp::Cookie c;
    c.name = std::move(name);
    c.value = std::move(value);
    c.domain = std::move(domain);
    c.path = std::move(path);
    c.expires = expires;
    c.session = expires < 0 && expires == -1;
    c.secure = secure;
    return c;
}

// Keeps the records only: blank lines and those starting with '#' are dropped, so the header needs
// a check of its own.
std::vector<std::string> body_lines(const std::string& text) {
    std::vector<std::string> out;
    for (auto& l : util::split(text, '\n'))
        if (!l.empty() && l[0] != '#') out.push_back(l);
    return out;
}

TEST(CookieExportTest, DefaultsOrderingAndReplacement) {
    // A fixed clock makes the 90-day default predictable: 90 * 86400 = 7776000 seconds, which
    // gives 1707776000 for the session cookie and for the one with expiry 0.
    const long long now = 1'700'000'000;
    std::vector<cdp::Cookie> in = {
        cookie("b", "1", ".z.example", "/", 1'800'000'000.75, true),
        cookie("a", "session", ".bilibili.com", "/", -1),     // session cookie: 90 days ahead
        cookie("nodomain", "x", "", "", 1'750'000'000),        // default domain and path
        cookie("a", "old", ".a.example", "/p", 1'750'000'000),
        cookie("a", "new", ".a.example", "/p", 1'760'000'000),  // same (domain, path, name): the later one stays
        cookie("host", "h", "www.a.example", "/", 0),           // 0 counts as no lasting expiry
        cookie("tab", "x\ty", ".a.example", "/", 1'750'000'000),  // would break the line: skipped
    };
    cdp::Cookie past = cookie("gone", "g", ".a.example", "/", -5);
    past.session = false;  // a real negative expiry is written as it comes
    in.push_back(past);

    auto lines = body_lines(netscape_cookie_text(in, ".bilibili.com", now));
    // Eight cookies go in and six lines come out, as one is replaced and one skipped. They are
    // sorted by domain, path and name, so "/" precedes "/p" and the leading dots precede "www".
    // The second column is TRUE only for domains with a leading dot, and the expiry 1800000000.75
    // loses its fraction.
    EXPECT_THAT(lines, ::testing::ElementsAre(".a.example\tTRUE\t/\tFALSE\t-5\tgone\tg",
                                              ".a.example\tTRUE\t/p\tFALSE\t1760000000\ta\tnew",
                                              ".bilibili.com\tTRUE\t/\tFALSE\t1707776000\ta\tsession",
                                              ".bilibili.com\tTRUE\t/\tFALSE\t1750000000\tnodomain\tx",
                                              ".z.example\tTRUE\t/\tTRUE\t1800000000\tb\t1",
                                              "www.a.example\tFALSE\t/\tFALSE\t1707776000\thost\th"));
    // rfind with position 0 can match only at the start, so this tests that the text begins with
    // the header line.
    EXPECT_EQ(netscape_cookie_text(in, ".bilibili.com", now).rfind("# Netscape HTTP Cookie File\n", 0), 0u);
}

TEST(CookieExportTest, FileLandsInTheTempRootWithItsPrefix) {
    testing::ScratchRoots roots;
    // No cookies means no file: the result is empty rather than the path of a file with just a
    // header.
    EXPECT_FALSE(write_netscape_cookie_file({}, ".x"));
    // The empty domain lets the default ".bilibili.com" show up in the written text.
    auto file = write_netscape_cookie_file({cookie("SESSDATA", "v", "", "/", -1)}, ".bilibili.com", BILIBILI_COOKIE_PREFIX);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->parent_path(), shell::temp_root());
    EXPECT_EQ(file->filename().string().rfind("tarnwicket_bilibili_", 0), 0u);
    EXPECT_EQ(file->extension(), ".txt");
    auto text = util::read_file(*file);
    ASSERT_TRUE(text);
    // The match stops before the expiry column, because no clock is passed here and the session
    // default therefore cannot be written into the test.
    EXPECT_THAT(*text, ::testing::HasSubstr(".bilibili.com\tTRUE\t/\tFALSE\t"));
    auto other = write_netscape_cookie_file({cookie("x", "v", ".d", "/", -1)}, ".d");
    ASSERT_TRUE(other);
    EXPECT_NE(*other, *file);
    // Without a prefix argument the file gets the general name.
    EXPECT_EQ(other->filename().string().rfind("tarnwicket_cookies_", 0), 0u);
    // A default-made handle holds no browser, and the export answers with an empty result instead
    // of throwing.
    EXPECT_FALSE(browser_cookies_to_netscape_file(browser::BrowserHandle(), ".d"));
}

}  // namespace
}  // namespace tarnwicket::browser

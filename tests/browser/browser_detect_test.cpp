// The candidate tables of the three systems, checked as data, and the real probe on this machine.
#include <filesystem>
#include <gtest/gtest.h>
#include <map>

#include "browser/browser_detect.h"

namespace tarnwicket::browser {
namespace {

using B = DetectedBrowser;

// Builds a fake environment. The lambda holds its own copy of the map, so it stays valid after the
// argument is gone. A name that is not in the map gives nullopt, which is distinct from a variable
// set to an empty string.
EnvLookup env_of(std::map<std::string, std::string> vars) {
    return [vars](const std::string& name) -> std::optional<std::string> {
        auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
}

// With every path reported as present, a candidate can only be dropped for being a duplicate.
bool all_exist(const std::string&) { return true; }

TEST(BrowserCandidates, WindowsTableWithItsBaseFolders) {
    // The three folders differ from each other and from the usual C: locations, so a path built
    // from the wrong variable or from a default shows up in the comparison.
    auto env = env_of({{"ProgramFiles", "D:\\PF"}, {"ProgramFiles(x86)", "D:\\PF86"}, {"LOCALAPPDATA", "E:\\Local"}});
    const std::vector<B> expected = {
        {"Chrome", "D:\\PF\\Google\\Chrome\\Application\\chrome.exe"},
        {"Chrome", "D:\\PF86\\Google\\Chrome\\Application\\chrome.exe"},
        {"Chrome", "E:\\Local\\Google\\Chrome\\Application\\chrome.exe"},
        {"Edge", "D:\\PF86\\Microsoft\\Edge\\Application\\msedge.exe"},
        {"Edge", "D:\\PF\\Microsoft\\Edge\\Application\\msedge.exe"},
        {"Brave", "D:\\PF\\BraveSoftware\\Brave-Browser\\Application\\brave.exe"},
        {"Brave", "E:\\Local\\BraveSoftware\\Brave-Browser\\Application\\brave.exe"},
    };
    // Vector equality checks order as well as content: Chrome tries ProgramFiles before the x86
    // folder, Edge the other way round, and Brave has no x86 entry.
    EXPECT_EQ(chromium_candidates(HostSystem::windows, env, "C:\\Users\\u"), expected);
}

// With no variables set, the program folders fall back to fixed C: paths and the local one is
// derived from the home argument: "C:\Users\lin" plus "\AppData\Local".
TEST(BrowserCandidates, WindowsDefaultsWhenTheVariablesAreMissing) {
    auto got = chromium_candidates(HostSystem::windows, env_of({}), "C:\\Users\\lin");
    // Fatal because the lines below index up to got[6], which would be out of bounds in a shorter
    // list.
    ASSERT_EQ(got.size(), 7u);
    EXPECT_EQ(got[0].path, "C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe");
    EXPECT_EQ(got[1].path, "C:\\Program Files (x86)\\Google\\Chrome\\Application\\chrome.exe");
    EXPECT_EQ(got[2].path, "C:\\Users\\lin\\AppData\\Local\\Google\\Chrome\\Application\\chrome.exe");
    EXPECT_EQ(got[6].path, "C:\\Users\\lin\\AppData\\Local\\BraveSoftware\\Brave-Browser\\Application\\brave.exe");
}

// Both program variables name one folder, so Chrome and Edge each produce the same path twice and
// the 7 candidates shrink to 5. LOCALAPPDATA is left out, so its entries come from the home
// folder.
TEST(BrowserCandidates, ThirtyTwoBitWindowsReportsTheSharedFolderOnce) {
    auto env = env_of({{"ProgramFiles", "C:\\Program Files"}, {"ProgramFiles(x86)", "C:\\Program Files"}});
    auto found = filter_existing(chromium_candidates(HostSystem::windows, env, "C:\\Users\\u"), all_exist);
    const std::vector<B> expected = {
        {"Chrome", "C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe"},
        {"Chrome", "C:\\Users\\u\\AppData\\Local\\Google\\Chrome\\Application\\chrome.exe"},
        {"Edge", "C:\\Program Files\\Microsoft\\Edge\\Application\\msedge.exe"},
        {"Brave", "C:\\Program Files\\BraveSoftware\\Brave-Browser\\Application\\brave.exe"},
        {"Brave", "C:\\Users\\u\\AppData\\Local\\BraveSoftware\\Brave-Browser\\Application\\brave.exe"},
    };
    EXPECT_EQ(found, expected);
}

// The home folder enters only the second Chrome path; the other entries are system-wide.
TEST(BrowserCandidates, MacTable) {
    const std::vector<B> expected = {
        {"Chrome", "/Applications/Google Chrome.app/Contents/MacOS/Google Chrome"},
        {"Chrome", "/Users/ann/Applications/Google Chrome.app/Contents/MacOS/Google Chrome"},
        {"Edge", "/Applications/Microsoft Edge.app/Contents/MacOS/Microsoft Edge"},
        {"Brave", "/Applications/Brave Browser.app/Contents/MacOS/Brave Browser"},
        {"Chromium", "/Applications/Chromium.app/Contents/MacOS/Chromium"},
    };
    EXPECT_EQ(chromium_candidates(HostSystem::macos, env_of({}), "/Users/ann"), expected);
}

// Neither the environment nor the home folder shows up in this table: "/home/x" appears in no
// expected path.
TEST(BrowserCandidates, OtherSystemsTable) {
    const std::vector<B> expected = {
        {"Chrome", "/usr/bin/google-chrome"}, {"Chrome", "/usr/bin/google-chrome-stable"},
        {"Chromium", "/usr/bin/chromium"},    {"Chromium", "/usr/bin/chromium-browser"},
        {"Edge", "/usr/bin/microsoft-edge"},  {"Brave", "/usr/bin/brave-browser"},
    };
    EXPECT_EQ(chromium_candidates(HostSystem::other, env_of({}), "/home/x"), expected);
}

// "/b" fails the predicate, and the second "/a" goes although it is labelled Brave: duplicates are
// judged by path alone, and the first label stays.
TEST(BrowserCandidates, OnlyExistingFilesInCandidateOrder) {
    const std::vector<B> cands = {{"Chrome", "/a"}, {"Edge", "/b"}, {"Chromium", "/c"}, {"Brave", "/a"}};
    auto found = filter_existing(cands, [](const std::string& p) { return p != "/b"; });
    EXPECT_EQ(found, (std::vector<B>{{"Chrome", "/a"}, {"Chromium", "/c"}}));
}

TEST(DetectChromiumBrowsers, ProbesThisMachine) {
    // Fatal, since the paths checked below belong to the table for other systems.
    ASSERT_EQ(current_host_system(), HostSystem::other);
    auto found = detect_chromium_browsers();
    // The development and CI machines have Debian's Chromium installed.
    ASSERT_TRUE(std::filesystem::exists("/usr/bin/chromium"));
    EXPECT_NE(std::find(found.begin(), found.end(), B{"Chromium", "/usr/bin/chromium"}), found.end());
    for (const auto& b : found) EXPECT_TRUE(std::filesystem::exists(b.path)) << b.path;
    // Repeats the detection by hand and compares the counts, so a browser that is installed but
    // not reported fails too. An empty environment and "/" as home are good enough because this
    // table uses neither.
    EXPECT_EQ(found.size(), filter_existing(chromium_candidates(HostSystem::other, env_of({}), "/"),
                                            [](const std::string& p) { return std::filesystem::exists(p); })
                                .size());
    // Eight characters are exactly {"name": and so pin name as the first key of the serialized
    // object.
    EXPECT_EQ(to_json(found)[0].dump().substr(0, 8), R"({"name":)");
}

}  // namespace
}  // namespace tarnwicket::browser

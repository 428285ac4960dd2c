// The user settings document: defaults, validation, atomic private writes, serialised partial updates,
// the effective cloud endpoint, working hours and the redacted view.
#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "shell/settings.h"
#include "support/log_capture.h"
#include "support/test_env.h"
#include "util/errors.h"
#include "util/files.h"

namespace tarnwicket {
namespace {

namespace fs = std::filesystem;
namespace settings = shell::settings;
using Json = nlohmann::ordered_json;
using testing::LogCapture;

// The captured messages written at one level ("ERROR", "WARNING"), without the level name.
std::vector<std::string> at_level(const LogCapture& log, const std::string& level) {
    std::vector<std::string> out;
    // rfind with start 0 matches at the beginning of the line only, so a level name inside a
    // message does not count. For "ERROR" the message starts at index 6.
    for (const auto& line : log.lines())
        if (line.rfind(level + " ", 0) == 0) out.push_back(line.substr(level.size() + 1));
    return out;
}

// The defaults exactly as the file holds them: this order, two blanks of indentation.
const char* const kDefaultsText = R"({
  "asr": {
    "mode": "off",
    "provider": "dashscope",
    "api_key": "",
    "language": "zh",
    "auto_run": false
  },
  "cloud_endpoint": "",
  "cloud_token": "",
  "keepalive": {
    "auto_start": true
  },
  "schedule": {
    "enabled": false,
    "start_hour": 0,
    "end_hour": 24
  },
  "browser_path": ""
})";

// Gives each test its own scratch directories and reads the settings file directly from disk, so
// that what the functions return can be compared with what was really stored.
class Settings : public ::testing::Test {
protected:
    void SetUp() override {
        // Both variables change the answer of resolve_cloud_endpoint(), so a value from the
        // developer's shell would spoil its tests.
        roots_.guard().unset("TARNWICKET_CLOUD_ENDPOINT");
        roots_.guard().unset("TARNWICKET_HOST_MAP");
    }

    fs::path file() const { return roots_.dir() / "config" / "settings.json"; }
    // Writes around the settings functions, so a test can store text that save() would reject. The
    // directory may not exist yet, and the stream closes within the statement.
    void write_raw(const std::string& text) {
        fs::create_directories(file().parent_path());
        std::ofstream(file(), std::ios::binary) << text;
    }
    // The marker keeps a missing file apart from an empty one.
    std::string read_raw() const { return util::read_file(file()).value_or("<missing>"); }
    unsigned mode_bits() const {
        struct stat st {};
        if (::stat(file().c_str(), &st) != 0) return 0;
        // The mask drops the file type and keeps the permission bits with setuid, setgid and
        // sticky. A result of 0 can also mean that stat failed.
        return st.st_mode & 07777;
    }
    std::vector<std::string> leftovers() const {
        std::vector<std::string> out;
        // Iterating throws if the directory does not exist, so a test has to write the file before
        // calling this.
        for (const auto& e : fs::directory_iterator(file().parent_path()))
            if (e.path().filename() != "settings.json") out.push_back(e.path().filename().string());
        return out;
    }

    testing::ScratchRoots roots_;
};

TEST_F(Settings, WithoutAFileLoadGivesExactlyTheDefaultsAndWritesNothing) {
    EXPECT_EQ(settings::settings_path(), file());
    // The comparison is on text, so the order of the keys counts as well as their values.
    EXPECT_EQ(settings::load().dump(2), kDefaultsText);
    EXPECT_FALSE(fs::exists(file()));

    Json view = settings::redacted_view();
    EXPECT_EQ(view["asr"]["has_key"], false);
    EXPECT_EQ(view["has_cloud_token"], false);
    EXPECT_EQ(settings::cloud_token(), "");
    EXPECT_FALSE(settings::cloud_configured());
}

TEST_F(Settings, AFileWithOnlyTheModeGetsEveryOtherDefault) {
    write_raw(R"({"asr": {"mode": "user_key"}})");
    Json d = settings::load();
    // Defaults are filled in key by key inside nested objects: the stored mode stays, and its four
    // missing neighbours are added around it.
    EXPECT_EQ(d.dump(), R"({"asr":{"mode":"user_key","provider":"dashscope","api_key":"","language":"zh","auto_run":false},)"
                        R"("cloud_endpoint":"","cloud_token":"","keepalive":{"auto_start":true},)"
                        R"("schedule":{"enabled":false,"start_hour":0,"end_hour":24},"browser_path":""})");
}

TEST_F(Settings, LoadFillsDefaultsButDoesNotCorrectWrongTypes) {
    write_raw(R"({"schedule": "nightly", "keepalive": {"auto_start": "yes", "extra": 1}})");
    Json d = settings::load();
    EXPECT_EQ(d["schedule"], "nightly");
    // The wrong type and the unknown key both come through load() unchanged; checking is left to
    // saving.
    EXPECT_EQ(d["keepalive"].dump(), R"({"auto_start":"yes","extra":1})");
    // A schedule that is not an object means no working hours at all.
    EXPECT_TRUE(settings::is_within_active_hours());
}

TEST_F(Settings, ACorruptFileIsLoggedAndDefaultsAreUsedWithoutRewritingIt) {
    struct Case {
        const char* content;
        const char* why;
    };
    // Three kinds of bad input are covered: text that does not parse, valid JSON that is not an
    // object, and nothing at all.
    const Case cases[] = {
        {"{\"asr\": {\"mode\": ", "truncated JSON"},
        {"[1, 2, 3]", "top level is an array"},
        {"\"just text\"", "top level is a text"},
        {"", "empty file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        write_raw(c.content);
        // A new capture for each case keeps the count below at one error per load.
        LogCapture log;
        EXPECT_EQ(settings::load().dump(2), kDefaultsText);
        auto errors = at_level(log, "ERROR");
        // The next lines index the first error, so an empty list has to end the test here.
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].rfind("settings load failed (", 0), 0u) << errors[0];
        EXPECT_NE(errors[0].find("); using defaults"), std::string::npos) << errors[0];
        // The broken text stays on disk, so the user can still repair it by hand.
        EXPECT_EQ(read_raw(), c.content);
    }
}

TEST_F(Settings, SaveRejectsEachRuleWithItsMessageAndLeavesTheFileUnchanged) {
    // A first valid save gives every rejected one a file to leave untouched.
    settings::save(Json{{"cloud_token", "keep-me"}});
    const std::string before = read_raw();

    struct Case {
        const char* doc;
        const char* message;
    };
    // The documents are partial and are judged with the defaults filled in. With only mode
    // user_key given, the provider is already dashscope, so the complaint is about the empty key.
    // Text values appear in quotes in the messages and numbers do not.
    const Case cases[] = {
        {R"({"asr": {"mode": "fast"}})", "asr.mode must be one of ('off', 'user_key', 'cloud_pack'), got 'fast'"},
        {R"({"asr": {"mode": 3}})", "asr.mode must be one of ('off', 'user_key', 'cloud_pack'), got 3"},
        {R"({"asr": {"mode": "user_key", "provider": "whisper", "api_key": "k"}})",
         "asr.provider must be one of ('dashscope',) when mode=user_key"},
        {R"({"asr": {"mode": "user_key"}})", "asr.api_key required when mode=user_key and provider=dashscope"},
        {R"({"asr": {"mode": "cloud_pack"}})", "cloud_endpoint required when mode=cloud_pack"},
        {R"({"schedule": {"start_hour": 25}})", "schedule.start_hour must be int in [0,24], got 25"},
        {R"({"schedule": {"start_hour": -1}})", "schedule.start_hour must be int in [0,24], got -1"},
        {R"({"schedule": {"end_hour": "7"}})", "schedule.end_hour must be int in [0,24], got '7'"},
        {R"({"schedule": {"end_hour": 7.5}})", "schedule.end_hour must be int in [0,24], got 7.5"},
        {R"({"browser_path": 5})", "browser_path must be a string"},
        {R"({"browser_path": ["/usr/bin/chromium"]})", "browser_path must be a string"},
        // Rules are checked in order: the mode comes before the schedule.
        {R"({"asr": {"mode": "loud"}, "schedule": {"start_hour": 99}})",
         "asr.mode must be one of ('off', 'user_key', 'cloud_pack'), got 'loud'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.doc);
        try {
            settings::save(Json::parse(c.doc));
            ADD_FAILURE() << "saved without complaint";
        } catch (const InvalidValue& e) {
            // The whole message is compared, so any change of wording in the validator has to be
            // made here too.
            EXPECT_STREQ(e.what(), c.message);
        }
        EXPECT_EQ(read_raw(), before);
        // A rejected save must not leave a half-finished temporary file beside the settings.
        EXPECT_TRUE(leftovers().empty());
    }
}

TEST_F(Settings, SaveAcceptsTheBoundariesAndTheValidCombinations) {
    // Both hours may be 0 or 24, and the start may lie after the end. The type of "enabled" is not
    // checked, and browser_path may be null as well as text.
    const char* docs[] = {
        R"({"schedule": {"start_hour": 0, "end_hour": 24}})",
        R"({"schedule": {"start_hour": 24, "end_hour": 0, "enabled": "not checked"}})",
        R"({"asr": {"mode": "user_key", "api_key": "sk-1"}})",
        R"({"asr": {"mode": "cloud_pack"}, "cloud_endpoint": "https://cloud.example.org"})",
        R"({"browser_path": ""})",
        R"({"browser_path": null})",
        R"({"browser_path": "/usr/bin/chromium"})",
    };
    for (const char* doc : docs) {
        SCOPED_TRACE(doc);
        EXPECT_NO_THROW(settings::save(Json::parse(doc)));
        // save() replaces the document and does not merge with the previous one: the expected
        // result holds defaults plus this document, with nothing left from the case before.
        Json expect = settings::deep_merge(settings::defaults(), Json::parse(doc));
        EXPECT_EQ(settings::load(), expect);
    }
}

TEST_F(Settings, EverySaveLeavesAnOwnerOnlyFileAndNoTemporaryFile) {
    write_raw(kDefaultsText);
    ::chmod(file().c_str(), 0666);
    mode_t old_mask = ::umask(0);  // a permissive umask must not widen the file
    settings::save(settings::load());
    // The file was readable and writable by everyone before the save, so its old mode must not be
    // carried over either.
    EXPECT_EQ(mode_bits(), 0600u);
    ::umask(old_mask);
    settings::update_partial(Json{{"cloud_token", "t"}});
    EXPECT_EQ(mode_bits(), 0600u);
    settings::update_partial(Json{{"asr", {{"language", "en"}}}});
    EXPECT_EQ(mode_bits(), 0600u);
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(Settings, AFailedWriteRaisesAndKeepsThePreviousFile) {
    settings::save(Json{{"cloud_token", "old"}});
    const std::string before = read_raw();
    // Something in the way of this thread's temporary name makes the write fail.
    std::ostringstream tid;
    // A thread id can be streamed but has no to_string, so its text is taken this way.
    tid << std::this_thread::get_id();
    // This has to match the name the writer builds from process id and thread id; if that scheme
    // changes, the save below succeeds and the test fails.
    fs::path blocker = file().parent_path() / ("settings.tmp." + std::to_string(::getpid()) + "." + tid.str());
    // A directory cannot be opened as a file for writing, and the entry inside keeps a simple
    // remove from clearing it away.
    fs::create_directories(blocker / "inside");
    EXPECT_ANY_THROW(settings::save(Json{{"cloud_token", "new"}}));
    EXPECT_EQ(read_raw(), before);
    // The token is read back through the settings functions, so the failed value must not live on
    // in memory either.
    EXPECT_EQ(settings::cloud_token(), "old");
    EXPECT_TRUE(fs::exists(blocker / "inside"));  // not ours: left alone
}

TEST_F(Settings, UnknownKeysAndNonAsciiTextSurviveASaveByteForByte) {
    // Exactly the form the writer produces, with keys it does not know after the known ones.
    const std::string original = R"({
  "asr": {
    "mode": "off",
    "provider": "dashscope",
    "api_key": "",
    "language": "zh",
    "auto_run": false,
    "hotwords": [
      "播客",
      "字幕"
    ]
  },
  "cloud_endpoint": "",
  "cloud_token": "",
  "keepalive": {
    "auto_start": true
  },
  "schedule": {
    "enabled": false,
    "start_hour": 0,
    "end_hour": 24
  },
  "browser_path": "/opt/浏览器/chrome",
  "sync": {
    "last_read_pull_at": 1700000000
  },
  "zeta": {
    "b": 1,
    "a": "ü"
  },
  "alpha": null
})";
    write_raw(original);
    settings::save(settings::load());
    EXPECT_EQ(read_raw(), original);

    // A partial update changes its key in place and appends a new key last.
    settings::update_partial(Json{{"keepalive", {{"auto_start", false}}}, {"added_later", "新"}});
    std::string expected = original;
    // 18 is the length of the replaced text "auto_start": true with its quotes.
    expected.replace(expected.find("\"auto_start\": true"), 18, "\"auto_start\": false");
    // Only the outermost closing brace stands directly after a line break, as inner ones are
    // indented. The new key goes in front of it, after a comma.
    expected.replace(expected.rfind("\n}"), 2, ",\n  \"added_later\": \"新\"\n}");
    EXPECT_EQ(read_raw(), expected);
}

TEST_F(Settings, UpdatePartialMergesNestedObjectsAndReturnsWhatItSaved) {
    settings::save(Json{{"asr", {{"language", "en"}}}, {"sync", {{"last_read_pull_at", 5}, {"cursor", "c"}}}});
    // The patch touches two nested objects and names only some of their keys; language and cursor
    // have to survive from the first save.
    Json merged = settings::update_partial(
        Json{{"asr", {{"mode", "user_key"}, {"api_key", "sk-9"}}}, {"sync", {{"last_read_pull_at", 9}}}});
    EXPECT_EQ(merged["asr"]["language"], "en");
    EXPECT_EQ(merged["asr"]["mode"], "user_key");
    // The updated value keeps its place ahead of cursor, since the merge overwrites it and does
    // not remove and append it.
    EXPECT_EQ(merged["sync"].dump(), R"({"last_read_pull_at":9,"cursor":"c"})");
    EXPECT_EQ(settings::load(), merged);

    // A non-object value replaces an object wholesale.
    merged = settings::update_partial(Json{{"sync", 7}});
    // The earlier keys of "sync" are gone: merging inside applies only where both sides are
    // objects.
    EXPECT_EQ(settings::load()["sync"], 7);
}

TEST_F(Settings, UpdatePartialRejectsWhatSaveRejectsAndWritesNothing) {
    settings::save(Json{{"cloud_token", "t"}});
    const std::string before = read_raw();
    // The patch alone holds just one hour; the rule is applied to the merged document before
    // anything is written.
    EXPECT_THROW(settings::update_partial(Json{{"schedule", {{"end_hour", 30}}}}), InvalidValue);
    // A patch that is not an object has no keys to merge and is refused with the same error type.
    EXPECT_THROW(settings::update_partial(Json::array({1, 2})), InvalidValue);
    EXPECT_EQ(read_raw(), before);
}

// Each update reads the file, merges and writes it back. Without one lock around all three steps,
// a thread could write back a document read before another thread's change, and that key would be
// lost or old.
TEST_F(Settings, ConcurrentPartialUpdatesOfDifferentKeysAllSurvive) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 25;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value because the loop goes on changing it while the
        // threads run.
        threads.emplace_back([t] {
            // Each thread writes its own key, so its last value has to be the last round's, 24,
            // whatever the order between threads.
            for (int r = 0; r < kRounds; ++r) settings::update_partial(Json{{"k" + std::to_string(t), r}});
        });
    }
    // A token written meanwhile from the main thread must not be lost either.
    settings::update_partial(Json{{"cloud_token", "fresh-token"}});
    // All writers must be done before the file is judged.
    for (auto& th : threads) th.join();
    Json d = settings::load();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(d["k" + std::to_string(t)], kRounds - 1) << "k" << t;
    EXPECT_EQ(settings::cloud_token(), "fresh-token");
    EXPECT_TRUE(leftovers().empty());
    EXPECT_EQ(mode_bits(), 0600u);
}

TEST_F(Settings, CloudEndpointResolution) {
    struct Case {
        const char* stored;
        const char* env;  // null: unset
        const char* expected;
        bool warns;
    };
    // The override is used first, even when it is a local address. Without it a stored local
    // address gives way to production, and blanks and trailing slashes are removed from both. An
    // override of "/" has nothing left after that and counts as not set.
    const Case cases[] = {
        {"", nullptr, "https://api.tarnwicket.com", false},
        {"   ", nullptr, "https://api.tarnwicket.com", false},
        {"https://cloud.example.org///", nullptr, "https://cloud.example.org", false},
        {"  https://cloud.example.org/ ", nullptr, "https://cloud.example.org", false},
        {"http://192.168.1.20:8000", nullptr, "https://api.tarnwicket.com", true},
        {"http://localhost:9000/", nullptr, "https://api.tarnwicket.com", true},
        {"http://10.1.2.3", nullptr, "https://api.tarnwicket.com", true},
        {"https://172.16.0.9", nullptr, "https://api.tarnwicket.com", true},
        {"http://0.0.0.0:80", nullptr, "https://api.tarnwicket.com", true},
        {"http://192.168.1.20:8000", "http://192.168.1.20:8000", "http://192.168.1.20:8000", false},
        {"https://cloud.example.org", " http://127.0.0.1:7000// ", "http://127.0.0.1:7000", false},
        {"https://cloud.example.org", "  ", "https://cloud.example.org", false},
        {"", "/", "https://api.tarnwicket.com", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("stored=") + c.stored + " env=" + (c.env ? c.env : "<unset>"));
        // The guard lasts for one case, so an override does not carry over to the next; a null
        // entry leaves the variable unset, as the fixture made it.
        testing::EnvGuard env;
        if (c.env) env.set("TARNWICKET_CLOUD_ENDPOINT", c.env);
        // Stored before the capture begins, so the warnings counted below come from resolving and
        // not from the update.
        settings::update_partial(Json{{"cloud_endpoint", c.stored}});
        LogCapture log;
        EXPECT_EQ(settings::resolve_cloud_endpoint(), c.expected);
        auto warnings = at_level(log, "WARNING");
        if (c.warns) {
            // The text of the first warning is read below, so the list must not be empty.
            ASSERT_EQ(warnings.size(), 1u);
            std::string stored = c.stored;
            while (!stored.empty() && stored.back() == '/') stored.pop_back();
            EXPECT_EQ(warnings[0], "cloud_endpoint 为本地地址 " + stored +
                                       " 且无 TARNWICKET_CLOUD_ENDPOINT 覆盖 → 回落生产 https://api.tarnwicket.com"
                                       "（要连本地请设该 env）");
        } else {
            // The streamed text is evaluated only when the check fails, so front() is not called
            // on an empty list.
            EXPECT_TRUE(warnings.empty()) << warnings.front();
        }
    }
    EXPECT_STREQ(settings::PRODUCTION_CLOUD_ENDPOINT, "https://api.tarnwicket.com");
}

TEST_F(Settings, ProductionFallbackFollowsTheHostMapSoTestsNeverReachTheRealCloud) {
    roots_.guard().set("TARNWICKET_HOST_MAP", R"({"cloud.production": "http://127.0.0.1:5999"})");
    // Production is reached in two ways, through an empty endpoint here and through a refused
    // local address below; both have to use the mapped origin.
    EXPECT_EQ(settings::resolve_cloud_endpoint(), "http://127.0.0.1:5999");
    settings::update_partial(Json{{"cloud_endpoint", "http://192.168.0.7"}});
    EXPECT_EQ(settings::resolve_cloud_endpoint(), "http://127.0.0.1:5999");
}

// Local hours, judged under a fixed time zone that is put back afterwards.
class ActiveHours : public Settings {
protected:
    // The time zone belongs to the whole process, so a test that changed it and did not put it
    // back would shift local times in later tests.
    struct ZoneGuard {
        // Empty means that TZ was not set, which is different from set to an empty text; the
        // destructor removes the variable in that case.
        std::optional<std::string> old;
        bool changed = false;
        void set(const char* tz) {
            // Only the first call saves the old value, so a second set() does not overwrite it
            // with the test's own zone.
            if (!changed) {
                const char* o = std::getenv("TZ");
                if (o) old = o;
                changed = true;
            }
            ::setenv("TZ", tz, 1);
            ::tzset();
        }
        ~ZoneGuard() {
            // A guard that was not used leaves the environment alone.
            if (!changed) return;
            if (old) ::setenv("TZ", old->c_str(), 1);
            else ::unsetenv("TZ");
            ::tzset();
        }
    };
    void use_zone(const char* tz) { zone_.set(tz); }
    // Gives a moment on 15 March 2024. tm counts years from 1900 and months from 0, so 2 is March,
    // and timegm() reads the fields as UTC whatever TZ says.
    static std::chrono::system_clock::time_point utc(int h, int m) {
        std::tm tm{};
        tm.tm_year = 2024 - 1900;
        tm.tm_mon = 2;
        tm.tm_mday = 15;
        tm.tm_hour = h;
        tm.tm_min = m;
        return std::chrono::system_clock::from_time_t(::timegm(&tm));
    }
    ZoneGuard zone_;
};

TEST_F(ActiveHours, WorkingPeriodsIncludingOnesAcrossMidnight) {
    use_zone("UTC");
    struct Case {
        bool enabled;
        int start, end, h, m;
        bool inside;
    };
    // The start hour belongs to the period and the end hour does not: 9-17 holds at 16:59 but not
    // at 17:00. When the start is later than the end, the period runs over midnight, so 22-7 holds
    // from 22 on or before 7. With 24-5 no hour reaches 24, which leaves the hours before 5. A
    // disabled schedule allows every hour.
    const Case cases[] = {
        {true, 22, 7, 23, 30, true},  {true, 22, 7, 6, 59, true},   {true, 22, 7, 7, 0, false},
        {true, 22, 7, 21, 59, false}, {true, 22, 7, 22, 0, true},   {true, 22, 7, 0, 0, true},
        {true, 9, 17, 8, 59, false},  {true, 9, 17, 9, 0, true},    {true, 9, 17, 16, 59, true},
        {true, 9, 17, 17, 0, false},  {true, 0, 24, 0, 0, true},    {true, 0, 24, 23, 59, true},
        {true, 24, 5, 3, 0, true},    {true, 24, 5, 5, 0, false},   {false, 9, 17, 3, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.start << "-" << c.end << " at " << c.h << ":" << c.m
                                          << (c.enabled ? "" : " (disabled)"));
        // The hours go through the settings file, because the function under test takes the time
        // as an argument but not the schedule.
        settings::update_partial(
            Json{{"schedule", {{"enabled", c.enabled}, {"start_hour", c.start}, {"end_hour", c.end}}}});
        EXPECT_EQ(settings::is_within_active_hours(utc(c.h, c.m)), c.inside);
    }
    // Equal start and end: every hour.
    settings::update_partial(Json{{"schedule", {{"enabled", true}, {"start_hour", 9}, {"end_hour", 9}}}});
    // A period of zero length would be the other reading of 9-9; all 24 hours are tried to rule it
    // out.
    for (int h = 0; h < 24; ++h) EXPECT_TRUE(settings::is_within_active_hours(utc(h, 30))) << h;
}

TEST_F(ActiveHours, TheHourIsTheLocalOne) {
    use_zone("Asia/Shanghai");  // UTC+8, no summer time
    // Both checks would come out the other way if the UTC hour were used: 15 lies outside 22-7 and
    // 23 lies inside.
    settings::update_partial(Json{{"schedule", {{"enabled", true}, {"start_hour", 22}, {"end_hour", 7}}}});
    EXPECT_TRUE(settings::is_within_active_hours(utc(15, 30)));   // 23:30 local
    EXPECT_FALSE(settings::is_within_active_hours(utc(23, 30)));  // 07:30 local
}

TEST_F(Settings, RedactedViewHidesTheSecretsAndSaysWhetherTheyAreSet) {
    settings::update_partial(Json{{"asr", {{"mode", "user_key"}, {"api_key", "sk-secret-123"}}},
                                  {"cloud_endpoint", "https://cloud.example.org"},
                                  {"cloud_token", "tok-secret-456"}});
    Json view = settings::redacted_view();
    // The whole view is searched as text, so a secret copied under some other key would be found
    // too.
    const std::string text = view.dump();
    EXPECT_EQ(text.find("sk-secret-123"), std::string::npos);
    EXPECT_EQ(text.find("tok-secret-456"), std::string::npos);
    // The key field stays in place but is empty, so the shape of the object is the same as in the
    // stored document, and has_key is added after the known keys.
    EXPECT_EQ(view["asr"].dump(),
              R"({"mode":"user_key","provider":"dashscope","api_key":"","language":"zh","auto_run":false,"has_key":true})");
    EXPECT_EQ(view["cloud_token"], "");
    EXPECT_EQ(view["cloud_endpoint"], "https://cloud.example.org");
    EXPECT_EQ(view.back(), true);  // has_cloud_token comes last
    EXPECT_EQ(view["has_cloud_token"], true);
    // The stored document keeps its secrets.
    EXPECT_EQ(settings::cloud_token(), "tok-secret-456");
    EXPECT_TRUE(settings::cloud_configured());
    // The view is built without touching the stored document; had it been blanked in place and
    // saved, the key would be lost here.
    EXPECT_EQ(settings::load()["asr"]["api_key"], "sk-secret-123");
}

}  // namespace
}  // namespace tarnwicket

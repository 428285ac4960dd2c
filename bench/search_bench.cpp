// Search over 100,000 items with Chinese titles and transcripts: the store's search in process, and
// GET /api/search end to end against a running server on the same file, asked as the UI asks (a
// browser's headers, one kept-alive connection per client), and once more without the browser's
// compression offer.
//
// Queries: a word in most items, a word planted in 1 % of them, one planted in 20 items only, a longer
// phrase planted in 20 items, two characters that occur in many items but never side by side (no hit),
// and two words together.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <httplib.h>
#include <memory>
#include <mutex>
#include <random>

#include "store/db.h"
#include "store/search.h"
#include "store/subscriptions.h"
#include "support/test_env.h"

namespace tw = tarnwicket;

namespace {

constexpr int kAccounts = 500;
constexpr int kItems = 100000;
constexpr int kTranscriptWords = 100;  // two characters each

// Encodes a code point from U+0080 to U+FFFF as two or three UTF-8 bytes; both branches share the
// last continuation byte. fill() passes U+4E00 to U+57C3, which take three: U+4E00 becomes E4 B8
// 80.
std::string utf8(char32_t cp) {
    std::string s;
    if (cp < 0x800) {
        s += static_cast<char>(0xC0 | (cp >> 6));
    } else {
        s += static_cast<char>(0xE0 | (cp >> 12));
        s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    }
    s += static_cast<char>(0x80 | (cp & 0x3F));
    return s;
}

struct Query {
    const char* name;
    std::string q;
};

// The planted words use characters outside the generated range, so they stand only where planted.
const std::string kCommonWord = "的是";  // put into 90 % of transcripts
const std::string kOnePercentWord = "鲸鱼";
const std::string kRareWord = "鳕鱼";
const std::string kRarePhrase = "深海鳕鱼捕捞";
// These stand at the two ends of every fifth transcript, so both characters occur in 20,000 items,
// but side by side in none.
const std::string kApartA = "鲨", kApartB = "鳗";

// The benchmarks pick a query by its index, so the argument ranges 0 to 5 in their registrations
// must match the number of entries here.
const std::vector<Query>& queries() {
    static const std::vector<Query> q = {
        {"common_word", kCommonWord},       {"one_percent_word", kOnePercentWord}, {"rare_word", kRareWord},
        {"rare_phrase", kRarePhrase},       {"apart_no_hit", kApartA + kApartB},
        {"two_words", kCommonWord + " " + kOnePercentWord},
    };
    return q;
}

// Fills a database whose tables already exist. All rows go in as one transaction, so the 100,000
// inserts do not each pay for a commit of their own.
void fill(const std::filesystem::path& db) {
    tw::store::Connection c(db);
    c.begin(true);
    static const char* platforms[] = {"bilibili", "xiaohongshu", "douyin", "kuaishou", "weibo",
                                      "zhihu",    "xiaoyuzhou",  "youtube", "tiktok",  "cctv"};
    for (int a = 1; a <= kAccounts; ++a) {
        c.run("INSERT INTO creators (id, name, note) VALUES (?, ?, '')", a, "creator " + std::to_string(a));
        c.run("INSERT INTO accounts (id, creator_id, platform, platform_uid) VALUES (?, ?, ?, ?)", a, a, platforms[a % 10],
              "uid-" + std::to_string(a));
    }
    // The fixed seed makes runs of one build draw the same data, so their timings can be compared.
    // Days stop at 28 so that every month accepts them.
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> account(1, kAccounts), ch(0, 2499), pct(0, 99), year(2022, 2024), day(1, 28),
        month(1, 12), sec(0, 86399);
    std::vector<std::string> chars;
    for (int i = 0; i < 2500; ++i) chars.push_back(utf8(0x4E00 + i));
    std::uniform_int_distribution<int> rare_pick(0, kItems - 1);
    std::vector<bool> rare(kItems, false), phrase(kItems, false);
    // A repeated draw sets the same flag again, so this marks at most 20 items.
    for (int k = 0; k < 20; ++k) rare[rare_pick(rng)] = true;
    for (int k = 0; k < 20; ++k) phrase[rare_pick(rng)] = true;
    auto s = c.prepare(
        "INSERT INTO items (account_id, platform_item_id, title, url, published_at, is_read, transcript_text, "
        "transcript_status) VALUES (?, ?, ?, ?, ?, ?, ?, 'done')");
    for (int i = 0; i < kItems; ++i) {
        std::string title, transcript;
        for (int k = 0; k < 8; ++k) title += chars[ch(rng)];
        for (int w = 0; w < kTranscriptWords; ++w) {
            transcript += chars[ch(rng)];
            transcript += chars[ch(rng)];
            if (w % 10 == 9) transcript += "，";
        }
        if (pct(rng) < 90) transcript += kCommonWord;
        // Items 0, 100, 200 and so on make 1,000. About 900 of them also hold kCommonWord, and
        // those are the matches for the two_words query.
        if (i % 100 == 0) transcript += kOnePercentWord;
        if (rare[i]) title += kRareWord;
        if (phrase[i]) transcript += kRarePhrase;
        if (i % 5 == 0) transcript = kApartA + transcript + kApartB;
        char when[40];
        int sc = sec(rng);
        // sc is a second of the day: 3725 gives 01:02:05. The text takes 25 characters and its
        // terminator, well inside the buffer.
        std::snprintf(when, sizeof when, "%04d-%02d-%02dT%02d:%02d:%02d+08:00", year(rng), month(rng), day(rng), sc / 3600,
                      sc / 60 % 60, sc % 60);
        std::string id = std::to_string(i);
        s.bind_all(account(rng), id, title, "https://example.invalid/v/" + id, when, pct(rng) < 30 ? 1 : 0, transcript);
        s.step();
        // A stepped SQLite statement must be reset before new values can be bound for the next
        // item.
        s.reset();
    }
    c.commit();
}

struct Fixture {
    tw::testing::ScratchRoots roots;  // the in-process store and the server share this file
    std::unique_ptr<tw::testing::ServerProcess> server;

    // The order matters: init_db() readies the tables, fill() writes the rows, and the server
    // starts last, so it finds a complete file.
    Fixture() {
        auto t0 = std::chrono::steady_clock::now();
        tw::store::init_db();
        fill(roots.db_file());
        std::fprintf(stderr, "filled %d items in %.1f s (file %.0f MB)\n", kItems,
                     std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(),
                     static_cast<double>(std::filesystem::file_size(roots.db_file())) / 1e6);
        server = std::make_unique<tw::testing::ServerProcess>(roots.env());
    }
};

// Built once, on the first call. main() makes that call, so filling stays out of the measurements.
Fixture& fixture() {
    static Fixture f;
    return f;
}

// Takes the list by value because it sorts it. The index is p * (n - 1), rounded: 100 samples and
// p = 0.99 give 98.01, so index 98, the 99th smallest. An empty list gives 0.
double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t idx = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(idx, v.size() - 1)];
}

void report(benchmark::State& state, const std::vector<double>& ms, size_t hits) {
    state.counters["p50_ms"] = percentile(ms, 0.50);
    state.counters["p99_ms"] = percentile(ms, 0.99);
    state.counters["hits"] = static_cast<double>(hits);
}

// Keeps its own list of times because report() needs single values, not a mean. hits comes from
// the last iteration.
void BM_SearchInProcess(benchmark::State& state) {
    fixture();
    const Query& q = queries()[static_cast<size_t>(state.range(0))];
    state.SetLabel(q.name);
    std::vector<double> ms;
    size_t hits = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        auto found = tw::store::search_items(q.q, false, 100);
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        hits = found.size();
        benchmark::DoNotOptimize(found);
    }
    report(state, ms, hits);
}
BENCHMARK(BM_SearchInProcess)->DenseRange(0, 5)->Unit(benchmark::kMillisecond);

// Percent-encodes every byte, ASCII included: 的 becomes %E7%9A%84 and a space %20. The unsigned
// char keeps c >> 4 within 0 to 15 for bytes above 0x7F.
std::string encoded(const std::string& v) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : v) {
        out += '%';
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return out;
}

std::mutex g_mu;
std::vector<double> g_ms;

// Each benchmark thread is one browser tab with its own kept-alive connection.
void BM_HttpSearch(benchmark::State& state) {
    int port = fixture().server->port();
    const Query& q = queries()[static_cast<size_t>(state.range(0))];
    const bool compressed = state.range(1) != 0;
    state.SetLabel(std::string(q.name) + (compressed ? "" : " no_accept_encoding"));
    // Google Benchmark may call this function several times with growing iteration counts, so old
    // samples are dropped. The threads meet at the loop's start, so this happens before the first
    // new sample.
    if (state.thread_index() == 0) {
        std::lock_guard lk(g_mu);
        g_ms.clear();
    }
    httplib::Client client("127.0.0.1", port);
    client.set_keep_alive(true);
    client.set_read_timeout(30, 0);
    httplib::Headers headers = {
        {"User-Agent", "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36"},
        {"Accept", "application/json, text/plain, */*"},
        {"Accept-Language", "zh-CN,zh;q=0.9,en;q=0.8"},
        {"Accept-Encoding", "gzip, deflate, br"},
        {"Referer", "http://127.0.0.1:" + std::to_string(port) + "/"},
        {"Connection", "keep-alive"},
    };
    // The same request without the browser's compression offer shows what the answer costs to make.
    if (!compressed) headers.erase("Accept-Encoding");
    const std::string path = "/api/search?q=" + encoded(q.q) + "&limit=100";
    size_t bytes = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        auto r = client.Get(path, headers);
        double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        if (!r || r->status != 200) {
            state.SkipWithError("request failed");
            break;
        }
        bytes = r->body.size();
        // ms is already taken, so waiting for this lock does not enter the percentiles.
        std::lock_guard lk(g_mu);
        g_ms.push_back(ms);
    }
    state.SetItemsProcessed(state.iterations());
    // The threads meet again at the loop's end, so the list is complete. Counters set by several
    // threads would be added up, so one thread reports for all.
    if (state.thread_index() == 0) {
        std::lock_guard lk(g_mu);
        report(state, g_ms, 0);
        // report() has just stored a zero here, which would read as a search without results.
        state.counters.erase("hits");
        state.counters["answer_bytes"] = static_cast<double>(bytes);
    }
}
// Six queries, with and without the compression offer, on one and four threads: 24 runs. Real time
// is used because waiting for the server costs the client hardly any CPU time.
BENCHMARK(BM_HttpSearch)->ArgsProduct({{0, 1, 2, 3, 4, 5}, {1, 0}})->Unit(benchmark::kMillisecond)->UseRealTime()->Threads(1)->Threads(4);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // Comes after the argument check, so a mistyped flag ends the program before the slow fill.
    fixture();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

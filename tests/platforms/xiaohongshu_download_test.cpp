// Xiaohongshu's direct media download writes the body to disk as it arrives: a slow download's file
// grows on disk before the body has ended, and one cut off in the middle leaves no file behind.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>
#include <gtest/gtest.h>

#include "platforms/xiaohongshu/browser.h"
#include "support/page_server.h"
#include "support/test_env.h"
#include "util/files.h"

namespace tarnwicket {
namespace {

namespace fs = std::filesystem;

// Bytes of every file below `dir` (the download's own naming stays its own affair).
std::uintmax_t bytes_below(const fs::path& dir) {
    std::uintmax_t total = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec))
        if (e.is_regular_file(ec)) total += e.file_size(ec);
    return total;
}

// A body in two halves; the second is sent only once the test opens the gate (or the server gives
// up after a while); with `cut`, the connection ends after the first half instead.
class GatedBody {
public:
    GatedBody(testing::PageServer& server, const std::string& path, std::string first, std::string second, bool cut)
        : first_(std::move(first)), second_(std::move(second)) {
        server.handle(path, [this, cut](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("image/jpeg", [this, cut](size_t offset, httplib::DataSink& sink) {
                if (offset == 0) return sink.write(first_.data(), first_.size());
                if (cut) return false;
                std::unique_lock lk(mu_);
                cv_.wait_for(lk, std::chrono::seconds(20), [this] { return open_; });
                sink.write(second_.data(), second_.size());
                sink.done();
                return true;
            });
        });
    }
    void open() {
        {
            std::lock_guard lk(mu_);
            open_ = true;
        }
        cv_.notify_all();
    }

private:
    std::string first_, second_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool open_ = false;
};

TEST(XiaohongshuDownload, TheBodyReachesTheDiskPieceByPieceBeforeItEnds) {
    testing::ScratchRoots roots;
    testing::PageServer server;
    const std::string first(300 * 1024, 'a');  // many times the write piece
    const std::string second(200 * 1024, 'b');
    GatedBody body(server, "/slow.jpg", first, second, false);
    const fs::path out = roots.dir() / "media";

    auto done = std::async(std::launch::async, [&] {
        return platforms::xiaohongshu::download_media(server.url("/slow.jpg"), "slow", "image", out);
    });
    // While the server holds back the second half, the first is already on disk (all but the piece
    // the client may still be filling).
    bool grew = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline) {
        if (fs::exists(out) && bytes_below(out) >= first.size() / 2) {
            grew = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const bool finished_early = done.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    body.open();
    const auto file = done.get();
    EXPECT_TRUE(grew) << "nothing reached the disk before the body ended";
    EXPECT_FALSE(finished_early);
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ(*file, out / "slow.jpg");
    EXPECT_EQ(util::read_file(*file).value_or(""), first + second);
    // Only the finished file is left.
    EXPECT_EQ(bytes_below(out), first.size() + second.size());
}

TEST(XiaohongshuDownload, ACutOffDownloadLeavesNoFileThatWouldPassForFinished) {
    testing::ScratchRoots roots;
    testing::PageServer server;
    GatedBody body(server, "/cut.jpg", std::string(100 * 1024, 'a'), std::string(100 * 1024, 'b'), true);
    const fs::path out = roots.dir() / "media";
    EXPECT_FALSE(platforms::xiaohongshu::download_media(server.url("/cut.jpg"), "cut", "image", out).has_value());
    EXPECT_TRUE(fs::is_empty(out));
    // So the next run downloads it again instead of finding it "already there".
    body.open();
    server.handle("/cut.jpg", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(std::string(5000, 'c'), "image/jpeg");
    });
    auto again = platforms::xiaohongshu::download_media(server.url("/cut.jpg"), "cut", "image", out);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(fs::file_size(*again), 5000u);
    EXPECT_EQ(server.requests_to("/cut.jpg").size(), 2u);
}

}  // namespace
}  // namespace tarnwicket

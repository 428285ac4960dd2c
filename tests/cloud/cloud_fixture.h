#pragma once
// A private client (roots, database, settings, cloud link state) linked to a fake cloud of its own,
// with the cloud link's clock under the test's control.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "cloud/health.h"
#include "cloud/hooks.h"
#include "cloud/link_state.h"
#include "cloud/push.h"
#include "cloud/status.h"
#include "shell/settings.h"
#include "store/db.h"
#include "store/subscriptions.h"
#include "support/fake_cloud.h"
#include "support/test_env.h"

namespace tarnwicket::testing {

struct LinkedClient : ::testing::Test {
    ScratchRoots roots;
    FakeCloud cloud;
    std::atomic<double> now{1'750'000'000.0};
    // The link's own state, as a fresh server has it; last, so the threads it waits for still find
    // the roots, the fake cloud and the clock.
    FreshState<cloud::LinkState> link;

    void SetUp() override {
        store::init_db();
        roots.guard().set("TARNWICKET_CLOUD_ENDPOINT", cloud.endpoint());
        shell::settings::update_partial({{"cloud_token", cloud.token()}});
        use_test_clock();
    }
    void TearDown() override { cloud::set_cloud_hooks({}); }
    void advance(double s) { now = now + s; }
    void use_test_clock() {
        link.get().set_clock([this] { return now.load(); }, [this](double s) { now = now + s; });
    }
    // The link state started over (health, caches, back-off), on the test's clock.
    void renew_link() {
        link.renew();
        use_test_clock();
    }

    int64_t account(const std::string& platform, const std::string& uid, const std::string& creator = "Creator") {
        return store::add_account(store::create_creator(creator), platform, uid, creator);
    }

    struct ItemSpec {
        std::string platform_item_id;
        std::string published_at = "2024-06-03T05:25:46Z";
        std::string title = "a title";
        std::optional<int64_t> duration_sec = 60;
        std::string transcript_text;
        std::string transcript_source;
        std::optional<std::string> cover_url = std::string("https://img.example/c.jpg");
    };
    int64_t item(int64_t account_id, const ItemSpec& s) {
        return store::transact([&](store::Connection& c) {
            c.run("INSERT INTO items (account_id, platform_item_id, title, url, cover_url, duration_sec, published_at, "
                  "transcript_text, transcript_source) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                  account_id, s.platform_item_id, s.title, "https://example.invalid/" + s.platform_item_id, s.cover_url,
                  s.duration_sec, s.published_at, s.transcript_text, s.transcript_source);
            return c.last_insert_rowid();
        });
    }
    int64_t item(int64_t account_id, const std::string& platform_item_id,
                 const std::string& published_at = "2024-06-03T05:25:46Z", const std::string& transcript_text = "",
                 const std::string& transcript_source = "") {
        ItemSpec s;
        s.platform_item_id = platform_item_id;
        s.published_at = published_at;
        s.transcript_text = transcript_text;
        s.transcript_source = transcript_source;
        return item(account_id, s);
    }
    int64_t queued() {
        return store::read([](store::Connection& c) {
            auto s = c.prepare("SELECT COUNT(*) FROM items WHERE cloud_pushed_at IS NULL");
            s.step();
            return s.int_at(0);
        });
    }
    bool pushed(int64_t item_id) {
        return store::read([&](store::Connection& c) {
            auto s = c.prepare("SELECT cloud_pushed_at IS NOT NULL FROM items WHERE id = ?");
            s.bind(1, item_id);
            return s.step() && s.int_at(0) == 1;
        });
    }
};

}  // namespace tarnwicket::testing

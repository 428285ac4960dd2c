#include "support/seed.h"

#include "platforms/registry.h"
#include "store/db.h"

namespace tarnwicket::testing {

std::string seeded_platform(int i) {
    const auto& ids = platforms::platform_ids();
    return ids[static_cast<size_t>(i) % ids.size()];
}

std::string seeded_uid(int i) { return "uid" + std::to_string(i); }

void seed_accounts(int count) {
    store::transact([count](store::Connection& c) {
        auto cr = c.prepare("INSERT INTO creators (name, note) VALUES (?, '')");
        auto ac = c.prepare("INSERT INTO accounts (creator_id, platform, platform_uid) VALUES (?, ?, ?)");
        for (int i = 0; i < count; ++i) {
            cr.bind(1, "creator " + std::to_string(i));
            cr.step();
            cr.reset();
            ac.bind_all(c.last_insert_rowid(), seeded_platform(i), seeded_uid(i));
            ac.step();
            ac.reset();
        }
    });
}

}  // namespace tarnwicket::testing

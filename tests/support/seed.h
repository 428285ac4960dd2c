#pragma once
// Many subscriptions at once for tests and benchmarks: one creator per account, the accounts spread
// over the ten platforms in order, with platform uids "uid0", "uid1", ...
#include <filesystem>
#include <string>

namespace tarnwicket::testing {

// Inserts `count` enabled accounts into the current database in one unit of work.
void seed_accounts(int count);
// The platform and uid of the i-th seeded account.
std::string seeded_platform(int i);
std::string seeded_uid(int i);

// A large timeline written straight into a database file in one transaction: `accounts` creators with
// one account each over the ten platforms, `items` items spread over them at random (fixed seed), about
// 30% read, 1% without a publication time, every seventh with a transcript.
void seed_timeline(const std::filesystem::path& db, int accounts, int items);

}  // namespace tarnwicket::testing

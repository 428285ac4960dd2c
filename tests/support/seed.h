#pragma once
// Many subscriptions at once for tests and benchmarks: one creator per account, the accounts spread
// over the ten platforms in order, with platform uids "uid0", "uid1", ...
#include <string>

namespace tarnwicket::testing {

// Inserts `count` enabled accounts into the current database in one unit of work.
void seed_accounts(int count);
// The platform and uid of the i-th seeded account.
std::string seeded_platform(int i);
std::string seeded_uid(int i);

}  // namespace tarnwicket::testing

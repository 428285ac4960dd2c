#pragma once
// Creators, their platform accounts and the timeline of fetched items. Every operation is one unit of
// work on its own connection; the module keeps no state.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "util/errors.h"

namespace tarnwicket::store {

class Connection;  // store/db.h
class Statement;

// Limits of the request records, in characters.
inline constexpr size_t CREATOR_NAME_MIN = 1;
inline constexpr size_t CREATOR_NAME_MAX = 200;
inline constexpr size_t PLATFORM_UID_MIN = 1;
inline constexpr size_t PLATFORM_UID_MAX = 100;

struct CreatorIn {
    std::string name;
    std::string note;
};

struct CreatorOut {
    int64_t id = 0;
    std::string name;
    std::string note;
    std::string created_at;
};

struct AccountIn {
    std::string platform;
    std::string platform_uid;
    std::string display_name;
};

struct AccountOut {
    int64_t id = 0;
    int64_t creator_id = 0;
    std::string platform;
    std::string platform_uid;
    std::string display_name;
    bool enabled = true;
    std::optional<std::string> last_fetched_at;
};

// A row of list_accounts: the answer record plus the creation time the cloud mirror's grace period needs.
struct AccountRow : AccountOut {
    std::string created_at;
};

struct ItemOut {
    int64_t id = 0;
    int64_t account_id = 0;
    int64_t creator_id = 0;
    std::string creator_name;
    std::string platform;
    std::string platform_uid;
    std::string title;
    std::string url;
    std::string cover_url;
    std::optional<int64_t> duration_sec;
    std::string published_at;
    bool is_read = false;
    std::string transcript_status;
    std::string transcript_source;
    std::string transcript_text;
    std::string summary;     // read for search and feeds; not part of the record
    std::string fetched_at;  // likewise: the feeds' time for an item without a publish time
};

// Exactly the record's fields, in the record's order.
nlohmann::ordered_json to_json(const CreatorOut& c);
nlohmann::ordered_json to_json(const AccountOut& a);
nlohmann::ordered_json to_json(const ItemOut& i);

// The same platform and account id are already subscribed.
class AccountAlreadyExists : public InvalidValue {
public:
    using InvalidValue::InvalidValue;
};

// The database file still carries an older platform check; a restart upgrades it.
class PlatformNotSupported : public InvalidValue {
public:
    using InvalidValue::InvalidValue;
};

int64_t create_creator(const std::string& name, const std::string& note = "");
std::vector<CreatorOut> list_creators();  // newest first
std::optional<CreatorOut> find_creator(int64_t creator_id);

// Throws InvalidValue "creator {id} not found", AccountAlreadyExists, PlatformNotSupported or
// InvalidValue "db integrity error: …"; nothing is inserted then.
int64_t add_account(int64_t creator_id, const std::string& platform, const std::string& platform_uid,
                    const std::string& display_name = "");
std::vector<AccountRow> list_accounts(std::optional<int64_t> creator_id = std::nullopt);  // newest first
std::optional<AccountRow> find_account(int64_t account_id);
std::optional<AccountRow> find_account(const std::string& platform, const std::string& platform_uid);

// True when a row matched (already enabled / already read still counts); false for an unknown id.
bool enable_account(int64_t account_id);
bool disable_account(int64_t account_id);
// Items first, then the account (then the creator): no item is ever left without its account.
bool delete_account(int64_t account_id);
bool delete_creator(int64_t creator_id);

// Newest `published_at` first (text order, so an empty one comes last); disabled accounts included.
std::vector<ItemOut> list_timeline(bool unread_only = true, int64_t limit = 100);
bool mark_read(int64_t item_id);

// Which part of the timeline a reader looks at: every filter is optional and they combine.
struct TimelineFilter {
    std::optional<std::string> platform;
    std::optional<int64_t> creator_id;
    std::optional<int64_t> account_id;
};

// One page of the timeline: the same order as list_timeline, narrowed by `filter`, going on after the
// item `before` (the last one the reader has) when given. Returns nullopt when `before` names no item.
std::optional<std::vector<ItemOut>> list_timeline_page(bool unread_only, int64_t limit, const TimelineFilter& filter,
                                                       std::optional<int64_t> before);

// For the store's other readers of the timeline (search): the same page on an open unit of work, the
// filter's conditions on items `i` and accounts `a` (each with one placeholder, after `AND`) with their
// binding from placeholder `idx` on (returns the next one), and one item's record by id.
std::optional<std::vector<ItemOut>> list_timeline_page(Connection& c, bool unread_only, int64_t limit,
                                                       const TimelineFilter& filter, std::optional<int64_t> before);
std::string filter_sql(const TimelineFilter& f);
int bind_filter(Statement& s, int idx, const TimelineFilter& f);
std::optional<ItemOut> find_item(Connection& c, int64_t item_id);

// Unread items under `filter`, in all and per platform, creator and account.
struct UnreadCounts {
    int64_t unread = 0;
    std::vector<std::pair<std::string, int64_t>> by_platform;  // platform order of the registry
    std::vector<std::pair<int64_t, int64_t>> by_creator;       // creator id ascending
    std::vector<std::pair<int64_t, int64_t>> by_account;       // account id ascending
};
UnreadCounts unread_counts(const TimelineFilter& filter);

// Marks read every unread item under `filter` that stands at or after `up_to` in timeline order (so
// items newer than what the reader saw stay unread) and returns their ids, in one unit of work.
// nullopt when `up_to` names no item.
std::optional<std::vector<int64_t>> mark_read_up_to(const TimelineFilter& filter, int64_t up_to);
// Marks the given items unread again (the undo of a bulk mark); returns how many rows matched.
int64_t mark_unread(const std::vector<int64_t>& item_ids);

// What the cloud needs to name an item: its account's platform and id, and the item's own id.
struct ItemIdentity {
    std::string platform;
    std::string platform_uid;
    std::string platform_item_id;
};
std::optional<ItemIdentity> item_identity(int64_t item_id);

// One item as the timeline shows it, with the time-stamped segments of its transcript as stored (a JSON
// array or empty text).
struct ItemDetail {
    ItemOut item;
    std::string transcript_segments;
};
std::optional<ItemDetail> find_item(int64_t item_id);
// The same for many items at once, in the order given; ids with no row are left out.
std::vector<ItemIdentity> item_identities(const std::vector<int64_t>& item_ids);

// The timeline's statement, exposed so its query plan can be checked.
std::string timeline_sql(bool unread_only);
std::string timeline_page_sql(bool unread_only, const TimelineFilter& filter, bool after_cursor);

}  // namespace tarnwicket::store

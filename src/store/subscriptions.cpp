/*
 * Turns calls about creators, accounts and items into SQL, run inside read() for queries and
 * transact() for changes, and copies the resulting rows into plain records that hold no database
 * handle. Timeline queries are assembled from text pieces: one shared column list, a forced index
 * and optional filter conditions, whose placeholders must then be bound in the order they were
 * appended. Paging and bulk marking both look up an item's publish instant and id first and
 * compare other rows against that pair. Functions taking a Connection work inside the caller's
 * open unit of work, while the others open their own.
 */
#include "store/subscriptions.h"

#include <algorithm>
#include <map>

#include "store/db.h"
#include "util/text.h"

namespace tarnwicket::store {

namespace {

// The values fill CreatorOut by position, so they must follow its field order. Name, note and
// creation time are all strings, and swapping two of them would still compile.
CreatorOut creator_from(const Statement& s) {
    return CreatorOut{s.get_int("id"), s.get_text("name"), s.get_text("note"), s.get_text("created_at")};
}

// Columns are fetched by name, so a statement passed here must select every one of them. A NULL
// last_fetched_at stays an absent optional instead of becoming empty text.
AccountRow account_from(const Statement& s) {
    AccountRow a;
    a.id = s.get_int("id");
    a.creator_id = s.get_int("creator_id");
    a.platform = s.get_text("platform");
    a.platform_uid = s.get_text("platform_uid");
    a.display_name = s.get_text("display_name");
    a.enabled = s.get_int("enabled") != 0;
    a.last_fetched_at = s.get_opt_text("last_fetched_at");
    a.created_at = s.get_text("created_at");
    return a;
}

// Both column lists stop after the table name, so callers append their WHERE or ORDER BY with a
// leading space. A column added here also needs a line in the matching row reader.
constexpr const char* CREATOR_COLUMNS = "SELECT id, name, note, created_at FROM creators";
constexpr const char* ACCOUNT_COLUMNS =
    "SELECT id, creator_id, platform, platform_uid, display_name, enabled, last_fetched_at, created_at FROM accounts";

}  // namespace

// ordered_json keeps keys in insertion order, so the sequence of assignments is the sequence in
// the output. Moving a line changes the record clients receive.
nlohmann::ordered_json to_json(const CreatorOut& c) {
    nlohmann::ordered_json j;
    j["id"] = c.id;
    j["name"] = c.name;
    j["note"] = c.note;
    j["created_at"] = c.created_at;
    return j;
}

// An AccountRow can be passed too, through its base class; its created_at is then left out of the
// record.
nlohmann::ordered_json to_json(const AccountOut& a) {
    nlohmann::ordered_json j;
    j["id"] = a.id;
    j["creator_id"] = a.creator_id;
    j["platform"] = a.platform;
    j["platform_uid"] = a.platform_uid;
    j["display_name"] = a.display_name;
    j["enabled"] = a.enabled;
    // A missing value is written as JSON null and the key stays present. The explicit ordered_json
    // on one branch gives the conditional a type that nullptr can convert to.
    j["last_fetched_at"] = a.last_fetched_at ? nlohmann::ordered_json(*a.last_fetched_at) : nullptr;
    return j;
}

nlohmann::ordered_json to_json(const ItemOut& i) {
    nlohmann::ordered_json j;
    j["id"] = i.id;
    j["account_id"] = i.account_id;
    j["creator_id"] = i.creator_id;
    j["creator_name"] = i.creator_name;
    j["platform"] = i.platform;
    j["platform_uid"] = i.platform_uid;
    j["title"] = i.title;
    j["url"] = i.url;
    j["cover_url"] = i.cover_url;
    j["duration_sec"] = i.duration_sec ? nlohmann::ordered_json(*i.duration_sec) : nullptr;
    j["published_at"] = i.published_at;
    j["is_read"] = i.is_read;
    j["transcript_status"] = i.transcript_status;
    j["transcript_source"] = i.transcript_source;
    j["transcript_text"] = i.transcript_text;
    return j;
}

int64_t create_creator(const std::string& name, const std::string& note) {
    return transact([&](Connection& c) {
        c.run("INSERT INTO creators (name, note) VALUES (?, ?)", name, note);
        // Read on the same connection and before the unit of work ends, so it is the id of the row
        // just inserted.
        return c.last_insert_rowid();
    });
}

std::vector<CreatorOut> list_creators() {
    return read([](Connection& c) {
        std::vector<CreatorOut> out;
        auto s = c.prepare(std::string(CREATOR_COLUMNS) + " ORDER BY id DESC");
        while (s.step()) out.push_back(creator_from(s));
        return out;
    });
}

std::optional<CreatorOut> find_creator(int64_t creator_id) {
    return read([&](Connection& c) -> std::optional<CreatorOut> {
        auto s = c.prepare(std::string(CREATOR_COLUMNS) + " WHERE id = ?");
        s.bind(1, creator_id);
        if (!s.step()) return std::nullopt;
        return creator_from(s);
    });
}

// The creator check and the insert share one transaction, so the creator cannot disappear between
// them. Every failure leaves as an exception from inside the lambda, and the id is returned only
// after the insert succeeded.
int64_t add_account(int64_t creator_id, const std::string& platform, const std::string& platform_uid,
                    const std::string& display_name) {
    return transact([&](Connection& c) {
        auto q = c.prepare("SELECT 1 FROM creators WHERE id = ?");
        q.bind(1, creator_id);
        if (!q.step()) throw InvalidValue("creator " + std::to_string(creator_id) + " not found");
        try {
            c.run("INSERT INTO accounts (creator_id, platform, platform_uid, display_name) VALUES (?, ?, ?, ?)",
                  creator_id, platform, platform_uid, display_name);
        } catch (const IntegrityError& e) {
            // SQLite names the violated constraint only in its message text, so the kind of
            // failure is found by searching that text, upper-cased to make the match independent
            // of letter case. A message with neither word falls through to the general
            // InvalidValue.
            std::string msg = util::to_upper(e.what());
            if (util::contains(msg, "UNIQUE"))
                throw AccountAlreadyExists("account already exists: " + platform + "/" + platform_uid);
            if (util::contains(msg, "CHECK"))
                throw PlatformNotSupported("platform '" + platform +
                                           "' not in allowed list (DB CHECK 约束过期，重启服务触发 migration)");
            throw InvalidValue(std::string("db integrity error: ") + e.what());
        }
        return c.last_insert_rowid();
    });
}

// Without a creator id the statement has no placeholder, so the append and the bind below depend
// on the same test. An unknown creator gives an empty list, not an error.
std::vector<AccountRow> list_accounts(std::optional<int64_t> creator_id) {
    return read([&](Connection& c) {
        std::vector<AccountRow> out;
        std::string sql = ACCOUNT_COLUMNS;
        if (creator_id) sql += " WHERE creator_id = ?";
        sql += " ORDER BY id DESC";
        auto s = c.prepare(sql);
        if (creator_id) s.bind(1, *creator_id);
        while (s.step()) out.push_back(account_from(s));
        return out;
    });
}

std::optional<AccountRow> find_account(int64_t account_id) {
    return read([&](Connection& c) -> std::optional<AccountRow> {
        auto s = c.prepare(std::string(ACCOUNT_COLUMNS) + " WHERE id = ?");
        s.bind(1, account_id);
        if (!s.step()) return std::nullopt;
        return account_from(s);
    });
}

std::optional<AccountRow> find_account(const std::string& platform, const std::string& platform_uid) {
    return read([&](Connection& c) -> std::optional<AccountRow> {
        auto s = c.prepare(std::string(ACCOUNT_COLUMNS) + " WHERE platform = ? AND platform_uid = ?");
        s.bind_all(platform, platform_uid);
        if (!s.step()) return std::nullopt;
        return account_from(s);
    });
}

// SQLite counts a row the UPDATE matched even if its value was already 1, so a repeated call still
// returns true.
bool enable_account(int64_t account_id) {
    return transact([&](Connection& c) { return c.run("UPDATE accounts SET enabled = 1 WHERE id = ?", account_id) > 0; });
}

bool disable_account(int64_t account_id) {
    return transact([&](Connection& c) { return c.run("UPDATE accounts SET enabled = 0 WHERE id = ?", account_id) > 0; });
}

// The result reflects only the second DELETE: an account without items still returns true, and the
// number of removed items is not reported.
bool delete_account(int64_t account_id) {
    return transact([&](Connection& c) {
        c.run("DELETE FROM items WHERE account_id = ?", account_id);
        return c.run("DELETE FROM accounts WHERE id = ?", account_id) > 0;
    });
}

bool delete_creator(int64_t creator_id) {
    return transact([&](Connection& c) {
        // This has to run before the accounts are deleted, because the subquery finds the
        // creator's items through those account rows. In the opposite order it would match nothing
        // and the items would remain.
        c.run("DELETE FROM items WHERE account_id IN (SELECT id FROM accounts WHERE creator_id = ?)", creator_id);
        c.run("DELETE FROM accounts WHERE creator_id = ?", creator_id);
        return c.run("DELETE FROM creators WHERE id = ?", creator_id) > 0;
    });
}

namespace {

// The item record's columns, from items `i` joined to accounts `a` and creators `c` by what follows.
constexpr const char* ITEM_COLUMNS_SQL =
    "SELECT i.id, i.account_id, a.creator_id, c.name AS creator_name, a.platform, a.platform_uid, i.title, i.url, "
    "i.cover_url, i.duration_sec, i.published_at, i.is_read, i.transcript_status, i.transcript_source, "
    "i.transcript_text, i.summary, i.fetched_at FROM items AS i ";

}  // namespace

// Takes one placeholder, the limit; SQLite reads a negative limit as no limit. The joins are inner
// joins, so an item whose account or creator row is missing does not appear.
std::string timeline_sql(bool unread_only) {
    // The items table drives the join through the index whose order is the timeline's order, so the
    // newest rows come straight off the index and the LIMIT stops the walk early: no sort of the table.
    std::string sql = ITEM_COLUMNS_SQL;
    // INDEXED BY makes SQLite refuse to prepare the statement if the named index is missing or
    // unusable, rather than quietly choosing another plan. Renaming or redefining either index
    // therefore breaks these queries at once.
    sql += unread_only ? "INDEXED BY idx_items_unread_timeline " : "INDEXED BY idx_items_timeline ";
    // In SQLite, CROSS JOIN also fixes the nesting order: items stay the outer loop, with the
    // account and creator looked up for each item. A plain JOIN would let the planner reorder the
    // tables.
    sql += "CROSS JOIN accounts AS a ON a.id = i.account_id CROSS JOIN creators AS c ON c.id = a.creator_id ";
    if (unread_only) sql += "WHERE i.is_read = 0 ";
    sql += "ORDER BY i.published_ts DESC, i.id DESC LIMIT ?";
    return sql;
}

namespace {

// Expects every column of ITEM_COLUMNS_SQL under the same names, including the creator_name alias.
// A statement may select further columns, as the item detail query does with transcript_segments.
ItemOut read_item_row(const Statement& s) {
    ItemOut i;
    i.id = s.get_int("id");
    i.account_id = s.get_int("account_id");
    i.creator_id = s.get_int("creator_id");
    i.creator_name = s.get_text("creator_name");
    i.platform = s.get_text("platform");
    i.platform_uid = s.get_text("platform_uid");
    i.title = s.get_text("title");
    i.url = s.get_text("url");
    i.cover_url = s.get_text("cover_url");
    i.duration_sec = s.get_opt_int("duration_sec");
    i.published_at = s.get_text("published_at");
    i.is_read = s.get_int("is_read") != 0;
    i.transcript_status = s.get_text("transcript_status");
    i.transcript_source = s.get_text("transcript_source");
    i.transcript_text = s.get_text("transcript_text");
    i.summary = s.get_text("summary");
    i.fetched_at = s.get_text("fetched_at");
    return i;
}

// Where an item stands in timeline order: its publish instant and id.
struct TimelinePlace {
    double published_ts = 0;
    int64_t id = 0;
};

// Returns nullopt for an unknown id, which callers pass on so that a missing item can be told
// apart from an empty result.
std::optional<TimelinePlace> place_of(Connection& c, int64_t item_id) {
    auto s = c.prepare("SELECT published_ts, id FROM items WHERE id = ?");
    s.bind(1, item_id);
    if (!s.step()) return std::nullopt;
    return TimelinePlace{s.get_double("published_ts"), s.get_int("id")};
}

}  // namespace

// The filter's conditions, each with one placeholder, in the order bind_filter binds them.
std::string filter_sql(const TimelineFilter& f) {
    std::string sql;
    if (f.platform) sql += "AND a.platform = ? ";
    if (f.creator_id) sql += "AND a.creator_id = ? ";
    if (f.account_id) sql += "AND i.account_id = ? ";
    return sql;
}

// The tests must stay in the same sequence as in filter_sql, or values land on the wrong
// placeholders. With platform and account_id set and idx 3, the platform goes to 3, the account to
// 4, and 5 is returned. An empty filter returns idx unchanged.
int bind_filter(Statement& s, int idx, const TimelineFilter& f) {
    if (f.platform) s.bind(idx++, *f.platform);
    if (f.creator_id) s.bind(idx++, *f.creator_id);
    if (f.account_id) s.bind(idx++, *f.account_id);
    return idx;
}

std::vector<ItemOut> list_timeline(bool unread_only, int64_t limit) {
    return read([&](Connection& c) {
        std::vector<ItemOut> out;
        auto s = c.prepare(timeline_sql(unread_only));
        s.bind(1, limit);
        while (s.step()) out.push_back(read_item_row(s));
        return out;
    });
}

// Placeholders come in this order: cursor instant and cursor id if after_cursor is set, then the
// filter's values, then the limit.
std::string timeline_page_sql(bool unread_only, const TimelineFilter& filter, bool after_cursor) {
    // Same walk down the timeline's index as timeline_sql; the cursor is a row-value bound on the
    // index's own columns, so a later page starts where the last one ended instead of skipping rows.
    std::string sql = ITEM_COLUMNS_SQL;
    sql += unread_only ? "INDEXED BY idx_items_unread_timeline " : "INDEXED BY idx_items_timeline ";
    // WHERE 1 is always true; it lets each optional condition below start with AND, whichever of
    // them are present.
    sql += "CROSS JOIN accounts AS a ON a.id = i.account_id CROSS JOIN creators AS c ON c.id = a.creator_id WHERE 1 ";
    if (unread_only) sql += "AND i.is_read = 0 ";
    // The pair is compared by instant first and by id on a tie, matching the ORDER BY. After a
    // cursor of (100, 7), rows (100, 5) and (99, 50) follow, while (100, 7) and (100, 9) are
    // excluded, so items sharing an instant are neither repeated nor lost between pages.
    if (after_cursor) sql += "AND (i.published_ts, i.id) < (?, ?) ";
    sql += filter_sql(filter);
    sql += "ORDER BY i.published_ts DESC, i.id DESC LIMIT ?";
    return sql;
}

std::optional<std::vector<ItemOut>> list_timeline_page(Connection& c, bool unread_only, int64_t limit,
                                                       const TimelineFilter& filter, std::optional<int64_t> before) {
    std::optional<TimelinePlace> cursor;
    if (before) {
        // Only the item's place is used, so it need not match the filter or still be unread. A
        // reader can mark the last item of a page as read and continue from it.
        cursor = place_of(c, *before);
        if (!cursor) return std::nullopt;
    }
    // The text depends on the same cursor and filter that decide the binds below. With a cursor
    // and only a creator filter, the placeholders are 1 and 2 for the cursor, 3 for the creator
    // and 4 for the limit.
    auto s = c.prepare(timeline_page_sql(unread_only, filter, cursor.has_value()));
    int idx = 1;
    if (cursor) {
        s.bind(idx++, cursor->published_ts);
        s.bind(idx++, cursor->id);
    }
    idx = bind_filter(s, idx, filter);
    s.bind(idx, limit);
    std::vector<ItemOut> out;
    while (s.step()) out.push_back(read_item_row(s));
    return out;
}

std::optional<std::vector<ItemOut>> list_timeline_page(bool unread_only, int64_t limit, const TimelineFilter& filter,
                                                       std::optional<int64_t> before) {
    return read([&](Connection& c) { return list_timeline_page(c, unread_only, limit, filter, before); });
}

// Runs on the caller's connection, so the item is read in the same unit of work as the query that
// produced its id.
std::optional<ItemOut> find_item(Connection& c, int64_t item_id) {
    // The page's own statement with no cursor, narrowed to one id.
    auto s = c.prepare(std::string(ITEM_COLUMNS_SQL) +
                       "CROSS JOIN accounts AS a ON a.id = i.account_id CROSS JOIN creators AS c ON c.id = a.creator_id "
                       "WHERE i.id = ?");
    s.bind(1, item_id);
    if (!s.step()) return std::nullopt;
    return read_item_row(s);
}

// One query counts unread items per account, and the totals per platform and creator are summed
// from those rows. If accounts 1 and 2 of creator 5 have 3 and 4 unread items, by_account holds
// (1, 3) and (2, 4), by_creator holds (5, 7) and unread is 7. Accounts without unread items have
// no entry.
UnreadCounts unread_counts(const TimelineFilter& filter) {
    return read([&](Connection& c) {
        UnreadCounts out;
        auto s = c.prepare(
            "SELECT a.platform, a.creator_id, i.account_id, COUNT(*) AS n FROM items AS i "
            "INDEXED BY idx_items_unread_timeline CROSS JOIN accounts AS a ON a.id = i.account_id "
            "WHERE i.is_read = 0 " +
            filter_sql(filter) + "GROUP BY i.account_id");
        bind_filter(s, 1, filter);
        std::map<std::string, int64_t> platforms;
        std::map<int64_t, int64_t> creators;
        while (s.step()) {
            int64_t n = s.get_int("n");
            out.unread += n;
            platforms[s.get_text("platform")] += n;
            creators[s.get_int("creator_id")] += n;
            out.by_account.emplace_back(s.get_int("account_id"), n);
        }
        out.by_platform.assign(platforms.begin(), platforms.end());
        out.by_creator.assign(creators.begin(), creators.end());
        // GROUP BY promises no output order. Pairs compare by their first member, so this sorts by
        // account id.
        std::sort(out.by_account.begin(), out.by_account.end());
        return out;
    });
}

// An empty list means the item exists but nothing unread matched, whereas nullopt means up_to is
// unknown.
std::optional<std::vector<int64_t>> mark_read_up_to(const TimelineFilter& filter, int64_t up_to) {
    return transact([&](Connection& c) -> std::optional<std::vector<int64_t>> {
        auto place = place_of(c, up_to);
        if (!place) return std::nullopt;
        // The bound includes up_to itself. Its two placeholders precede those of the filter, which
        // is why the filter is bound from 3 on.
        std::string where = "i.is_read = 0 AND (i.published_ts, i.id) <= (?, ?) " + filter_sql(filter);
        // The matching ids come from a subquery because the filter may test account columns, which
        // the UPDATE alone does not have. RETURNING yields just the rows changed from unread to
        // read, so passing them to mark_unread reverses this call without touching items that were
        // read earlier.
        auto s = c.prepare("UPDATE items SET is_read = 1 WHERE id IN (SELECT i.id FROM items AS i "
                           "CROSS JOIN accounts AS a ON a.id = i.account_id WHERE " +
                           where + ") RETURNING id");
        s.bind(1, place->published_ts);
        s.bind(2, place->id);
        bind_filter(s, 3, filter);
        std::vector<int64_t> ids;
        while (s.step()) ids.push_back(s.get_int("id"));
        // SQLite leaves the order of RETURNING rows unspecified, so the ids are sorted to give a
        // stable result.
        std::sort(ids.begin(), ids.end());
        return ids;
    });
}

// An empty list returns before a transaction is opened. Otherwise all ids share one transaction;
// unknown ids add 0, while an item already unread, or an id given twice, is counted each time.
int64_t mark_unread(const std::vector<int64_t>& item_ids) {
    if (item_ids.empty()) return 0;
    return transact([&](Connection& c) {
        auto s = c.prepare("UPDATE items SET is_read = 0 WHERE id = ?");
        int64_t n = 0;
        for (int64_t id : item_ids) {
            // SQLite rejects new bindings on a statement that has been stepped and not reset, so
            // the reset must come before the bind.
            s.reset();
            s.bind(1, id);
            s.step();
            // Read right after each step, because the count covers only the latest UPDATE.
            n += c.changes();
        }
        return n;
    });
}

bool mark_read(int64_t item_id) {
    return transact([&](Connection& c) { return c.run("UPDATE items SET is_read = 1 WHERE id = ?", item_id) > 0; });
}

// Unlike the overload taking a Connection, this opens its own read and also selects
// transcript_segments, which can be large and is therefore best kept out of the list queries.
std::optional<ItemDetail> find_item(int64_t item_id) {
    return read([&](Connection& c) -> std::optional<ItemDetail> {
        auto s = c.prepare(
            "SELECT i.id, i.account_id, a.creator_id, c.name AS creator_name, a.platform, a.platform_uid, i.title, "
            "i.url, i.cover_url, i.duration_sec, i.published_at, i.is_read, i.transcript_status, "
            "i.transcript_source, i.transcript_text, i.summary, i.fetched_at, i.transcript_segments FROM items AS i "
            "JOIN accounts AS a ON a.id = i.account_id JOIN creators AS c ON c.id = a.creator_id WHERE i.id = ?");
        s.bind(1, item_id);
        if (!s.step()) return std::nullopt;
        return ItemDetail{read_item_row(s), s.get_text("transcript_segments")};
    });
}

std::optional<ItemIdentity> item_identity(int64_t item_id) {
    return read([&](Connection& c) -> std::optional<ItemIdentity> {
        auto s = c.prepare(
            "SELECT a.platform, a.platform_uid, i.platform_item_id FROM items AS i JOIN accounts AS a ON a.id = "
            "i.account_id WHERE i.id = ?");
        s.bind(1, item_id);
        if (!s.step()) return std::nullopt;
        return ItemIdentity{s.get_text("platform"), s.get_text("platform_uid"), s.get_text("platform_item_id")};
    });
}

// One prepared statement serves all ids within a single read. Because missing ids are skipped,
// results cannot be matched to item_ids by position: for 4, 9, 6 with no item 9, the second entry
// belongs to 6. A repeated id yields a repeated entry.
std::vector<ItemIdentity> item_identities(const std::vector<int64_t>& item_ids) {
    return read([&](Connection& c) {
        std::vector<ItemIdentity> out;
        auto s = c.prepare(
            "SELECT a.platform, a.platform_uid, i.platform_item_id FROM items AS i JOIN accounts AS a ON a.id = "
            "i.account_id WHERE i.id = ?");
        for (int64_t id : item_ids) {
            s.reset();
            s.bind(1, id);
            if (s.step()) out.push_back({s.get_text("platform"), s.get_text("platform_uid"), s.get_text("platform_item_id")});
        }
        return out;
    });
}

}  // namespace tarnwicket::store

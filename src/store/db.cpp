/*
 * Wraps SQLite connections and statements, and brings the database file up to the current schema.
 * A Connection opens and configures the file; statements made from it are bound, stepped and read
 * by column name. Failures while preparing, stepping or executing become DbError, or
 * IntegrityError when a constraint refused the write. A kept statement is lent out under a busy
 * flag stored in its connection, so the loan must end before the connection does. init_db uses all
 * this in order: schema and columns, then the accounts table if its platform list is old, then
 * orphans and indexes.
 */
#include "store/db.h"

#include <cerrno>
#include <mutex>

#include "shell/config.h"
#include "shell/logging.h"
#include "store/schema_sql.h"

namespace tarnwicket::store {

namespace fs = std::filesystem;

namespace {

shell::Logger log() {
    static auto l = shell::get_logger("app.db");
    return l;
}
}  // namespace

namespace {
// SQLite reports a full disk met while writing its journal or shared memory as a plain I/O error;
// the system's own error tells it apart, so callers can say the disk is full.
int with_full_disk(sqlite3* db, int rc) {
    // The low byte of an extended code is its primary code: SQLITE_IOERR_WRITE is 778, and 778 &
    // 0xff is 10, SQLITE_IOERR.
    int primary = rc & 0xff;
    if (db && (primary == SQLITE_IOERR || primary == SQLITE_FULL)) {
        int e = sqlite3_system_errno(db);
        if (e == ENOSPC || e == EDQUOT) return SQLITE_FULL;
    }
    return rc;
}
}  // namespace

[[noreturn]] void throw_db_error(sqlite3* db, int rc, const std::string& context) {
    std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    (void)context;  // the database's own message is what callers match on
    rc = with_full_disk(db, rc);
    // Compared by the low byte so that each kind of constraint matches: SQLITE_CONSTRAINT_UNIQUE
    // is 2067, whose low byte is 19. The exception still carries the full code.
    if ((rc & 0xff) == SQLITE_CONSTRAINT) throw IntegrityError(msg, rc);
    throw DbError(msg, rc);
}

Statement::Statement(sqlite3* db, const std::string& sql, unsigned prepare_flags) : db_(db) {
    // The tail pointer is null, so only the first statement in the text is compiled; scripts of
    // several statements go through Connection::exec.
    int rc = sqlite3_prepare_v3(db, sql.c_str(), static_cast<int>(sql.size()), prepare_flags, &stmt_, nullptr);
    if (rc != SQLITE_OK) throw_db_error(db, rc, sql);
}

Statement::~Statement() {
    if (stmt_) sqlite3_finalize(stmt_);
}

// The source gives up its handle, so only one of the two objects finalizes it.
Statement::Statement(Statement&& o) noexcept : db_(o.db_), stmt_(o.stmt_), names_(std::move(o.names_)) { o.stmt_ = nullptr; }

Statement& Statement::bind(int idx, std::nullptr_t) {
    sqlite3_bind_null(stmt_, idx);
    return *this;
}
Statement& Statement::bind(int idx, int64_t v) {
    sqlite3_bind_int64(stmt_, idx, v);
    return *this;
}
Statement& Statement::bind(int idx, double v) {
    sqlite3_bind_double(stmt_, idx, v);
    return *this;
}
Statement& Statement::bind(int idx, const std::string& v) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes at once, so the string may be a temporary, as
    // in the const char* overload. The explicit size keeps embedded zero bytes.
    sqlite3_bind_text(stmt_, idx, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
}

bool Statement::step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    // The connection holds the more detailed code; the step's own result serves only when the
    // connection reports none.
    int ext = sqlite3_extended_errcode(db_);
    throw_db_error(db_, ext ? ext : rc, "");
}

void Statement::reset() {
    sqlite3_reset(stmt_);
    // sqlite3_reset alone keeps the old bindings, and the next use could then run with a value
    // left from this one.
    sqlite3_clear_bindings(stmt_);
}

// The name map is built at the first lookup and reused for later rows. When two columns share a
// name the later one wins: for `SELECT a.id, b.id`, "id" gives 1.
int Statement::column_index(const std::string& name) const {
    if (names_.empty()) {
        int n = sqlite3_column_count(stmt_);
        for (int i = 0; i < n; ++i) names_[sqlite3_column_name(stmt_, i)] = i;
    }
    auto it = names_.find(name);
    if (it == names_.end()) throw DbError("no such column in result: " + name, SQLITE_ERROR);
    return it->second;
}

bool Statement::is_null(const std::string& name) const {
    return sqlite3_column_type(stmt_, column_index(name)) == SQLITE_NULL;
}
int64_t Statement::get_int(const std::string& name) const { return sqlite3_column_int64(stmt_, column_index(name)); }
std::optional<int64_t> Statement::get_opt_int(const std::string& name) const {
    // Null has to be asked for separately, because the integer read turns it into 0, the same as a
    // stored 0.
    if (is_null(name)) return std::nullopt;
    return get_int(name);
}
double Statement::get_double(const std::string& name) const { return sqlite3_column_double(stmt_, column_index(name)); }
std::string Statement::text_at(int i) const {
    // The text is fetched before its size, so that the size is that of the UTF-8 form. It is
    // copied because SQLite's pointer lasts only until the next step, reset or conversion.
    const unsigned char* t = sqlite3_column_text(stmt_, i);
    if (!t) return {};
    return std::string(reinterpret_cast<const char*>(t), sqlite3_column_bytes(stmt_, i));
}
std::string Statement::get_text(const std::string& name) const { return text_at(column_index(name)); }
std::optional<std::string> Statement::get_opt_text(const std::string& name) const {
    if (is_null(name)) return std::nullopt;
    return get_text(name);
}

// stmt_ points into this object's own member, which holds because the class can be neither copied
// nor moved.
CachedStatement::CachedStatement(Statement own) : own_(std::move(own)) { stmt_ = &*own_; }

CachedStatement::~CachedStatement() {
    stmt_->reset();
    stmt_->forget_columns();
    // Null when the statement is its own, which own_ then finalizes. For a kept one the flag is
    // cleared last, after the statement is ready for its next user.
    if (busy_) *busy_ = false;
}

CachedStatement Connection::cached(const std::string& sql) {
    auto it = kept_.find(sql);
    if (it == kept_.end()) {
        // Prepared before the map is touched, so SQL that fails to compile leaves no entry behind.
        auto stmt = std::make_unique<Statement>(db_, sql, SQLITE_PREPARE_PERSISTENT);
        it = kept_.emplace(sql, Kept{std::move(stmt), false}).first;
    }
    Kept& k = it->second;
    // The same SQL is already in use further up, for example in an outer loop; sharing the
    // statement would move that loop's row.
    if (k.busy) return CachedStatement(Statement(db_, sql));
    k.busy = true;
    // The address of the flag stays good while other statements are added, since an unordered_map
    // does not move its elements when it grows.
    return CachedStatement(k.stmt.get(), &k.busy);
}

Connection::Connection(const fs::path& file) : file_(file) {
    // NOMUTEX leaves out SQLite's own locking per connection, so two threads must not use one
    // Connection at the same time.
    int rc = sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        std::string msg = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
        // A failed open can still hand back a handle that needs closing; its message is copied
        // first.
        if (db_) sqlite3_close_v2(db_);
        db_ = nullptr;
        throw DbError("cannot open database " + file.string() + ": " + msg, rc);
    }
    sqlite3_busy_timeout(db_, 15000);
    sqlite3_extended_result_codes(db_, 1);
    try {
        exec("PRAGMA journal_mode=WAL");
        exec("PRAGMA busy_timeout=15000");
        exec("PRAGMA synchronous=NORMAL");
        exec("PRAGMA foreign_keys=ON");
        // Whenever the write-ahead log starts over, its file is cut back to this size, so one burst of
        // writes does not keep its space on the disk for good.
        exec("PRAGMA journal_size_limit=67108864");
    } catch (...) {
        // The destructor does not run when a constructor throws, so the handle is closed here.
        sqlite3_close_v2(db_);
        db_ = nullptr;
        throw;
    }
}

Connection::~Connection() {
    if (!db_) return;
    if (in_transaction()) rollback();
    kept_.clear();  // finalized before the close, so the connection really closes now
    sqlite3_close_v2(db_);
}

// Runs all statements in the text and stops at the first failure; those before it stay in effect
// unless a transaction surrounds them.
void Connection::exec(const std::string& sql) {
    char* err = nullptr;
    int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        std::string msg = err ? err : sqlite3_errmsg(db_);
        sqlite3_free(err);
        int ext = sqlite3_extended_errcode(db_);
        if ((ext & 0xff) == SQLITE_CONSTRAINT) throw IntegrityError(msg, ext);
        throw DbError(msg, with_full_disk(db_, ext ? ext : rc));
    }
}

void Connection::begin(bool immediate) { exec(immediate ? "BEGIN IMMEDIATE" : "BEGIN"); }
void Connection::commit() {
    // COMMIT outside a transaction is an error in SQLite, so this does nothing there.
    if (in_transaction()) exec("COMMIT");
}
void Connection::rollback() noexcept {
    // SQLite ends the transaction itself on some errors, such as a full disk, hence the check. The
    // result is ignored so that a caller's original exception survives.
    if (db_ && in_transaction()) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

fs::path db_file() { return shell::config().DB_FILE; }

namespace {

// One column to add; definition is pasted as SQL after the name. For published_ts, a published_at
// of 1970-01-02 00:00 has Julian day 2440588.5, which gives 86400 seconds; a missing or unreadable
// date gives -1e15 and sorts last in a newest-first list.
struct Migration {
    const char* table;
    const char* column;
    const char* definition;
};

// Columns added after the first release, applied in this order to files that lack them.
const Migration _MIGRATIONS[] = {
    {"items", "transcript_text", "TEXT DEFAULT ''"},
    {"items", "transcript_segments", "TEXT DEFAULT ''"},
    {"items", "transcript_source", "TEXT DEFAULT ''"},
    {"items", "transcript_status", "TEXT NOT NULL DEFAULT 'pending'"},
    {"items", "cloud_pushed_at", "TEXT"},
    {"items", "summary", "TEXT DEFAULT ''"},
    {"items", "published_ts",
     "REAL GENERATED ALWAYS AS (coalesce((julianday(published_at) - 2440587.5) * 86400.0, -1e15)) VIRTUAL"},
};

// Timeline indexes of older files, built on the publish text: replaced by the schema's own, which
// order by the instant.
const char* const TEXT_ORDERED_INDEXES[] = {"idx_items_timeline", "idx_items_unread_timeline"};

// Must contain each platform name that init_db looks for in the stored definition, or the table
// would be rebuilt at every start.
const char* ACCOUNTS_NEW_DDL = R"(CREATE TABLE accounts_new (
    id               INTEGER PRIMARY KEY AUTOINCREMENT,
    creator_id       INTEGER NOT NULL REFERENCES creators(id) ON DELETE CASCADE,
    platform         TEXT NOT NULL,
    platform_uid     TEXT NOT NULL,
    display_name     TEXT DEFAULT '',
    last_fetched_at  TEXT,
    enabled          INTEGER NOT NULL DEFAULT 1,
    created_at       TEXT NOT NULL DEFAULT (datetime('now')),
    CHECK (platform IN ('bilibili','xiaohongshu','douyin','kuaishou','weibo','zhihu','xiaoyuzhou','youtube','tiktok','cctv')),
    UNIQUE (platform, platform_uid)
))";

// The table name is joined into the text, so it must come from a constant. If published_ts were
// missing from the list, init_db would try to add it again and fail.
std::vector<std::string> columns_of(Connection& c, const std::string& table) {
    std::vector<std::string> cols;
    // xinfo lists generated columns too.
    auto s = c.prepare("PRAGMA table_xinfo(" + table + ")");
    while (s.step()) cols.push_back(s.get_text("name"));
    return cols;
}

bool table_exists(Connection& c, const std::string& name) {
    auto s = c.prepare("SELECT 1 FROM sqlite_master WHERE type='table' AND name=?");
    s.bind(1, name);
    return s.step();
}

bool index_exists(Connection& c, const std::string& name) {
    auto s = c.prepare("SELECT 1 FROM sqlite_master WHERE type='index' AND name=?");
    s.bind(1, name);
    return s.step();
}

}  // namespace

// Can run again on an up-to-date file, since each step first checks what is there. The stages
// commit separately, so a failure in a later one keeps the earlier ones.
void init_db() {
    fs::path file = db_file();
    if (file.has_parent_path()) fs::create_directories(file.parent_path());
    Connection c(file);
    // The schema's own index statements may name columns an old file lacks; those run after migrating.
    std::string schema = SCHEMA_SQL;
    // The write lock is taken before looking at the schema, so two processes starting together
    // cannot both find a column missing and add it.
    c.exec("BEGIN IMMEDIATE");
    try {
        // Tables first (a file from an older version keeps its tables; migrations fill the gaps).
        bool items_exist = false;
        {
            auto s = c.prepare("SELECT 1 FROM sqlite_master WHERE type='table' AND name='items'");
            items_exist = s.step();
        }
        // Asked before the script runs, so that it describes the file as it was found.
        const bool search_index_exists = table_exists(c, "items_fts");
        // The text searched for below must match the script exactly: if it is not found, substr
        // takes the whole script, index statements included.
        if (!items_exist) {
            c.exec(schema);
        } else {
            // Run table statements only; index statements after the migrations below.
            c.exec(schema.substr(0, schema.find("CREATE TABLE IF NOT EXISTS items")));
        }
        for (const auto& m : _MIGRATIONS) {
            auto cols = columns_of(c, m.table);
            if (std::find(cols.begin(), cols.end(), m.column) == cols.end())
                c.exec(std::string("ALTER TABLE ") + m.table + " ADD COLUMN " + m.column + " " + m.definition);
        }
        if (items_exist) {
            for (const char* name : TEXT_ORDERED_INDEXES) {
                std::optional<std::string> sql;
                {
                    // The inner block finalizes this query first; DROP INDEX fails while a read is
                    // still open on the connection.
                    auto s = c.prepare("SELECT sql FROM sqlite_master WHERE type='index' AND name=?");
                    s.bind(1, std::string(name));
                    if (s.step()) sql = s.get_text("sql");
                }
                // Old and new indexes share their names, so the stored SQL decides: one that
                // mentions published_ts stays.
                if (sql && sql->find("published_ts") == std::string::npos) c.exec(std::string("DROP INDEX ") + name);
            }
            c.exec(schema);  // now every column exists: indexes of the script apply
        }
        // A file from before the search index: its triggers only see new writes, so index what is there.
        if (items_exist && !search_index_exists) c.exec("INSERT INTO items_fts (items_fts) VALUES ('rebuild')");
        c.commit();
    } catch (...) {
        c.rollback();
        throw;
    }

    // Platform-constraint upgrade: a check constraint cannot be altered in place.
    std::string ddl;
    {
        auto s = c.prepare("SELECT sql FROM sqlite_master WHERE type='table' AND name='accounts'");
        if (s.step()) ddl = s.get_text("sql");
    }
    if (!ddl.empty()) {
        // The stored CREATE text is searched for the newer platform names; a single missing one,
        // say cctv, is enough to rebuild.
        bool current = true;
        for (const char* w : {"weibo", "zhihu", "xiaoyuzhou", "youtube", "tiktok", "cctv"})
            if (ddl.find(w) == std::string::npos) current = false;
        if (!current) {
            log()->warn("accounts.platform CHECK 约束过期（不支持 10 平台），重建表...");
            c.exec("PRAGMA foreign_keys=OFF");
            try {
                c.exec("BEGIN IMMEDIATE");
                c.exec(ACCOUNTS_NEW_DDL);
                // Ids are copied unchanged, so references to accounts from other tables still fit.
                c.exec(
                    "INSERT INTO accounts_new (id, creator_id, platform, platform_uid, display_name, last_fetched_at, "
                    "enabled, created_at) SELECT id, creator_id, platform, platform_uid, display_name, last_fetched_at, "
                    "enabled, created_at FROM accounts");
                c.exec("DROP TABLE accounts");
                c.exec("ALTER TABLE accounts_new RENAME TO accounts");
                // Dropping the old table dropped its indexes too.
                c.exec("CREATE INDEX IF NOT EXISTS idx_accounts_creator ON accounts(creator_id)");
                c.exec("COMMIT");
            } catch (...) {
                // Rolled back first, because foreign keys cannot be switched on again while the
                // transaction is open.
                c.rollback();
                c.exec("PRAGMA foreign_keys=ON");
                throw;
            }
            c.exec("PRAGMA foreign_keys=ON");
        }
    }

    c.exec("BEGIN IMMEDIATE");
    try {
        // With creators 1, 2 and 3 and accounts for 1 and 3, creator 2 goes. This relies on
        // creator_id being NOT NULL: one null in the list would make NOT IN match nothing.
        int removed = c.run("DELETE FROM creators WHERE id NOT IN (SELECT DISTINCT creator_id FROM accounts)");
        if (removed > 0) log()->info("cleaned {} orphan creators (reconcile bug residue)", removed);
        if (!index_exists(c, "idx_items_transcript_status"))
            c.exec("CREATE INDEX idx_items_transcript_status ON items(transcript_status)");
        if (!index_exists(c, "idx_items_cloud_pending"))
            c.exec("CREATE INDEX idx_items_cloud_pending ON items(cloud_pushed_at, transcript_status)");
        c.commit();
    } catch (...) {
        c.rollback();
        throw;
    }
}

}  // namespace tarnwicket::store

#pragma once
// A thin RAII layer over SQLite: one short-lived connection per unit of work, committed when the work
// ends normally and rolled back when it throws. A thread that runs many small units in a row (a fetch
// worker over all accounts) may keep one connection for them instead, with its statements prepared once.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <sqlite3.h>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

namespace tarnwicket::store {

class DbError : public std::runtime_error {
public:
    DbError(const std::string& msg, int code) : std::runtime_error(msg), code_(code) {}
    int code() const { return code_; }

private:
    int code_;
};

// A uniqueness, check or foreign-key rule refused a write.
class IntegrityError : public DbError {
public:
    using DbError::DbError;
};

class Statement {
public:
    // `prepare_flags` as for sqlite3_prepare_v3 (SQLITE_PREPARE_PERSISTENT for statements kept long).
    Statement(sqlite3* db, const std::string& sql, unsigned prepare_flags = 0);
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    Statement(Statement&& o) noexcept;

    Statement& bind(int idx, std::nullptr_t);
    Statement& bind(int idx, int64_t v);
    Statement& bind(int idx, int v) { return bind(idx, static_cast<int64_t>(v)); }
    Statement& bind(int idx, bool v) { return bind(idx, static_cast<int64_t>(v ? 1 : 0)); }
    Statement& bind(int idx, double v);
    Statement& bind(int idx, const std::string& v);
    Statement& bind(int idx, const char* v) { return bind(idx, std::string(v)); }
    template <class T>
    Statement& bind(int idx, const std::optional<T>& v) {
        return v ? bind(idx, *v) : bind(idx, nullptr);
    }
    template <class... A>
    Statement& bind_all(const A&... a) {
        int i = 1;
        (bind(i++, a), ...);
        return *this;
    }

    // Advances to the next row; false when done. Throws DbError/IntegrityError.
    bool step();
    void reset();
    // Forgets the column names read so far: SQLite prepares a kept statement again after a schema
    // change, and `SELECT *` may then give its columns in another order.
    void forget_columns() { names_.clear(); }

    int column_index(const std::string& name) const;  // throws for an unknown column
    bool is_null(const std::string& name) const;
    int64_t get_int(const std::string& name) const;
    std::optional<int64_t> get_opt_int(const std::string& name) const;
    double get_double(const std::string& name) const;
    std::string get_text(const std::string& name) const;  // null reads as empty text
    std::optional<std::string> get_opt_text(const std::string& name) const;
    int64_t int_at(int i) const { return sqlite3_column_int64(stmt_, i); }
    std::string text_at(int i) const;

private:
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
    mutable std::unordered_map<std::string, int> names_;
};

// One use of a statement its connection keeps for reuse: reset (bindings cleared) when the use ends,
// however it ends, so that a kept statement never holds a read snapshot of the database open between
// units of work (that would keep the write-ahead log from starting over).
class CachedStatement {
public:
    CachedStatement(const CachedStatement&) = delete;
    CachedStatement& operator=(const CachedStatement&) = delete;
    ~CachedStatement();
    Statement& operator*() const { return *stmt_; }
    Statement* operator->() const { return stmt_; }

private:
    friend class Connection;
    CachedStatement(Statement* kept, bool* busy) : stmt_(kept), busy_(busy) {}
    explicit CachedStatement(Statement own);
    std::optional<Statement> own_;  // a second use while the kept one is busy gets a statement of its own
    Statement* stmt_ = nullptr;
    bool* busy_ = nullptr;
};

class Connection {
public:
    // Opens the file with the client's settings: WAL, 15 s busy wait, synchronous NORMAL, foreign keys on.
    explicit Connection(const std::filesystem::path& file);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    void exec(const std::string& sql);
    Statement prepare(const std::string& sql) { return Statement(db_, sql); }
    // The statement for `sql` this connection keeps, prepared at its first use. The connection
    // finalizes its kept statements before it closes, so none outlives it; SQLite prepares a kept
    // statement again by itself when another connection changes the schema.
    CachedStatement cached(const std::string& sql);
    template <class... A>
    int run(const std::string& sql, const A&... a) {
        Statement s(db_, sql);
        s.bind_all(a...);
        while (s.step()) {
        }
        return changes();
    }
    int64_t last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
    int changes() const { return sqlite3_changes(db_); }
    sqlite3* raw() const { return db_; }

    void begin(bool immediate);
    void commit();
    void rollback() noexcept;
    bool in_transaction() const { return !sqlite3_get_autocommit(db_); }
    const std::filesystem::path& file() const { return file_; }

private:
    struct Kept {
        std::unique_ptr<Statement> stmt;
        bool busy = false;
    };
    sqlite3* db_ = nullptr;
    std::filesystem::path file_;
    std::unordered_map<std::string, Kept> kept_;
};

[[noreturn]] void throw_db_error(sqlite3* db, int rc, const std::string& context);

// The database file in use: DB_FILE of the configuration of the server this thread works for.
std::filesystem::path db_file();

// One unit of work on a connection the caller keeps: one transaction around `fn`. Writers begin
// immediately so that concurrent writers queue on the busy wait instead of failing on a lock upgrade.
template <class F>
auto transact(Connection& c, F&& fn) {
    c.begin(true);
    try {
        if constexpr (std::is_void_v<decltype(fn(c))>) {
            fn(c);
            c.commit();
        } else {
            auto r = fn(c);
            c.commit();
            return r;
        }
    } catch (...) {
        c.rollback();
        throw;
    }
}

// A read-only unit of work on a connection the caller keeps: one consistent snapshot.
template <class F>
auto read(Connection& c, F&& fn) {
    c.begin(false);
    try {
        if constexpr (std::is_void_v<decltype(fn(c))>) {
            fn(c);
            c.commit();
        } else {
            auto r = fn(c);
            c.commit();
            return r;
        }
    } catch (...) {
        c.rollback();
        throw;
    }
}

// One unit of work: a new connection and one transaction around `fn`.
template <class F>
auto transact(F&& fn) {
    Connection c(db_file());
    return transact(c, std::forward<F>(fn));
}

// A read-only unit of work: one connection, one consistent snapshot.
template <class F>
auto read(F&& fn) {
    Connection c(db_file());
    return read(c, std::forward<F>(fn));
}

// Creates or upgrades the database file (schema, column migrations, account-table rebuild, orphan
// clean-up, indexes).
void init_db();

}  // namespace tarnwicket::store

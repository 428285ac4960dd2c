-- tarnwicket database schema. Run in full at every start: every statement creates only what is missing.
CREATE TABLE IF NOT EXISTS creators (
    id          INTEGER PRIMARY KEY AUTOINCREMENT,
    name        TEXT NOT NULL,
    note        TEXT NOT NULL,
    created_at  TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE TABLE IF NOT EXISTS accounts (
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
);
CREATE INDEX IF NOT EXISTS idx_accounts_creator ON accounts(creator_id);

CREATE TABLE IF NOT EXISTS items (
    id                   INTEGER PRIMARY KEY AUTOINCREMENT,
    account_id           INTEGER NOT NULL,
    platform_item_id     TEXT NOT NULL,
    title                TEXT NOT NULL,
    url                  TEXT NOT NULL,
    cover_url            TEXT,
    duration_sec         INTEGER,
    published_at         TEXT NOT NULL,
    fetched_at           TEXT DEFAULT (datetime('now')),
    is_read              INTEGER NOT NULL DEFAULT 0,
    transcript_text      TEXT DEFAULT '',
    transcript_segments  TEXT DEFAULT '',
    transcript_source    TEXT DEFAULT '',
    transcript_status    TEXT NOT NULL DEFAULT 'pending',
    cloud_pushed_at      TEXT,
    summary              TEXT DEFAULT '',
    -- The publish time as an instant (Unix seconds): published_at carries each platform's own UTC
    -- offset, so its text order is not time order across platforms. Unreadable or empty times sort last.
    published_ts         REAL GENERATED ALWAYS AS (coalesce((julianday(published_at) - 2440587.5) * 86400.0, -1e15)) VIRTUAL,
    UNIQUE (account_id, platform_item_id)
);
-- Lets the timeline walk items newest first (and unread ones apart) without sorting the table.
CREATE INDEX IF NOT EXISTS idx_items_timeline ON items(published_ts DESC, id DESC);
CREATE INDEX IF NOT EXISTS idx_items_unread_timeline ON items(is_read, published_ts DESC, id DESC);

-- Full-text search over what the creators said: titles, summaries and transcripts. The trigram index
-- finds any run of three or more characters. Shorter words (most Chinese words have two characters) are
-- found as the first characters of indexed trigrams, through the index's own vocabulary; every indexed
-- text therefore ends in two line feeds, so that its last characters begin a trigram too. Only plain SQL
-- and SQLite's own modules appear here, so any SQLite client that writes items keeps the index in step.
CREATE VIEW IF NOT EXISTS items_fts_source AS
    SELECT id, ifnull(title, '') || char(10, 10) AS title, ifnull(summary, '') || char(10, 10) AS summary,
           ifnull(transcript_text, '') || char(10, 10) AS transcript_text
    FROM items;
CREATE VIRTUAL TABLE IF NOT EXISTS items_fts USING fts5(
    title, summary, transcript_text, content = 'items_fts_source', content_rowid = 'id', tokenize = 'trigram');
CREATE VIRTUAL TABLE IF NOT EXISTS items_fts_terms USING fts5vocab(items_fts, instance);
CREATE TRIGGER IF NOT EXISTS items_fts_insert AFTER INSERT ON items BEGIN
    INSERT INTO items_fts (rowid, title, summary, transcript_text)
    VALUES (new.id, ifnull(new.title, '') || char(10, 10), ifnull(new.summary, '') || char(10, 10),
            ifnull(new.transcript_text, '') || char(10, 10));
END;
CREATE TRIGGER IF NOT EXISTS items_fts_delete AFTER DELETE ON items BEGIN
    INSERT INTO items_fts (items_fts, rowid, title, summary, transcript_text)
    VALUES ('delete', old.id, ifnull(old.title, '') || char(10, 10), ifnull(old.summary, '') || char(10, 10),
            ifnull(old.transcript_text, '') || char(10, 10));
END;
CREATE TRIGGER IF NOT EXISTS items_fts_update AFTER UPDATE OF id, title, summary, transcript_text ON items BEGIN
    INSERT INTO items_fts (items_fts, rowid, title, summary, transcript_text)
    VALUES ('delete', old.id, ifnull(old.title, '') || char(10, 10), ifnull(old.summary, '') || char(10, 10),
            ifnull(old.transcript_text, '') || char(10, 10));
    INSERT INTO items_fts (rowid, title, summary, transcript_text)
    VALUES (new.id, ifnull(new.title, '') || char(10, 10), ifnull(new.summary, '') || char(10, 10),
            ifnull(new.transcript_text, '') || char(10, 10));
END;

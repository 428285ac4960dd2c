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
    UNIQUE (account_id, platform_item_id)
);
-- Lets the timeline walk items newest first (and unread ones apart) without sorting the table.
CREATE INDEX IF NOT EXISTS idx_items_timeline ON items(published_at DESC, id DESC);
CREATE INDEX IF NOT EXISTS idx_items_unread_timeline ON items(is_read, published_at DESC, id DESC);

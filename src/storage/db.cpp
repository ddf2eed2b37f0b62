/*
 * Opens the SQLite database and gives it the tables the stores query. InitDB is the way in: it
 * makes the directory, opens the pool, asks for write-ahead logging and runs kSchema, in that
 * order, since each step needs the one before it or must not share a transaction with it. The
 * caller gets a shared handle only when both the opening and the script succeeded, so code holding
 * a DB can count on its tables being there. The script is one constant text run in full on each
 * call, on a new file and on one already in use alike.
 */
#include "storage/db.hpp"

#include <filesystem>

#include "foundation/logger/log.hpp"
#include "storage/fs_util.hpp"

namespace halyx::storage {

// IF NOT EXISTS goes by name alone: a column or CHECK edited here reaches new databases, while a
// file that already has the table keeps its old form and needs an ALTER TABLE or a rebuilt table.
// Indexes and triggers come after their tables because SQLite refuses them on a table that does
// not exist yet. Deleting a channel is declared to take its members, sessions, compressed history
// and knowledge sources along, but a git repository only loses its channel_id. SQLite acts on
// these clauses only on connections with foreign_keys on, a setting this text does not touch.
const char* const kSchema = R"SQL(
CREATE TABLE IF NOT EXISTS messages_index (
    id TEXT PRIMARY KEY,
    session_id TEXT NOT NULL,
    role TEXT, -- user, assistant, system
    content_preview TEXT,
    unix_millis INTEGER NOT NULL,
    from_participant TEXT,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE IF NOT EXISTS channels (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL UNIQUE,
    active_session_id TEXT,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    last_active DATETIME
);

CREATE TABLE IF NOT EXISTS channel_members (
    channel_id TEXT NOT NULL,
    participant_id TEXT NOT NULL,
    username TEXT,
    kind TEXT CHECK(kind IN ('human', 'agent')),
    joined_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    PRIMARY KEY (channel_id, participant_id),
    FOREIGN KEY (channel_id) REFERENCES channels(id) ON DELETE CASCADE
);

CREATE TABLE IF NOT EXISTS sessions (
    id TEXT PRIMARY KEY,
    channel_id TEXT NOT NULL,
    title TEXT,
    created_by TEXT NOT NULL,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    last_active DATETIME,
    is_active BOOLEAN DEFAULT TRUE,
    message_count INTEGER DEFAULT 0,
    summary TEXT,
    is_compressed BOOLEAN DEFAULT FALSE,
    compressed_at DATETIME,
    FOREIGN KEY (channel_id) REFERENCES channels(id) ON DELETE CASCADE
);

CREATE INDEX IF NOT EXISTS idx_messages_index_session ON messages_index(session_id);
CREATE INDEX IF NOT EXISTS idx_messages_index_time ON messages_index(unix_millis DESC);
CREATE INDEX IF NOT EXISTS idx_messages_index_from ON messages_index(from_participant);
CREATE INDEX IF NOT EXISTS idx_channels_name ON channels(name);
CREATE INDEX IF NOT EXISTS idx_sessions_created_by ON sessions(created_by);
CREATE INDEX IF NOT EXISTS idx_sessions_channel_id ON sessions(channel_id);
CREATE INDEX IF NOT EXISTS idx_sessions_is_active ON sessions(is_active);

CREATE TABLE IF NOT EXISTS compressed_history (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    channel_id TEXT NOT NULL,
    compressed_at DATETIME NOT NULL,
    summary TEXT NOT NULL,
    recent_messages_count INTEGER NOT NULL DEFAULT 0,
    original_message_count INTEGER NOT NULL DEFAULT 0,
    FOREIGN KEY (channel_id) REFERENCES channels(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_compressed_history_channel ON compressed_history(channel_id, compressed_at DESC);

CREATE TABLE IF NOT EXISTS knowledge_sources (
    id TEXT PRIMARY KEY,
    type TEXT NOT NULL CHECK(type IN ('chat', 'webpage', 'git')),
    source_url TEXT,          -- a web page URL or a git commit hash
    channel_id TEXT,          -- the owning channel
    title TEXT,
    content_hash TEXT,        -- for de-duplication
    raw_content TEXT,
    extracted_content TEXT,   -- cleaned content in Markdown
    metadata TEXT,            -- JSON: author, time and the like
    tags TEXT,                -- comma-separated
    added_by TEXT,
    added_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    processed BOOLEAN DEFAULT FALSE,  -- whether a knowledge agent has processed it
    processed_at DATETIME,
    processing_error TEXT,
    FOREIGN KEY (channel_id) REFERENCES channels(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_knowledge_sources_type ON knowledge_sources(type);
CREATE INDEX IF NOT EXISTS idx_knowledge_sources_processed ON knowledge_sources(processed);
CREATE INDEX IF NOT EXISTS idx_knowledge_sources_channel ON knowledge_sources(channel_id);

CREATE TABLE IF NOT EXISTS wiki_pages (
    id TEXT PRIMARY KEY,
    page_type TEXT NOT NULL CHECK(page_type IN ('entity', 'concept', 'topic', 'source_summary')),
    category TEXT,            -- sub-category such as entity/person
    title TEXT NOT NULL,
    slug TEXT NOT NULL UNIQUE, -- URL-friendly identifier
    content TEXT NOT NULL,    -- Markdown
    file_path TEXT NOT NULL,  -- relative path of the Markdown file
    metadata TEXT,            -- front matter as JSON
    tags TEXT,                -- comma-separated
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    version INTEGER DEFAULT 1,
    created_by TEXT DEFAULT 'knowledge-agent',
    updated_by TEXT DEFAULT 'knowledge-agent'
);
CREATE INDEX IF NOT EXISTS idx_wiki_pages_slug ON wiki_pages(slug);
CREATE INDEX IF NOT EXISTS idx_wiki_pages_type ON wiki_pages(page_type);
CREATE INDEX IF NOT EXISTS idx_wiki_pages_category ON wiki_pages(category);

CREATE TABLE IF NOT EXISTS wiki_links (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    from_page_id TEXT NOT NULL,
    to_page_id TEXT NOT NULL,
    link_type TEXT CHECK(link_type IN ('references', 'related', 'contradicts', 'extends', 'part_of')),
    context TEXT,             -- description of the link
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    FOREIGN KEY (from_page_id) REFERENCES wiki_pages(id) ON DELETE CASCADE,
    FOREIGN KEY (to_page_id) REFERENCES wiki_pages(id) ON DELETE CASCADE,
    UNIQUE(from_page_id, to_page_id, link_type)
);
CREATE INDEX IF NOT EXISTS idx_wiki_links_from ON wiki_links(from_page_id);
CREATE INDEX IF NOT EXISTS idx_wiki_links_to ON wiki_links(to_page_id);

CREATE TABLE IF NOT EXISTS wiki_index (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    page_id TEXT NOT NULL,
    page_title TEXT NOT NULL,
    page_slug TEXT NOT NULL,
    page_type TEXT NOT NULL,
    category TEXT,
    summary TEXT,             -- one-sentence summary
    tags TEXT,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    FOREIGN KEY (page_id) REFERENCES wiki_pages(id) ON DELETE CASCADE,
    UNIQUE(page_id)
);
CREATE INDEX IF NOT EXISTS idx_wiki_index_slug ON wiki_index(page_slug);

CREATE VIRTUAL TABLE IF NOT EXISTS wiki_search USING fts5(
    title, content, category, tags,
    content='wiki_pages',
    content_rowid='rowid'
);

CREATE TRIGGER IF NOT EXISTS wiki_pages_ai AFTER INSERT ON wiki_pages BEGIN
    INSERT INTO wiki_search(rowid, title, content, category, tags)
    VALUES (new.rowid, new.title, new.content, new.category, new.tags);
END;

CREATE TRIGGER IF NOT EXISTS wiki_pages_ad AFTER DELETE ON wiki_pages BEGIN
    DELETE FROM wiki_search WHERE rowid = old.rowid;
END;

CREATE TRIGGER IF NOT EXISTS wiki_pages_au AFTER UPDATE ON wiki_pages BEGIN
    UPDATE wiki_search SET title = new.title, content = new.content, category = new.category, tags = new.tags
    WHERE rowid = old.rowid;
END;

CREATE TABLE IF NOT EXISTS git_repositories (
    id TEXT PRIMARY KEY,
    repo_url TEXT NOT NULL UNIQUE,
    branch TEXT DEFAULT 'main',
    channel_id TEXT,
    last_commit_hash TEXT,
    last_sync_at DATETIME,
    sync_status TEXT DEFAULT 'idle', -- idle, syncing or error
    watch_enabled BOOLEAN DEFAULT FALSE,
    watch_interval_seconds INTEGER DEFAULT 3600,
    auth_type TEXT CHECK(auth_type IN ('none', 'ssh', 'token')),
    auth_config TEXT,         -- an SSH key path or a token, meant to be stored encrypted
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    FOREIGN KEY (channel_id) REFERENCES channels(id) ON DELETE SET NULL
);

CREATE TABLE IF NOT EXISTS git_commits (
    id TEXT PRIMARY KEY,
    repo_id TEXT NOT NULL,
    commit_hash TEXT NOT NULL,
    author_name TEXT,
    author_email TEXT,
    message TEXT,
    committed_at DATETIME,
    files_changed INTEGER,
    insertions INTEGER,
    deletions INTEGER,
    processed BOOLEAN DEFAULT FALSE,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    FOREIGN KEY (repo_id) REFERENCES git_repositories(id) ON DELETE CASCADE,
    UNIQUE(repo_id, commit_hash)
);
CREATE INDEX IF NOT EXISTS idx_git_commits_repo ON git_commits(repo_id);
CREATE INDEX IF NOT EXISTS idx_git_commits_hash ON git_commits(commit_hash);
)SQL";

// Meant for start-up, before any store is built on the handle. Failing to make the directory, open
// the file or run the script ends the call with that step's error; a failed switch to WAL does
// not. Calling it again on the same path keeps the existing rows, as the script only creates what
// is absent.
Result<DB> InitDB(const std::string& path) {
  // SQLite creates a database file but not the directories above it, so opening would fail on a
  // fresh machine without this. For "data/hub.db" the directory made is "data".
  if (auto st = makeDirs(std::filesystem::path(path).parent_path().string()); !st) return fail(st.error());
  auto db = sql::Database::open(path);
  if (!db) return db;
  // This runs on its own before the script because SQLite cannot switch to or from WAL inside a
  // transaction. WAL lets readers go on while one connection writes, and the mode is stored in the
  // database file, so setting it on one connection serves the whole pool. An error is only logged:
  // the database gives the same answers in another journal mode, with readers and the writer
  // blocking each other more.
  if (auto wal = (*db)->query("PRAGMA journal_mode=WAL", {}, nullptr); !wal)
    Log("InitDB: failed to enable WAL mode: {{e}}", "e", wal.error());
  // The script needs an SQLite built with FTS5, for the wiki_search table; without that module the
  // statement fails and so does InitDB. Its CHECK lists let NULL through, as SQL does: a member's
  // kind may be 'human', 'agent' or NULL, but a knowledge source's type is also NOT NULL and must
  // be one of the listed words. On failure the handle is dropped here, and the next start runs the
  // same text again over whatever was created.
  if (auto st = (*db)->script(kSchema); !st) return fail(st.error());
  Log("InitDB: database initialized at {{p}}", "p", path);
  return db;
}

}  // namespace halyx::storage

#include "store/schema.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <map>
#include <memory>
#include <vector>

#include "common/log_text.h"

namespace {

constexpr char kArea[] = "database";

// kSteps[i] takes a file from version i to version i + 1. A change to a table is a new step at
// the end, never an edit of one that is here: files of every version are out there.
constexpr const char* kSteps[] = {
    // 1: the counters, the CID registry, the alarm index, the mail queue, the web sessions (the
    // relay as it was before the marks).
    ("CREATE TABLE relay_meta(key TEXT PRIMARY KEY, value INTEGER NOT NULL);"
     "CREATE TABLE cameras(cid INTEGER PRIMARY KEY, first_seen_ms INTEGER NOT NULL, "
     "last_seen_ms INTEGER NOT NULL, password_hash TEXT);"
     "CREATE TABLE alarms(id INTEGER PRIMARY KEY, cid INTEGER NOT NULL, at_ms INTEGER NOT NULL, "
     "before_path TEXT NOT NULL, after_path TEXT NOT NULL, bytes INTEGER NOT NULL);"
     "CREATE INDEX alarms_by_time ON alarms(at_ms);"
     "CREATE INDEX alarms_by_camera ON alarms(cid, id);"
     "CREATE TABLE mails(id INTEGER PRIMARY KEY, cid INTEGER NOT NULL, kind INTEGER NOT NULL, "
     "mailbox TEXT NOT NULL, created_ms INTEGER NOT NULL, slot_ms INTEGER NOT NULL, due_ms "
     "INTEGER NOT NULL, attempts INTEGER NOT NULL DEFAULT 0, alarm_id INTEGER NOT NULL DEFAULT "
     "0, alarm_times TEXT NOT NULL DEFAULT '', state INTEGER NOT NULL DEFAULT 0, sent_ms INTEGER "
     "NOT NULL DEFAULT 0);"
     "CREATE INDEX mails_due ON mails(state, due_ms);"
     "CREATE INDEX mails_camera ON mails(cid, kind, slot_ms);"
     "CREATE TABLE web_sessions(token_hash TEXT PRIMARY KEY, cid INTEGER NOT NULL, created_ms "
     "INTEGER NOT NULL, expires_ms INTEGER NOT NULL, password_stamp TEXT NOT NULL);"),
    // 2: an alarm's pictures at the camera's full size beside the small ones ('' for none).
    ("ALTER TABLE alarms ADD COLUMN full_before_path TEXT NOT NULL DEFAULT '';"
     "ALTER TABLE alarms ADD COLUMN full_after_path TEXT NOT NULL DEFAULT '';"),
    // 3: how many alarms a mail tells of beyond those it lists.
    "ALTER TABLE mails ADD COLUMN more_alarms INTEGER NOT NULL DEFAULT 0;",
};
constexpr int kNewestVersion = static_cast<int>(std::size(kSteps));

struct DatabaseCloser {
    void operator()(sqlite3* handle) const { sqlite3_close_v2(handle); }
};

struct StatementCloser {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Prepared = std::unique_ptr<sqlite3_stmt, StatementCloser>;

Prepared Prepare(sqlite3* handle, const char* sql) {
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(handle, sql, -1, &statement, nullptr);
    return Prepared(statement);
}

std::string Column(sqlite3_stmt* statement, int column) {
    const unsigned char* text = sqlite3_column_text(statement, column);
    return text ? reinterpret_cast<const char*>(text) : "";
}

// An integer pragma of the file's header; false when the file cannot be read.
bool ReadPragma(sqlite3* handle, const char* sql, int64_t& value) {
    const Prepared read = Prepare(handle, sql);
    if (!read || sqlite3_step(read.get()) != SQLITE_ROW) {
        return false;
    }
    value = sqlite3_column_int64(read.get(), 0);
    return true;
}

// Each table's columns as one text (name, declared type, NOT NULL, key), by table name.
using Layout = std::map<std::string, std::string>;

bool ReadLayout(sqlite3* handle, Layout& layout) {
    const Prepared tables = Prepare(
        handle, "SELECT name FROM sqlite_schema WHERE type = 'table' AND name NOT LIKE 'sqlite_%'");
    const Prepared columns = Prepare(
        handle,
        "SELECT name, upper(type), \"notnull\", pk FROM pragma_table_info(?1) ORDER BY cid");
    if (!tables || !columns) {
        return false;
    }
    int result = SQLITE_ROW;
    while ((result = sqlite3_step(tables.get())) == SQLITE_ROW) {
        const std::string table = Column(tables.get(), 0);
        std::string described;
        sqlite3_reset(columns.get());
        sqlite3_bind_text(columns.get(), 1, table.c_str(), -1, SQLITE_TRANSIENT);
        while (sqlite3_step(columns.get()) == SQLITE_ROW) {
            described += Column(columns.get(), 0) + " " + Column(columns.get(), 1) + " " +
                         Column(columns.get(), 2) + " " + Column(columns.get(), 3) + ";";
        }
        layout[table] = described;
    }
    return result == SQLITE_DONE;
}

// A version as SQLite itself makes it: the steps up to it run on a database in memory.
class Reference {
  public:
    explicit Reference(int version) {
        sqlite3* opened = nullptr;
        sqlite3_open_v2(":memory:", &opened, SQLITE_OPEN_READWRITE, nullptr);
        memory_.reset(opened);
        for (int step = 0; memory_ && step < version; ++step) {
            sqlite3_exec(memory_.get(), kSteps[step], nullptr, nullptr, nullptr);
        }
        if (memory_) {
            ReadLayout(memory_.get(), layout_);
        }
    }
    const Layout& Tables() const { return layout_; }
    // The CREATE statements of its tables and indexes that the file lacks.
    std::string MissingIn(sqlite3* file) const {
        std::string sql;
        const Prepared objects = Prepare(
            memory_.get(),
            "SELECT name, sql FROM sqlite_schema WHERE type IN ('table', 'index') AND sql IS NOT "
            "NULL ORDER BY type DESC");
        const Prepared present = Prepare(file, "SELECT 1 FROM sqlite_schema WHERE name = ?1");
        while (objects && present && sqlite3_step(objects.get()) == SQLITE_ROW) {
            sqlite3_reset(present.get());
            sqlite3_bind_text(present.get(), 1, Column(objects.get(), 0).c_str(), -1,
                              SQLITE_TRANSIENT);
            if (sqlite3_step(present.get()) != SQLITE_ROW) {
                sql += Column(objects.get(), 1) + ";";
            }
        }
        return sql;
    }

  private:
    std::unique_ptr<sqlite3, DatabaseCloser> memory_;
    Layout layout_;
};

// Every table of the file is one of the version's, column for column (tables it lacks are
// made on adoption).
bool Matches(const Layout& file, const Layout& version) {
    for (const auto& [table, columns] : file) {
        const auto ours = version.find(table);
        if (ours == version.end() || ours->second != columns) {
            return false;
        }
    }
    return true;
}

bool Execute(sqlite3* handle, const std::string& sql, std::string& message) {
    char* text = nullptr;
    if (sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, &text) == SQLITE_OK) {
        return true;
    }
    message = text ? text : sqlite3_errmsg(handle);
    sqlite3_free(text);
    return false;
}

// Makes what the file lacks of its version (first), runs the steps from version `from` on and
// marks the file, all in one transaction.
bool Migrate(sqlite3* handle, const std::string& path, int from, std::string& error,
             const std::string& first = {}) {
    std::string message;
    bool done = Execute(handle, "BEGIN IMMEDIATE", message) && Execute(handle, first, message);
    for (int step = from; done && step < kNewestVersion; ++step) {
        done = Execute(handle, kSteps[step], message);
    }
    done = done &&
           Execute(handle,
                   "PRAGMA application_id = " + std::to_string(kRelayApplicationId) +
                       "; PRAGMA user_version = " + std::to_string(kNewestVersion),
                   message) &&
           Execute(handle, "COMMIT", message);
    if (!done) {
        std::string ignored;
        Execute(handle, "ROLLBACK", ignored);
        error = "cannot prepare the tables of the database " + path + ": " + message;
    }
    return done;
}

std::string Hex(int64_t value) {
    char text[16];
    (void)std::snprintf(text, sizeof text, "0x%08llX",
                        static_cast<unsigned long long>(static_cast<uint32_t>(value)));
    return text;
}

}  // namespace

int RelaySchemaVersion() {
    return kNewestVersion;
}

bool PrepareRelaySchema(sqlite3* handle, const std::string& path, std::string& error) {
    int64_t application = 0;
    int64_t version = 0;
    Layout tables;
    if (!ReadPragma(handle, "PRAGMA application_id", application) ||
        !ReadPragma(handle, "PRAGMA user_version", version) || !ReadLayout(handle, tables)) {
        error = "cannot use the database " + path + ": " + sqlite3_errmsg(handle);
        return false;
    }
    const std::string notOurs = "the database " + path + " is not one of ostavel-relay";
    if (application == kRelayApplicationId) {
        if (version > kNewestVersion) {
            error = "the database " + path + " was written by a newer ostavel-relay (schema " +
                    "version " + std::to_string(version) + "; this one knows up to " +
                    std::to_string(kNewestVersion) + ")";
            return false;
        }
        if (version < 1) {
            error = notOurs + " (schema version " + std::to_string(version) + ")";
            return false;
        }
        if (version == kNewestVersion) {
            return true;
        }
        Log(LogLevel::Info, kArea, "%s: schema version %lld -> %d", path.c_str(),
            static_cast<long long>(version), kNewestVersion);
        return Migrate(handle, path, static_cast<int>(version), error);
    }
    if (application != 0) {
        error =
            notOurs + ": it belongs to another program (application id " + Hex(application) + ")";
        return false;
    }
    if (tables.empty() && version == 0) {
        return Migrate(handle, path, 0, error);  // a new file
    }
    if (version != 0) {
        error = notOurs + " (it has no application id of ours, and user_version " +
                std::to_string(version) + ")";
        return false;
    }
    // Written before the marks: ours when every table is one of a version's, column for
    // column (the oldest such version: the steps after it make what the file lacks).
    std::vector<Reference> versions;
    for (int adopted = 1; adopted <= kNewestVersion; ++adopted) {
        versions.emplace_back(adopted);
        if (Matches(tables, versions.back().Tables())) {
            Log(LogLevel::Info, kArea,
                "%s: written by an earlier ostavel-relay, marked as ours (schema version %d -> "
                "%d)",
                path.c_str(), adopted, kNewestVersion);
            return Migrate(handle, path, adopted, error, versions.back().MissingIn(handle));
        }
    }
    for (const auto& table : tables) {
        const bool known = std::any_of(versions.begin(), versions.end(), [&](const Reference& v) {
            return Matches({table}, v.Tables());
        });
        if (!known) {
            error = notOurs + ": its table \"" + Printable(table.first) + "\" is not one of ours";
            return false;
        }
    }
    error = notOurs + ": its tables are of no one version of ours";
    return false;
}

#include "store/database.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <utility>

#include "common/log_text.h"

std::unique_ptr<Database> Database::Open(const std::string& path, std::string& error) {
    // Made by us first, so that it (and the WAL files SQLite gives the same mode) is private.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        error = "cannot open the database " + path + ": " + std::strerror(errno);
        return nullptr;
    }
    ::close(fd);
    sqlite3* handle = nullptr;
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
    int result = sqlite3_open_v2(path.c_str(), &handle, flags, nullptr);
    if (result != SQLITE_OK) {
        error = "cannot open the database " + path + ": " +
                (handle ? sqlite3_errmsg(handle) : sqlite3_errstr(result));
        sqlite3_close_v2(handle);
        return nullptr;
    }
    std::unique_ptr<Database> database(new Database(handle, path));
    sqlite3_busy_timeout(handle, 5000);
    // A journal mode change reads the file, so a file that is no database fails here, and
    // a table of our own shows that it can be written.
    char* message = nullptr;
    result = sqlite3_exec(handle,
                          "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; "
                          "PRAGMA foreign_keys=ON; "
                          "CREATE TABLE IF NOT EXISTS relay_meta(key TEXT PRIMARY KEY, value "
                          "INTEGER NOT NULL);",
                          nullptr, nullptr, &message);
    if (result != SQLITE_OK) {
        error =
            "cannot use the database " + path + ": " + (message ? message : sqlite3_errstr(result));
        sqlite3_free(message);
        return nullptr;
    }
    return database;
}

Database::~Database() {
    Checkpoint();
    sqlite3_close_v2(handle);
}

bool Database::Execute(const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(handle, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        Log(LogLevel::Error, "database", "%s: %s", path.c_str(), message ? message : "?");
        sqlite3_free(message);
        return false;
    }
    return true;
}

Statement Database::Prepare(const char* sql) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v3(handle, sql, -1, 0, &statement, nullptr) != SQLITE_OK) {
        Log(LogLevel::Error, "database", "cannot prepare a statement: %s", sqlite3_errmsg(handle));
        return Statement();
    }
    return Statement(statement);
}

int64_t Database::LastInsertId() const {
    return sqlite3_last_insert_rowid(handle);
}

int Database::Changes() const {
    return sqlite3_changes(handle);
}

void Database::Checkpoint() {
    std::lock_guard guard(mutex);
    sqlite3_wal_checkpoint_v2(handle, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
}

Statement::Statement(Statement&& other) noexcept
    : statement(std::exchange(other.statement, nullptr)), failed(other.failed) {}

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        sqlite3_finalize(statement);
        statement = std::exchange(other.statement, nullptr);
        failed = other.failed;
    }
    return *this;
}

Statement::~Statement() {
    sqlite3_finalize(statement);
}

Statement& Statement::Reset() {
    if (statement) {
        sqlite3_reset(statement);
        sqlite3_clear_bindings(statement);
    }
    failed = false;
    return *this;
}

Statement& Statement::Bind(int index, int64_t value) {
    if (statement && sqlite3_bind_int64(statement, index, value) != SQLITE_OK) {
        failed = true;
    }
    return *this;
}

Statement& Statement::Bind(int index, std::string_view text) {
    if (statement && sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()),
                                       SQLITE_TRANSIENT) != SQLITE_OK) {
        failed = true;
    }
    return *this;
}

Statement& Statement::BindNull(int index) {
    if (statement && sqlite3_bind_null(statement, index) != SQLITE_OK) {
        failed = true;
    }
    return *this;
}

bool Statement::Step() {
    if (!statement || failed) {
        failed = true;
        return false;
    }
    const int result = sqlite3_step(statement);
    if (result == SQLITE_ROW) {
        return true;
    }
    if (result != SQLITE_DONE) {
        failed = true;
        Log(LogLevel::Error, "database", "%s", sqlite3_errmsg(sqlite3_db_handle(statement)));
    }
    return false;
}

bool Statement::Run() {
    while (Step()) {
    }
    return !failed;
}

int64_t Statement::Int(int column) const {
    return sqlite3_column_int64(statement, column);
}

std::string Statement::Text(int column) const {
    const unsigned char* text = sqlite3_column_text(statement, column);
    return text ? std::string(reinterpret_cast<const char*>(text),
                              static_cast<size_t>(sqlite3_column_bytes(statement, column)))
                : std::string();
}

bool Statement::IsNull(int column) const {
    return sqlite3_column_type(statement, column) == SQLITE_NULL;
}

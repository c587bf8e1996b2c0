#include "store/database.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "common/log_text.h"
#include "platform/errno_text.h"
#include "store/schema.h"

std::unique_ptr<Database> Database::Open(const std::string& path, std::string& error) {
    // Made by us first, so that it (and the WAL files SQLite gives the same mode) is private.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        error = "cannot open the database " + path + ": " + ErrnoText(errno);
        return nullptr;
    }
    ::close(fd);
    sqlite3* handle = nullptr;
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
    int result = sqlite3_open_v2(path.c_str(), &handle, flags, nullptr);
    if (result != SQLITE_OK) {
        error = "cannot open the database " + path + ": " +
                (handle ? sqlite3_errmsg(handle) : sqlite3_errstr(result));
        // SQLite can hand back a handle even when opening failed, and it must be closed; closing
        // null does nothing.
        sqlite3_close_v2(handle);
        return nullptr;
    }
    // From here the object owns the handle, so the early returns below close it through the
    // destructor.
    std::unique_ptr<Database> database(new Database(handle, path));
    // Set before the schema is looked at, so that a lock held by another process is waited for, up
    // to 5000 ms, instead of failing at once.
    sqlite3_busy_timeout(handle, 5000);
    // The marks and tables are looked at first: a file that is no database, or one of another
    // program or a newer relay, is refused before anything in it changes.
    if (!PrepareRelaySchema(handle, path, error)) {
        return nullptr;
    }
    char* message = nullptr;
    // foreign_keys and synchronous belong to the connection, not the file, so they are set at
    // every opening.
    result = sqlite3_exec(handle,
                          "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; "
                          "PRAGMA foreign_keys=ON;",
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
    sqlite3_close_v2(handle_);
}

bool Database::Execute(const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(handle_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        Log(LogLevel::Error, "database", "%s: %s", path_.c_str(), message ? message : "?");
        sqlite3_free(message);
        return false;
    }
    return true;
}

// On failure the caller gets an empty Statement: binding to it does nothing and Run returns false,
// so no separate check is needed before running it.
Statement Database::Prepare(const char* sql) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v3(handle_, sql, -1, 0, &statement, nullptr) != SQLITE_OK) {
        Log(LogLevel::Error, "database", "cannot prepare a statement: %s", sqlite3_errmsg(handle_));
        return Statement();
    }
    return Statement(statement);
}

int64_t Database::LastInsertId() const {
    return sqlite3_last_insert_rowid(handle_);
}

// Rows touched by the latest INSERT, UPDATE or DELETE on this connection; read it before the lock
// is released.
int Database::Changes() const {
    return sqlite3_changes(handle_);
}

void Database::Checkpoint() {
    // The mutex is not recursive: a caller that still holds Lock() would deadlock here.
    std::lock_guard guard(mutex_);
    sqlite3_wal_checkpoint_v2(handle_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
}

Statement::Statement(Statement&& other) noexcept
    : statement_(std::exchange(other.statement_, nullptr)), failed_(other.failed_) {}

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        // The statement held so far is finalized first, or it would leak; finalizing null does
        // nothing.
        sqlite3_finalize(statement_);
        statement_ = std::exchange(other.statement_, nullptr);
        failed_ = other.failed_;
    }
    return *this;
}

Statement::~Statement() {
    sqlite3_finalize(statement_);
}

Statement& Statement::Reset() {
    if (statement_) {
        sqlite3_reset(statement_);
        // sqlite3_reset alone keeps the bound values, so a parameter left unbound in the next run
        // would silently reuse the old one.
        sqlite3_clear_bindings(statement_);
    }
    failed_ = false;
    return *this;
}

Statement& Statement::Bind(int index, int64_t value) {
    if (statement_ && sqlite3_bind_int64(statement_, index, value) != SQLITE_OK) {
        failed_ = true;
    }
    return *this;
}

Statement& Statement::Bind(int index, std::string_view text) {
    if (statement_ &&
        sqlite3_bind_text(statement_, index, text.data(), static_cast<int>(text.size()),
                          SQLITE_TRANSIENT) != SQLITE_OK) {
        failed_ = true;
    }
    return *this;
}

Statement& Statement::BindNull(int index) {
    if (statement_ && sqlite3_bind_null(statement_, index) != SQLITE_OK) {
        failed_ = true;
    }
    return *this;
}

bool Statement::Step() {
    if (!statement_ || failed_) {
        // A statement that was never prepared is marked failed here, which is how Run comes to
        // report it; one with a failed bind is not executed at all.
        failed_ = true;
        return false;
    }
    const int result = sqlite3_step(statement_);
    if (result == SQLITE_ROW) {
        return true;
    }
    if (result != SQLITE_DONE) {
        failed_ = true;
        Log(LogLevel::Error, "database", "%s", sqlite3_errmsg(sqlite3_db_handle(statement_)));
    }
    return false;
}

bool Statement::Run() {
    while (Step()) {
    }
    return !failed_;
}

// Columns count from 0, while bind indexes start at 1; values are there only after Step returned
// true.
int64_t Statement::Int(int column) const {
    return sqlite3_column_int64(statement_, column);
}

std::string Statement::Text(int column) const {
    // The text is fetched before its byte count, since this call may convert the value and so
    // change its length.
    const unsigned char* text = sqlite3_column_text(statement_, column);
    return text ? std::string(reinterpret_cast<const char*>(text),
                              static_cast<size_t>(sqlite3_column_bytes(statement_, column)))
                : std::string();
}

bool Statement::IsNull(int column) const {
    return sqlite3_column_type(statement_, column) == SQLITE_NULL;
}

// The relay's one SQLite file (WAL mode) and RAII for its statements. Every user takes the
// lock for the whole of what it does, so a row is never seen half written by another thread.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

class Statement;

class Database {
  public:
    // Opens (or creates) the file with the relay's tables (schema.h); nothing and a message
    // naming the file when it cannot be opened, is not a database, is the database of another
    // program or of a newer relay, or cannot be written.
    static std::unique_ptr<Database> Open(const std::string& path, std::string& error);
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    std::unique_lock<std::mutex> Lock() { return std::unique_lock(mutex_); }
    // Runs SQL without results; false (and the error logged) when it failed. Lock held.
    bool Execute(const char* sql);
    // Prepares a statement for repeated use. Lock held while it is used.
    Statement Prepare(const char* sql);
    int64_t LastInsertId() const;
    int Changes() const;
    const std::string& Path() const { return path_; }
    // Writes the WAL back into the main file; called at shutdown.
    void Checkpoint();

  private:
    Database(sqlite3* openHandle, std::string filePath)
        : handle_(openHandle), path_(std::move(filePath)) {}

    sqlite3* handle_;
    std::string path_;
    std::mutex mutex_;

    friend class Statement;
};

class Statement {
  public:
    Statement() = default;
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    bool Valid() const { return statement_ != nullptr; }
    // Clears earlier bindings and results; every Run starts from here.
    Statement& Reset();
    Statement& Bind(int index, int64_t value);
    Statement& Bind(int index, std::string_view text);
    Statement& BindNull(int index);
    // Steps once: true while a row is there. Errors are logged and end the rows.
    bool Step();
    // Steps to the end; false on an error (e.g. a full disk).
    bool Run();

    int64_t Int(int column) const;
    std::string Text(int column) const;
    bool IsNull(int column) const;

  private:
    explicit Statement(sqlite3_stmt* prepared) : statement_(prepared) {}

    sqlite3_stmt* statement_ = nullptr;
    bool failed_ = false;

    friend class Database;
};

/*
 * Opens a SQLite file for a single call, either to read rows or to run statements, and closes it
 * again before returning, so no connection outlives a call.
 */
#include "sqlite_file.h"

#include <sqlite3.h>

std::vector<std::vector<std::string>> QueryFile(const std::filesystem::path& path,
                                                const std::string& sql) {
    std::vector<std::vector<std::string>> rows;
    sqlite3* handle = nullptr;
    if (sqlite3_open_v2(path.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(handle, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK) {
            while (sqlite3_step(statement) == SQLITE_ROW) {
                std::vector<std::string>& row = rows.emplace_back();
                for (int column = 0; column < sqlite3_column_count(statement); ++column) {
                    // The pointer is valid only until the next step, so the text is copied. An SQL
                    // NULL comes back as a null pointer and reads as an empty string here.
                    const unsigned char* text = sqlite3_column_text(statement, column);
                    row.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
                }
            }
        }
        sqlite3_finalize(statement);
    }
    // SQLite usually hands out a handle even when opening fails, so it is closed on both paths.
    sqlite3_close(handle);
    return rows;
}

std::string RunOnFile(const std::filesystem::path& path, const std::string& sql) {
    // SQLite creates a missing file but not its folders.
    std::filesystem::create_directories(path.parent_path());
    sqlite3* handle = nullptr;
    if (sqlite3_open(path.c_str(), &handle) != SQLITE_OK) {
        sqlite3_close(handle);
        return "cannot open " + path.string();
    }
    char* message = nullptr;
    std::string error;
    if (sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
        error = message ? message : "failed";
    }
    sqlite3_free(message);
    sqlite3_close(handle);
    return error;
}

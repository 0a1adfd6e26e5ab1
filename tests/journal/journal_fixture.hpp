/*
 * Opens a fresh SQLite connection for each piece of SQL and closes it before returning, so tests
 * can plant or count rows without going through the store. The other helpers write a file along
 * with its missing folders and build a trade in memory. Nothing is kept between calls.
 */
#pragma once
// A journal folder of its own and raw access to its database file, for the journal tests.
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "corvane_backtester/journal/records.hpp"
#include "corvane_backtester/journal/store.hpp"
#include "process.hpp"

namespace corvane::testing {

// Runs SQL on the journal file through a second connection, as another program would.
inline void raw_sql(const std::filesystem::path& db_file, const std::string& sql) {
    sqlite3* db = nullptr;
    sqlite3_open(db_file.c_str(), &db);
    char* error = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
    // Copied before sqlite3_free releases the text, so the connection can be closed first and the
    // throw still has its message.
    const std::string message = error ? error : "";
    sqlite3_free(error);
    sqlite3_close(db);
    if (rc != SQLITE_OK) throw std::runtime_error(message);
}

inline long long raw_count(const std::filesystem::path& db_file, const std::string& sql) {
    sqlite3* db = nullptr;
    sqlite3_open(db_file.c_str(), &db);
    sqlite3_stmt* stmt = nullptr;
    // Stays -1 when the SQL does not prepare or gives no row, a value COUNT(*) cannot return.
    long long n = -1;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW) {
        n = sqlite3_column_int64(stmt, 0);
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return n;
}

inline void write_text(const std::filesystem::path& file, const std::string& text) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

// Only built, not stored; the new id keeps two samples apart.
inline journal::TradeRecord sample_trade(const std::string& account_id, common::UtcMicros entry) {
    journal::TradeRecord t;
    t.id = journal::new_id();
    t.account_id = account_id;
    t.source = "manual";
    t.symbol = "EURUSD";
    t.direction = "long";
    t.entry_time = entry;
    t.entry_price = 1.1;
    t.volume = 1.0;
    t.created_at = t.updated_at = common::now_utc();
    return t;
}

}  // namespace corvane::testing

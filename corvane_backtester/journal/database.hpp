#pragma once

// The journal's one SQLite connection: the shared connection helper under the journal's name, so
// its failures read "la base de datos del diario ...".

#include <filesystem>

#include "corvane_backtester/common/sqlite.hpp"

namespace corvane::journal {

using SqlValue = common::SqlValue;
using Statement = common::SqlStatement;
using StatementLease = common::SqlStatementLease;
using common::migration_version;

// Only the store opens it, and the store uses it (statements included) under its own lock only:
// SQLite's lock around every call would be a second one.
class Database : public common::SqliteDatabase {
public:
    explicit Database(const std::filesystem::path& file)
        : SqliteDatabase(file, " del diario", Threading::one_thread_at_a_time) {}
};

}  // namespace corvane::journal

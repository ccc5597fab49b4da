// Small RAII layer over SQLite: prepared statements that are always finalised.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kl {

std::string sqlite_message(sqlite3* db);

// Runs statements that return no rows; the error is the library's message.
Status sqlite_exec(sqlite3* db, const char* sql);

class Statement {
public:
    static Result<Statement> prepare(sqlite3* db, std::string_view sql);
    Statement(Statement&& o) noexcept : stmt_(o.stmt_) { o.stmt_ = nullptr; }
    Statement& operator=(Statement&& o) noexcept;
    Statement(const Statement&) = delete;
    ~Statement();

    // Parameters are numbered from 1, as in "?1".
    Status bind_text(int i, std::string_view v);
    Status bind_blob(int i, const void* data, size_t size);
    Status bind_int64(int i, int64_t v);
    Status bind_double(int i, double v);
    Status bind_null(int i);

    // SQLITE_ROW, SQLITE_DONE or an error code.
    int step();
    void reset();

    int column_type(int i) const { return sqlite3_column_type(stmt_, i); }
    int64_t column_int64(int i) const { return sqlite3_column_int64(stmt_, i); }
    double column_double(int i) const { return sqlite3_column_double(stmt_, i); }
    std::string column_text(int i) const;
    const void* column_blob(int i) const { return sqlite3_column_blob(stmt_, i); }
    int column_bytes(int i) const { return sqlite3_column_bytes(stmt_, i); }

    sqlite3_stmt* get() const { return stmt_; }
    sqlite3* db() const { return sqlite3_db_handle(stmt_); }

private:
    explicit Statement(sqlite3_stmt* s) : stmt_(s) {}
    Status check(int rc);
    sqlite3_stmt* stmt_ = nullptr;
};

}  // namespace kl

/*
 * Wraps SQLite calls so that failures return a Status with the library's message. A Statement owns
 * its prepared handle and finalises it on destruction or move assignment.
 */
#include "base/sqlite_util.h"

namespace kl {

std::string sqlite_message(sqlite3* db) {
    const char* m = db ? sqlite3_errmsg(db) : nullptr;
    return m ? m : "unknown database error";
}

Status sqlite_exec(sqlite3* db, const char* sql) {
    char* err = nullptr;
    int rc = sqlite3_exec(db, sql, nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        // The message that exec allocated is preferred over the connection's, and it is freed
        // either way.
        std::string msg = err ? err : sqlite_message(db);
        sqlite3_free(err);
        return make_error(msg);
    }
    return {};
}

Result<Statement> Statement::prepare(sqlite3* db, std::string_view sql) {
    sqlite3_stmt* s = nullptr;
    int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &s, nullptr);
    if (rc != SQLITE_OK) {
        // A failed prepare may still have set a handle, so it is finalised; finalising null is a
        // no-op in SQLite.
        sqlite3_finalize(s);
        return make_error(sqlite_message(db));
    }
    return Statement(s);
}

Statement& Statement::operator=(Statement&& o) noexcept {
    if (this != &o) {
        sqlite3_finalize(stmt_);
        stmt_ = o.stmt_;
        o.stmt_ = nullptr;
    }
    return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

Status Statement::check(int rc) {
    if (rc != SQLITE_OK) return make_error(sqlite_message(db()));
    return {};
}

Status Statement::bind_text(int i, std::string_view v) {
    return check(sqlite3_bind_text64(stmt_, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}
Status Statement::bind_blob(int i, const void* data, size_t size) {
    // A null pointer would bind SQL NULL, so when data is null an empty literal is passed and
    // binds a blob.
    return check(sqlite3_bind_blob64(stmt_, i, data ? data : "", size, SQLITE_TRANSIENT));
}
Status Statement::bind_int64(int i, int64_t v) { return check(sqlite3_bind_int64(stmt_, i, v)); }
Status Statement::bind_double(int i, double v) { return check(sqlite3_bind_double(stmt_, i, v)); }
Status Statement::bind_null(int i) { return check(sqlite3_bind_null(stmt_, i)); }

int Statement::step() { return sqlite3_step(stmt_); }
void Statement::reset() {
    sqlite3_reset(stmt_);
    // Reset alone keeps the earlier bindings; clearing them makes unbound parameters NULL on the
    // next run.
    sqlite3_clear_bindings(stmt_);
}

std::string Statement::column_text(int i) const {
    const unsigned char* t = sqlite3_column_text(stmt_, i);
    // A NULL column gives an empty string. The length comes from column_bytes, so embedded zero
    // bytes are kept.
    if (!t) return {};
    return std::string(reinterpret_cast<const char*>(t), static_cast<size_t>(sqlite3_column_bytes(stmt_, i)));
}

}  // namespace kl

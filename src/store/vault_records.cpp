/*
 * Keeps two tables: QuarantinedFiles maps an original path to where the file was moved and its
 * name, and RetainedLinks maps an original path to a kept path and a link kind. Every public
 * function holds the connection mutex while it touches the database. Multi-row writes run through
 * in_write_transaction, so they commit or roll back together. Errors carry an ErrorKind taken from
 * SQLite's result code by db_error. The list functions silently skip malformed rows, a single
 * QuarantinedFiles lookup turns one into a BadInput error, and file sizes come from stat.
 */
#include "store/vault_records.h"

#include <sys/stat.h>

#include <mutex>

#include "base/sqlite_util.h"
#include "base/utf8.h"

namespace kl {

namespace {

constexpr const char* kLookup =
    "SELECT OriginalPath, QuarantinedPath, FileName FROM QuarantinedFiles WHERE OriginalPath = ?1";
constexpr const char* kList = "SELECT OriginalPath, QuarantinedPath, FileName FROM QuarantinedFiles";
constexpr const char* kDelete = "DELETE FROM QuarantinedFiles WHERE OriginalPath = ?1";
constexpr const char* kInsert =
    "INSERT OR REPLACE INTO QuarantinedFiles (OriginalPath, QuarantinedPath, FileName) VALUES (?1, ?2, ?3)";
constexpr const char* kDeleteCacheRow = "DELETE FROM AudioFiles WHERE FilePath = ?1";
constexpr const char* kDeleteLink = "DELETE FROM RetainedLinks WHERE OriginalPath = ?1";
constexpr const char* kInsertLink =
    "INSERT OR REPLACE INTO RetainedLinks (OriginalPath, KeptPath, Kind) VALUES (?1, ?2, ?3)";
constexpr const char* kLookupLink = "SELECT OriginalPath, KeptPath, Kind FROM RetainedLinks WHERE OriginalPath = ?1";
constexpr const char* kListLinks = "SELECT OriginalPath, KeptPath, Kind FROM RetainedLinks";

// Every kind other than Hard is stored as "symbolic". read_link_row accepts exactly these two
// strings back.
const char* kind_name(RetainedLinkKind k) { return k == RetainedLinkKind::Hard ? "hard" : "symbolic"; }

// Masking with 0xff reduces an extended code to its primary code, so, for example, any
// SQLITE_BUSY_ variant maps to Busy. Unlisted codes are Internal.
ErrorKind kind_of_result_code(int rc) {
    switch (rc & 0xff) {
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
            return ErrorKind::Busy;
        case SQLITE_FULL:
            return ErrorKind::NoSpace;
        case SQLITE_READONLY:
        case SQLITE_PERM:
        case SQLITE_AUTH:
            return ErrorKind::Permission;
        case SQLITE_CANTOPEN:
            return ErrorKind::NotFound;
        default:
            return ErrorKind::Internal;
    }
}

// The connection's last failure: its text, of the kind its result code names.
Error db_error(sqlite3* db, std::string_view context = {}) {
    // Uses the extended code of the connection's last failure, with the context prepended to the
    // message.
    return Error{kind_of_result_code(sqlite3_extended_errcode(db)), std::string(context) + sqlite_message(db)};
}

Status exec(sqlite3* db, const char* sql) {
    // No message buffer is asked for; the text comes from the connection through db_error.
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return db_error(db);
    return {};
}

// Prepares `sql` and binds the texts to ?1, ?2, ...
Result<Statement> prepare_with(sqlite3* db, const char* sql, std::initializer_list<std::string_view> texts) {
    // Texts are bound in initializer order, starting at ?1. A bind failure reports the
    // connection's message.
    auto st = Statement::prepare(db, sql);
    if (!st) return db_error(db);
    int i = 1;
    for (std::string_view t : texts) {
        if (!st->bind_text(i++, t)) return db_error(db);
    }
    return st;
}

Status run(sqlite3* db, const char* sql, std::initializer_list<std::string_view> texts) {
    auto st = prepare_with(db, sql, texts);
    if (!st) return std::move(st).take_error();
    // Steps once. SQLITE_ROW is accepted, so the helper serves statements that return rows as well
    // as writes.
    int rc = st->step();
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) return db_error(db);
    return {};
}

// The three columns of a row, when all are UTF-8 text.
std::optional<QuarantineRecord> read_row(const Statement& st) {
    // Fields are filled in the SELECT order of kLookup and kList. A non-text column or invalid
    // UTF-8 in any of the three rejects the row.
    QuarantineRecord r;
    std::string* fields[] = {&r.original_path, &r.quarantined_path, &r.file_name};
    for (int i = 0; i < 3; ++i) {
        if (st.column_type(i) != SQLITE_TEXT) return std::nullopt;
        *fields[i] = st.column_text(i);
        if (!is_valid_utf8(*fields[i])) return std::nullopt;
    }
    return r;
}

// A link row, when its columns are text and its kind one of ours.
std::optional<RetainedLink> read_link_row(const Statement& st) {
    RetainedLink l;
    for (int i = 0; i < 3; ++i) {
        if (st.column_type(i) != SQLITE_TEXT) return std::nullopt;
    }
    l.original_path = st.column_text(0);
    l.kept_path = st.column_text(1);
    const std::string kind = st.column_text(2);
    if (kind == "hard") l.kind = RetainedLinkKind::Hard;
    else if (kind == "symbolic") l.kind = RetainedLinkKind::Symbolic;
    else return std::nullopt;
    return l;
}

uint64_t size_or_zero(const std::string& path) {
    struct stat s;
    // stat follows symbolic links. A missing or unreadable file gives 0, never an error.
    return ::stat(path.c_str(), &s) == 0 ? static_cast<uint64_t>(s.st_size) : 0;
}

// The caller must already hold the connection mutex; record_quarantine calls this inside its
// transaction.
Result<std::optional<QuarantineRecord>> lookup_locked(sqlite3* db, std::string_view original_path) {
    auto st = prepare_with(db, kLookup, {original_path});
    if (!st) return std::move(st).take_error();
    int rc = st->step();
    if (rc == SQLITE_DONE) return std::optional<QuarantineRecord>();
    if (rc != SQLITE_ROW) return db_error(db);
    auto r = read_row(*st);
    if (!r) return make_error(ErrorKind::BadInput, "Invalid text in a QuarantinedFiles row");
    return r;
}

// Runs `body` inside a write transaction taken at once, committed when it succeeds and
// rolled back otherwise. A failure to begin is reported with `begin_context`.
template <class F>
auto in_write_transaction(sqlite3* db, std::string_view begin_context, F body) -> decltype(body()) {
    // BEGIN IMMEDIATE takes the write lock at once, so no other writer can change the tables
    // between the body's read and its writes. If begin fails, the body never runs.
    if (auto s = exec(db, "BEGIN IMMEDIATE"); !s) return with_context(std::move(s).take_error(), begin_context);
    auto result = body();
    if (result.ok()) {
        // On a failed commit, the body's result is dropped and the commit error, prefixed with
        // begin_context, is returned after a rollback attempt.
        if (auto s = exec(db, "COMMIT"); !s) {
            (void)exec(db, "ROLLBACK");
            return with_context(std::move(s).take_error(), begin_context);
        }
        return result;
    }
    (void)exec(db, "ROLLBACK");
    // The rollback's own result is ignored so that the body's error is what the caller sees.
    return result;
}

}  // namespace

Result<std::optional<ListedQuarantineRecord>> lookup_quarantine_record(DbManager& db, std::string_view original_path) {
    std::optional<QuarantineRecord> found;
    {
        std::lock_guard lock(db.connection->mutex);
        auto r = lookup_locked(db.connection->db, original_path);
        if (!r) return std::move(r).take_error();
        found = std::move(*r);
    }
    if (!found) return std::optional<ListedQuarantineRecord>();
    uint64_t size = size_or_zero(found->quarantined_path);
    return std::optional<ListedQuarantineRecord>(ListedQuarantineRecord{std::move(*found), size});
}

Result<std::vector<ListedQuarantineRecord>> list_quarantine_records(DbManager& db) {
    std::vector<ListedQuarantineRecord> out;
    {
        std::lock_guard lock(db.connection->mutex);
        sqlite3* conn = db.connection->db;
        auto st = Statement::prepare(conn, kList);
        if (!st) return db_error(conn);
        for (;;) {
            int rc = st->step();
            if (rc == SQLITE_DONE) break;
            if (rc != SQLITE_ROW) return db_error(conn);
            // Rows failing read_row are skipped. A size of 0 is the placeholder, filled in after
            // the lock is released.
            if (auto r = read_row(*st)) out.push_back({std::move(*r), 0});
        }
    }
    // The sizes are read with the lock released: a slow or sleeping drive holds no one up.
    for (auto& r : out) r.file_size = size_or_zero(r.record.quarantined_path);
    return out;
}

Status delete_quarantine_record(DbManager& db, std::string_view original_path) {
    constexpr const char* kContext = "Failed to delete from QuarantinedFiles: ";
    std::lock_guard lock(db.connection->mutex);
    sqlite3* conn = db.connection->db;
    return in_write_transaction(conn, kContext, [&]() -> Status {
        // The link row goes first, then the record, in one transaction. A path with no rows
        // deletes nothing and still succeeds.
        for (const char* sql : {kDeleteLink, kDelete}) {
            if (auto s = run(conn, sql, {original_path}); !s) return with_context(std::move(s).take_error(), kContext);
        }
        return {};
    });
}

// Within one transaction: read the record already stored for the original path, delete the
// AudioFiles row of cache_path, replace any link with the new one or with none, and insert the
// record. The earlier record is returned so that withdraw_quarantine can reinstate it.
Result<std::optional<QuarantineRecord>> record_quarantine(DbManager& db, std::string_view cache_path,
                                                         const QuarantineRecord& record,
                                                         const std::optional<RetainedLink>& link) {
    std::lock_guard lock(db.connection->mutex);
    sqlite3* conn = db.connection->db;
    return in_write_transaction(conn, "Failed to delete file: ", [&]() -> Result<std::optional<QuarantineRecord>> {
        auto previous = lookup_locked(conn, record.original_path);
        if (!previous) return with_context(std::move(previous).take_error(), "Failed to insert into QuarantinedFiles: ");
        if (auto s = run(conn, kDeleteCacheRow, {cache_path}); !s) {
            return with_context(std::move(s).take_error(), "Failed to delete file: ");
        }
        if (auto s = run(conn, kDeleteLink, {record.original_path}); !s) {
            return with_context(std::move(s).take_error(), "Failed to insert into QuarantinedFiles: ");
        }
        if (auto s = run(conn, kInsert, {record.original_path, record.quarantined_path, record.file_name}); !s) {
            return with_context(std::move(s).take_error(), "Failed to insert into QuarantinedFiles: ");
        }
        if (link) {
            if (auto s = run(conn, kInsertLink, {link->original_path, link->kept_path, kind_name(link->kind)}); !s) {
                return with_context(std::move(s).take_error(), "Failed to insert into QuarantinedFiles: ");
            }
        }
        return previous;
    });
}

// Reverses the table writes of record_quarantine: the link is removed, then the previous record is
// reinstated or, when there was none, the row is deleted. The deleted AudioFiles row and any
// earlier link are not put back.
Status withdraw_quarantine(DbManager& db, const QuarantineRecord& record,
                           const std::optional<QuarantineRecord>& previous) {
    constexpr const char* kContext = "Failed to delete from QuarantinedFiles: ";
    std::lock_guard lock(db.connection->mutex);
    sqlite3* conn = db.connection->db;
    return in_write_transaction(conn, kContext, [&]() -> Status {
        Status s = run(conn, kDeleteLink, {record.original_path});
        if (s) {
            s = previous ? run(conn, kInsert, {previous->original_path, previous->quarantined_path, previous->file_name})
                         : run(conn, kDelete, {record.original_path});
        }
        if (!s) return with_context(std::move(s).take_error(), kContext);
        return {};
    });
}

// A single statement with no explicit transaction. When a link is given, its own original_path is
// the key and the argument is not used; with no link, the argument's row is deleted.
Status record_retained_link(DbManager& db, std::string_view original_path, const std::optional<RetainedLink>& link) {
    std::lock_guard lock(db.connection->mutex);
    Status s = link ? run(db.connection->db, kInsertLink, {link->original_path, link->kept_path, kind_name(link->kind)})
                    : run(db.connection->db, kDeleteLink, {original_path});
    if (!s) return with_context(std::move(s).take_error(), "Failed to insert into RetainedLinks: ");
    return {};
}

Result<std::optional<RetainedLink>> lookup_retained_link(DbManager& db, std::string_view original_path) {
    std::lock_guard lock(db.connection->mutex);
    sqlite3* conn = db.connection->db;
    auto st = prepare_with(conn, kLookupLink, {original_path});
    if (!st) return std::move(st).take_error();
    int rc = st->step();
    if (rc == SQLITE_DONE) return std::optional<RetainedLink>();
    if (rc != SQLITE_ROW) return db_error(conn);
    // A row with non-text columns or an unknown kind gives an empty result, the same as no row.
    return read_link_row(*st);
}

Result<std::vector<RetainedLink>> list_retained_links(DbManager& db) {
    std::lock_guard lock(db.connection->mutex);
    sqlite3* conn = db.connection->db;
    auto st = Statement::prepare(conn, kListLinks);
    if (!st) return db_error(conn);
    std::vector<RetainedLink> out;
    for (;;) {
        int rc = st->step();
        if (rc == SQLITE_DONE) return out;
        if (rc != SQLITE_ROW) return db_error(conn);
        // Malformed rows are skipped; the list is returned once stepping reaches SQLITE_DONE.
        if (auto l = read_link_row(*st)) out.push_back(std::move(*l));
    }
}

}  // namespace kl

// The quarantine vault's records: one QuarantinedFiles row per file moved into the vault,
// keyed by the path it came from. Every operation holds the DbManager lock for its own
// statements only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "store/database.h"

namespace kl {

struct QuarantineRecord {
    std::string original_path;     // OriginalPath: where the file was (the key)
    std::string quarantined_path;  // QuarantinedPath: where it is in the vault
    std::string file_name;         // FileName: its name, or "Unknown"
};

// A record with the size of its vault file as found when it was read (0 when that file
// cannot be examined).
struct ListedQuarantineRecord {
    QuarantineRecord record;
    uint64_t file_size = 0;
};

// The link a quarantine left at a record's original path, leading to the file the user
// keeps: a second name of that file, or a symbolic link to it.
enum class RetainedLinkKind { Hard, Symbolic };

struct RetainedLink {
    std::string original_path;  // where the link stands: the record's key
    std::string kept_path;      // the file it leads to, absolute and normal
    RetainedLinkKind kind = RetainedLinkKind::Hard;
};

// Database errors carry the database's text and a kind from its result code (a locked
// database is Busy, a full disk NoSpace, a read-only file Permission).

Result<std::optional<ListedQuarantineRecord>> lookup_quarantine_record(DbManager& db, std::string_view original_path);

// In the order the database returns them. A row whose columns are not UTF-8 text is left out.
Result<std::vector<ListedQuarantineRecord>> list_quarantine_records(DbManager& db);

// Deletes the record and its retained link, if any, in one transaction. Deleting no row
// is success. Error: "Failed to delete from QuarantinedFiles: " and the cause.
Status delete_quarantine_record(DbManager& db, std::string_view original_path);

// In one write transaction: the fingerprint cache row of `cache_path` goes and `record`
// takes the place of any record of its original path (and of that record's retained
// link), whose previous content is handed back so that a failed move can put it back.
// `link`, when given, is noted with it: the link the quarantine means to leave. Errors: "Failed to delete file: " (the cache
// row, or the write lock not obtained) or "Failed to insert into QuarantinedFiles: ", with
// the cause; nothing is changed then.
Result<std::optional<QuarantineRecord>> record_quarantine(DbManager& db, std::string_view cache_path,
                                                         const QuarantineRecord& record,
                                                         const std::optional<RetainedLink>& link = std::nullopt);

// Undoes record_quarantine after a failed move: the previous record back (without a
// link), or none.
Status withdraw_quarantine(DbManager& db, const QuarantineRecord& record,
                           const std::optional<QuarantineRecord>& previous);

// Notes the link left at a record's original path, or with none, that none was left.
// Error: "Failed to insert into RetainedLinks: " and the cause.
Status record_retained_link(DbManager& db, std::string_view original_path, const std::optional<RetainedLink>& link);

// The link left at `original_path`, if one was noted.
Result<std::optional<RetainedLink>> lookup_retained_link(DbManager& db, std::string_view original_path);

// Every noted link, in the order the database returns them.
Result<std::vector<RetainedLink>> list_retained_links(DbManager& db);

}  // namespace kl

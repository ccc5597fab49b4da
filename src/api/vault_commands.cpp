/*
 * Registers the vault commands: quarantining a file, listing, restoring and forgetting vault
 * records, copying tags between files and exporting a folder tree. Each handler reads its path
 * arguments first, each with the context text its failure should carry. It then takes the injected
 * database, builds a request and hands it to the vault's operation. null_or turns a plain status
 * into a null answer or the status's error. The export alone reports to the page while it runs,
 * through an ExportEvents bound to the application handle.
 */
#include "api/vault_commands.h"

#include "api/command_table.h"
#include "api/vault_codecs.h"
#include "api/vault_events.h"
#include "store/vault_records.h"
#include "vault/export.h"
#include "vault/quarantine.h"
#include "vault/restore.h"
#include "vault/tag_transfer.h"

namespace kl {

namespace {

// The context text of a quarantine path that cannot be used at all (it holds a NUL character).
constexpr const char* kIntoVault = "Failed to move file to quarantine: ";

// Moves the error out of the status, so the caller's answer carries it unchanged.
Result<Answer> null_or(Status s) {
    if (!s) return std::move(s).take_error();
    return Answer::null();
}

}  // namespace

void register_vault_commands(CommandTable& t) {
    t.add("quarantine_file", RunsOn::Task, [](const Args& a, AppHandle& app) -> Result<Answer> {
        auto file_path = a.path("filePath", kIntoVault);
        if (!file_path) return std::move(file_path).take_error();
        auto quarantine_dir = a.path("quarantineDir", kIntoVault);
        if (!quarantine_dir) return std::move(quarantine_dir).take_error();
        auto source_dir = a.path("sourceDir", kIntoVault);  // required by the page's contract, not used
        if (!source_dir) return std::move(source_dir).take_error();
        // Unlike the paths above, this one may be absent; its failure carries the same quarantine
        // context.
        auto retained = a.optional_path("originalRetainedPath", kIntoVault);
        if (!retained) return std::move(retained).take_error();
        auto link_type = a.optional_string("linkType");
        if (!link_type) return std::move(link_type).take_error();
        auto db = injected<DbManager>(a, app, "dbManager");
        if (!db) return std::move(db).take_error();

        QuarantineRequest request{std::move(*file_path), std::move(*quarantine_dir), std::move(*retained),
                                  link_type_named(*link_type)};
        // Only the failure of the move matters here; its value is not used in the answer.
        auto done = quarantine_move(**db, request);
        if (!done) return std::move(done).take_error();
        return Answer::null();  // a link that could not be made does not fail the quarantine
    });
    t.add("get_quarantined_files", RunsOn::OffTheLoop, [](const Args& a, AppHandle& app) -> Result<Answer> {
        auto db = injected<DbManager>(a, app, "dbManager");
        if (!db) return std::move(db).take_error();
        auto records = list_quarantine_records(**db);
        if (!records) return std::move(records).take_error();
        return Answer::json(quarantined_files_json(*records));
    });
    t.add("restore_quarantined_file", RunsOn::Task, [](const Args& a, AppHandle& app) -> Result<Answer> {
        // The context text names the move back, so a bad path reads as a failed restore.
        auto original = a.path("originalPath", "Failed to move file back to original location: ");
        if (!original) return std::move(original).take_error();
        auto db = injected<DbManager>(a, app, "dbManager");
        if (!db) return std::move(db).take_error();
        return null_or(restore_from_vault(**db, *original));
    });
    t.add("clear_quarantine_database_records", RunsOn::OffTheLoop, [](const Args& a, AppHandle& app) -> Result<Answer> {
        auto db = injected<DbManager>(a, app, "dbManager");
        if (!db) return std::move(db).take_error();
        return null_or(forget_missing_vault_files(**db));
    });
    t.add("copy_metadata_tags", RunsOn::OffTheLoop, [](const Args& a, AppHandle& app) -> Result<Answer> {
        // Source and destination carry different context texts, so the page can tell which path
        // was bad.
        auto src = a.path("srcPath", "Failed to read source tag: ");
        if (!src) return std::move(src).take_error();
        auto dest = a.path("destPath", "Failed to read destination tag: ");
        if (!dest) return std::move(dest).take_error();
        auto db = injected<DbManager>(a, app, "dbManager");
        if (!db) return std::move(db).take_error();
        return null_or(transfer_tags(**db, *src, *dest));
    });
    t.add("export_directory", RunsOn::Task, [](const Args& a, AppHandle& app) -> Result<Answer> {
        auto source = a.path("sourceDir", "Failed to copy file: ");
        if (!source) return std::move(source).take_error();
        auto target = a.path("targetDir", "Failed to create destination directory: ");
        if (!target) return std::move(target).take_error();
        // Read as plain text, not as a path; any value other than the two named modes exports
        // flat.
        auto mode = a.string("structureMode");
        if (!mode) return std::move(mode).take_error();
        auto db = injected<DbManager>(a, app, "dbManager");
        if (!db) return std::move(db).take_error();
        // Declared before the request, it outlives the export_tree call it is given to.
        ExportEvents events(app);
        ExportRequest request{std::move(*source), std::move(*target), structure_mode_named(*mode)};
        return null_or(export_tree(**db, request, events));
    });
}

}  // namespace kl

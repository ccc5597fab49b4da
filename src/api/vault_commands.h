// The vault commands: quarantine_file, get_quarantined_files, restore_quarantined_file,
// clear_quarantine_database_records, export_directory and copy_metadata_tags.
#pragma once

namespace kl {

class CommandTable;

void register_vault_commands(CommandTable& table);

}  // namespace kl

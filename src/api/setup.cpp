#include "api/setup.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "base/atomic_file.h"
#include "base/fatal.h"
#include "config/app_config.h"
#include "platform/audio_output.h"
#include "platform/data_folder.h"
#include "platform/paths.h"
#include "platform/storage_profile.h"
#include "player/player_state.h"
#include "scan/session.h"
#include "store/database.h"

namespace kl {

namespace fs = std::filesystem;

namespace {

// The folders this run made pending files in, for the next start to look through.
constexpr const char* kPendingFoldersName = "pending-folders";

// A leftover cache folder of older versions. A link is removed, never what it points to;
// a plain file of that name is left alone. Failures are ignored.
void remove_legacy_cache_folder(const fs::path& data_dir) {
    fs::path legacy = data_dir / "fingerprint_cache";
    std::error_code ec;
    if (!fs::is_directory(legacy, ec)) return;  // links followed: only a folder counts
    if (fs::is_symlink(fs::symlink_status(legacy, ec))) {
        fs::remove(legacy, ec);
        return;
    }
    fs::remove_all(legacy, ec);
}

}  // namespace

Result<fs::path> data_folder() {
    auto base = local_app_data_dir();
    if (!base) return std::move(base).take_error();
    return *base / config::kIdentifier;
}

Status setup_app(AppHandle& app) {
    (void)storage_profile();

    auto folder = data_folder();
    if (!folder) return std::move(folder).take_error();
    const fs::path data_dir = *folder;

    std::error_code ec;
    fs::create_directories(data_dir, ec);
    if (ec) return make_error(error_kind_of(ec), ec.message());
    if (!fs::is_directory(data_dir, ec)) return errno_error(ENOTDIR);

    // Nothing in the folder is touched before it is ours.
    if (auto s = own_data_folder(data_dir); !s) return s;
    remove_legacy_cache_folder(data_dir);
    // What a killed process was writing (a copy on its way into the vault, tags on their
    // way into a kept file) goes; then this run notes where it writes.
    remove_pending_files_noted_in(data_dir / kPendingFoldersName);
    note_pending_folders_in(data_dir / kPendingFoldersName);

    const fs::path db_path = data_dir / kDatabaseFileName;
    const bool created_now = !fs::exists(fs::symlink_status(db_path, ec));
    auto db = open_database_file(db_path);
    if (!db) return std::move(db).take_error();
    if (auto s = repair_damaged_database(*db, db_path); !s) return s;
    auto connection = std::make_shared<LockedConnection>();
    connection->db = *db;
    if (auto s = open_cache_database(*connection, created_now); !s) return s;
    app.states.manage(new DbManager{connection});

    auto* scan = new ScanState();
    scan->folders = look_up_scan_folders();
    app.states.manage(scan);

    auto output = open_audio_output();
    if (!output) return make_error("Failed to initialise audio output stream: " + output.error());
    auto sink = attach_playback_sink(**output);
    if (!sink) return make_error("Failed to initialise playback sink: " + sink.error());
    auto* player = new AudioPlayerState();
    player->sink->sink = *sink;
    app.states.manage(player);
    return {};
}

void fail_setup(const std::string& error) {
    fatal("Failed to setup app: error encountered during setup hook: " + error);
}

}  // namespace kl

#include "api/setup.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "base/fatal.h"
#include "config/app_config.h"
#include "platform/audio_output.h"
#include "platform/paths.h"
#include "platform/storage_profile.h"
#include "player/player_state.h"
#include "scan/session.h"
#include "store/database.h"

namespace kl {

namespace fs = std::filesystem;

namespace {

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

Status setup_app(AppHandle& app) {
    (void)storage_profile();

    auto base = local_app_data_dir();
    if (!base) return std::move(base).take_error();
    fs::path data_dir = *base / config::kIdentifier;

    std::error_code ec;
    fs::create_directories(data_dir, ec);
    if (ec) return make_error(error_kind_of(ec), ec.message());
    if (!fs::is_directory(data_dir, ec)) return errno_error(ENOTDIR);

    remove_legacy_cache_folder(data_dir);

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

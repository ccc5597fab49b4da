// Vault benchmark: the time to quarantine 1,000 files and restore them again, with the
// vault on the library's volume (renames) and on another volume (copies flushed to disk,
// then the source removed), and the time to export a tree of 1,000 files beside the same
// copy made by `cp -a` followed by `sync`. Records go to a real database file as in the
// application. Prints figures; it is not a test.
//
//   bench-vault [LIBRARY_FOLDER [OTHER_VOLUME_FOLDER [FILE_KIB]]]
//
// Defaults: a new folder under the temporary folder, /dev/shm, files of 1024 KiB. Each file
// is quarantined with a hard link left to a kept file, as the quarantine flow leaves them.
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "bench/bench_usage.h"
#include "store/database.h"
#include "vault/export.h"
#include "vault/quarantine.h"
#include "vault/restore.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kFiles = 1000;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

fs::path make_temp_folder(const fs::path& under) {
    std::string tmpl = (under / "kl-bench-vault-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) {
        std::perror("mkdtemp");
        std::exit(1);
    }
    return tmpl;
}

// One pass: every file into the vault, then every file back. False on the first failure.
bool run_pass(const char* label, kl::DbManager& db, const fs::path& library, const fs::path& vault, size_t file_kib) {
    std::mt19937 rng(7);
    std::vector<char> bytes(file_kib * 1024);
    for (auto& b : bytes) b = static_cast<char>(rng());
    const fs::path keep = library / "Keep/kept.flac";
    fs::create_directories(keep.parent_path());
    std::ofstream(keep, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    std::vector<std::string> files;
    for (int i = 0; i < kFiles; ++i) {
        fs::path p = library / ("Album " + std::to_string(i / 50)) / ("track " + std::to_string(i) + ".flac");
        fs::create_directories(p.parent_path());
        bytes[0] = static_cast<char>(i);
        std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        files.push_back(p.string());
    }
    ::sync();  // the files' own writing is not part of the figures

    auto t0 = Clock::now();
    for (const auto& f : files) {
        auto r = kl::quarantine_move(db, {f, vault.string(), keep.string(), kl::LinkType::Hardlink});
        if (!r) {
            std::fprintf(stderr, "quarantine failed: %s\n", r.error().c_str());
            return false;
        }
    }
    double quarantine_s = seconds_since(t0);
    t0 = Clock::now();
    for (const auto& f : files) {
        if (auto s = kl::restore_from_vault(db, f); !s) {
            std::fprintf(stderr, "restore failed: %s\n", s.error().c_str());
            return false;
        }
    }
    double restore_s = seconds_since(t0);
    const double mb = static_cast<double>(kFiles) * static_cast<double>(file_kib) / 1024.0;
    std::printf("%-14s quarantine %d files: %7.3f s (%7.0f files/s, %7.1f MB/s)   restore: %7.3f s (%7.0f files/s, %7.1f MB/s)\n",
                label, kFiles, quarantine_s, kFiles / quarantine_s, mb / quarantine_s, restore_s, kFiles / restore_s,
                mb / restore_s);
    return true;
}

class QuietExport : public kl::ExportObserver {
public:
    void progress(const kl::ExportProgress&) override {}
};

// Runs the command (no shell); true when it ended with 0.
bool run(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return false;
    int status = 0;
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The export of a tree of 1,000 files into a folder of the same volume, against cp -a and sync.
bool run_export(kl::DbManager& db, const fs::path& work, size_t file_kib) {
    std::mt19937 rng(11);
    std::vector<char> bytes(file_kib * 1024);
    for (auto& b : bytes) b = static_cast<char>(rng());
    const fs::path source = work / "tree";
    for (int i = 0; i < kFiles; ++i) {
        fs::path p = source / ("Album " + std::to_string(i / 50)) / ("track " + std::to_string(i) + ".flac");
        fs::create_directories(p.parent_path());
        bytes[0] = static_cast<char>(i);
        std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    ::sync();

    QuietExport quiet;
    auto t0 = Clock::now();
    auto s = kl::export_tree(db, {source.string(), (work / "exported").string(), kl::StructureMode::Immediate}, quiet);
    double export_s = seconds_since(t0);
    if (!s) {
        std::fprintf(stderr, "export failed: %s\n", s.error().c_str());
        return false;
    }
    t0 = Clock::now();
    if (!run({"cp", "-a", source.string(), (work / "copied").string()}) || !run({"sync"})) {
        std::fprintf(stderr, "cp -a or sync failed\n");
        return false;
    }
    double cp_s = seconds_since(t0);
    std::printf("export %d files: %7.3f s   cp -a && sync: %7.3f s   ratio %.2f\n", kFiles, export_s, cp_s,
                export_s / cp_s);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (answered_help(argc, argv, "bench-vault [LIBRARY_FOLDER [OTHER_VOLUME_FOLDER [FILE_KIB]]]")) return 0;
    const fs::path library_base = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path();
    const fs::path other_base = argc > 2 ? fs::path(argv[2]) : fs::path("/dev/shm");
    const size_t file_kib = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 1024;

    const fs::path work = make_temp_folder(library_base);
    const fs::path other = make_temp_folder(other_base);
    struct stat a, b;
    if (::stat(work.c_str(), &a) != 0 || ::stat(other.c_str(), &b) != 0) return 1;
    if (a.st_dev == b.st_dev) std::fprintf(stderr, "note: %s is on the library's volume\n", other.c_str());

    auto conn = kl::open_database_file(work / kl::kDatabaseFileName);
    if (!conn) {
        std::fprintf(stderr, "%s\n", conn.error().c_str());
        return 1;
    }
    kl::DbManager db{std::make_shared<kl::LockedConnection>()};
    db.connection->db = *conn;
    std::fflush(stdout);
    if (auto s = kl::open_cache_database(*db.connection); !s) {
        std::fprintf(stderr, "%s\n", s.error().c_str());
        return 1;
    }
    std::printf("%d files of %zu KiB, library in %s, database file beside it\n", kFiles, file_kib, work.c_str());
    bool ok = run_pass("one volume", db, work / "library", work / "vault", file_kib) &&
              run_pass("across volumes", db, work / "library2", other / "vault", file_kib) &&
              run_export(db, work, file_kib);
    sqlite3_close(*conn);
    std::error_code ec;
    fs::remove_all(work, ec);
    fs::remove_all(other, ec);
    return ok ? 0 : 1;
}

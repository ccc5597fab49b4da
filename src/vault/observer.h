// What the vault engine tells while it works, as plain records, and the observers it
// tells them to. The engine never names events or writes JSON: api/vault_events turns
// export progress into the page's event.
#pragma once

#include <cstdint>
#include <string>

namespace kl {

enum class ExportPhase { Scanning, Copying, Complete };

// One step of an export: files copied so far of the plain files found, the file being
// copied (or a stage message) and the phase.
struct ExportProgress {
    uint64_t files_copied = 0;
    uint64_t total_files = 0;
    std::string current_file;
    ExportPhase phase = ExportPhase::Scanning;
};

// Called from the export's own thread.
class ExportObserver {
public:
    virtual ~ExportObserver() = default;
    virtual void progress(const ExportProgress& p) = 0;
};

// The points between the steps of a move into or out of the vault at which the files and
// records are in a state of their own: a process that ends at any of them leaves every
// file in the library, or in the vault and recorded.
enum class MoveStep {
    Recorded,        // the record is written, nothing moved yet
    CopyFlushed,     // across volumes: the copy is complete and on disk, under a temporary name
    Placed,          // the file stands at its new place (renamed, or the copy put there)
    SourceRemoved,   // across volumes: the old place is gone
    PlaceCleared,    // restore: the retained link at the original place is removed
    Withdrawn,       // restore: the record is deleted
};

// Told each step as it is reached, on the thread doing the move.
class MoveObserver {
public:
    virtual ~MoveObserver() = default;
    virtual void reached(MoveStep step) = 0;
};

}  // namespace kl

// One process at a time owns a data folder: its database, its vault records and its
// temporary files. The owner holds a lock on a file in the folder for its whole life; the
// kernel lets go of it when the process ends, however it ends. A window started while
// another process owns the folder asks the owner's window to come forward instead.
#pragma once

#include <filesystem>
#include <functional>

#include "base/result.h"

namespace kl {

namespace fs = std::filesystem;

inline constexpr const char* kDataFolderLockName = "kestralune.lock";

// Takes the folder for this process until it ends. An owner that said it is ending (a
// restart starts the new process before the old one is gone) is waited for, up to half a
// minute. When another process owns it: "Kestralune is already running with the data folder <folder>" (of kind
// Busy, with the owner's process number when known). Other errors: the system's text.
Status own_data_folder(const fs::path& folder);

// Says in each owned folder that this process is about to end, so that a process it starts
// now (its restart) waits for it instead of being refused; with `ending` false, takes it back.
void hand_over_data_folders(bool ending = true);

// Whether this is own_data_folder's refusal.
bool is_already_running(const Status& s);

// The owner's side: `wake` is called, from a thread of its own, each time another
// process asks the owner to come forward. Error: the system's text.
Status answer_come_forward_requests(const fs::path& folder, std::function<void()> wake);

// The other side: true when an owner that answers such requests got this one.
bool ask_owner_to_come_forward(const fs::path& folder);

}  // namespace kl

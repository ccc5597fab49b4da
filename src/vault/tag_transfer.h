// Completing the tags of the file a user keeps from a duplicate's, before the duplicate
// goes into the vault. Only what the kept file lacks is added.
#pragma once

#include <string>

#include "base/result.h"
#include "media/tag_writing.h"
#include "store/database.h"

namespace kl {

// Items that describe one encoding rather than the recording: gains measured on it
// (ReplayGain, R128, MP3Gain), the encoder's padding and loudness data (iTunSMPB,
// iTunNORM), its length, and the encoder with its settings. They are never carried over.
bool describes_encoding(const std::string& key);

// Adds to `dest_path`'s primary tag the items and pictures of `src_path`'s tag that it
// lacks. The kept file is never written in place: the tags go into a copy beside it,
// which must decode to the very same audio before it takes the file's name (mode, owner
// and times of the copy as the file's). The hard links a quarantine left to the file are
// made names of the new file. Then the file's cache row, when it still stands for the
// file, takes the new tags. Errors: "Failed to read source tag: ", "Failed to read
// destination tag: ", "Failed to write metadata changes: ", each with the cause; the kept
// file is unchanged after any of them.
Status transfer_tags(DbManager& db, const std::string& src_path, const std::string& dest_path);

}  // namespace kl

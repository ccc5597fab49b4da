// The last work of a scan: the details of every duplicate-group member and the durations
// of the exact duplicates.
#pragma once

#include <vector>

#include "scan/model.h"
#include "store/database.h"

namespace kl {

// Tags, duration, bit rate, loudness and waveform text of every member of every group,
// from a matching cache row or else from the tag reader and a decode (which writes a row
// without a fingerprint). Every failure leaves the member as it was.
void fill_member_details(DbManager& db, std::vector<DuplicateGroup>& groups);
// Duration and bit rate of every "Exact Duplicate" record whose duration is 0.
void fill_exact_durations(DbManager& db, std::vector<ScannedFileInfo>& files);

}  // namespace kl

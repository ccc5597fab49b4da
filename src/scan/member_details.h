// The last work of a scan: the details of every duplicate-group member and the durations
// of the exact duplicates, on worker threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "scan/decode_budget.h"
#include "scan/model.h"
#include "store/database.h"

namespace kl {

struct MemberDetailsInputs {
    DbManager database;  // without a connection nothing is looked up or written
    uint64_t workers = 1;  // threads at most (fewer for fewer files); none started: the caller's thread
    std::shared_ptr<DecodeBudget> budget;  // none: default_decode_budget()
    // The first groups whose files are byte-identical (the exact groups): copies there
    // that open the same way (one extension, the group's size) are decoded once for all.
    size_t byte_identical_groups = 0;
    // Told after each member, on the thread that did it, one call at a time: the members
    // done so far (1 up to the total, in order) and the total.
    std::function<void(uint64_t done, uint64_t total)> on_member;
};

// The members of all groups.
uint64_t member_count(const std::vector<DuplicateGroup>& groups);

// Tags, duration, bit rate, loudness and waveform text of every member of every group,
// from a matching cache row or else from the tag reader and a decode (which writes a row
// without a fingerprint). Every failure leaves the member as it was. The members are shared
// among the workers, largest first; each one's details are the same as when they are done
// one after another in group order. A cancel of the scan has no effect here.
void fill_member_details(std::vector<DuplicateGroup>& groups, const MemberDetailsInputs& in);
// Duration and bit rate of every "Exact Duplicate" record whose duration is 0, on the
// same number of workers.
void fill_exact_durations(std::vector<ScannedFileInfo>& files, const MemberDetailsInputs& in);

}  // namespace kl

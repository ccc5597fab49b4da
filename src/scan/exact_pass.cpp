/*
 * Finds byte-identical files among the merged paths. Sizes are read in parallel, and paths are
 * bucketed by size. Only buckets of two or more are hashed whole with XXH64 on a task arena sized
 * by the storage profile, and paths sharing a hash form groups. Zero-size files, files with a
 * unique size, files with a unique hash, and the byte-wise first path of each group go into the
 * output file set; the other group members appear only in the groups. A cancel seen after hashing
 * returns success with the output partly filled, and the driver ends the run.
 */
#include "scan/exact_pass.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <exception>
#include <unordered_map>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include "base/file_names.h"
#include "scan/detail/exact_pass.h"
#include "scan/file_facts.h"

namespace kl {

namespace detail {

// Digits are filled from the right, four bits at a time; for example, h = 255 gives
// "00000000000000FF".
std::string xxh64_hex(uint64_t h) {
    static const char* hex = "0123456789ABCDEF";
    std::string s(16, '0');
    for (int i = 15; i >= 0; --i) {
        s[static_cast<size_t>(i)] = hex[h & 15];
        h >>= 4;
    }
    return s;
}

std::vector<std::pair<std::string, uint64_t>> collect_path_sizes(const std::vector<std::string>& paths) {
    // Each index is written by exactly one task, so no lock is needed and output order matches
    // input order.
    std::vector<std::pair<std::string, uint64_t>> out(paths.size());
    tbb::parallel_for(tbb::blocked_range<size_t>(0, paths.size()), [&](const tbb::blocked_range<size_t>& r) {
        for (size_t i = r.begin(); i != r.end(); ++i) {
            auto st = file_stamp(paths[i]);
            // A failed stat gives size 0, which run_exact_pass sends straight to the file set
            // without hashing.
            out[i] = {paths[i], st ? st->size : 0};
        }
    });
    return out;
}

}  // namespace detail

namespace {

std::optional<uint64_t> hash_one(const std::string& path, size_t buffer_size) {
    // Not blocking on open: a FIFO put in a file's place never holds the pass.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    // With a zero-length buffer, read would return 0 at once and the file would hash as empty, so
    // one byte is the least used.
    std::vector<char> buffer(buffer_size == 0 ? 1 : buffer_size);
    XXH64_state_t* state = XXH64_createState();
    if (!state) {
        ::close(fd);
        return std::nullopt;
    }
    XXH64_reset(state, 0);
    bool failed = false;
    for (;;) {
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            failed = true;
            break;
        }
        XXH64_update(state, buffer.data(), static_cast<size_t>(n));
    }
    // The state is freed and the descriptor closed on the failure path too; the partial digest is
    // then discarded.
    uint64_t h = XXH64_digest(state);
    XXH64_freeState(state);
    ::close(fd);
    if (failed) return std::nullopt;
    return h;
}

std::string extension_as_written(const std::string& path) { return path_extension(path).value_or(""); }

DuplicateFileInfo exact_member(const std::string& path, bool kept) {
    DuplicateFileInfo f;
    f.file_path = path;
    f.file_name = path_file_name(path).value_or("Unknown");
    // The extension keeps its written case, unlike the upper-cased format of the driver's own
    // records.
    f.format = extension_as_written(path);
    if (auto st = file_stamp(path)) {
        f.file_size = static_cast<int64_t>(st->size);
        f.last_modified = st->modified_ms;
    } else {
        f.file_size = 0;
        // When the file can no longer be stat'ed, its modification time falls back to the current
        // time.
        f.last_modified = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
    }
    f.tags.artist = f.tags.album = f.tags.genre = f.tags.album_artist = "Unknown";
    f.similarity_to_pivot = 100.0;
    // Only the kept, byte-wise first member stays unselected; every other copy is marked for
    // deletion.
    f.is_selected_for_deletion = !kept;
    return f;
}

}  // namespace

namespace detail {

std::vector<std::optional<std::pair<uint64_t, std::string>>> hash_file_contents(const std::vector<std::string>& paths,
                                                                               const ScanControl& control,
                                                                               size_t buffer_size) {
    std::vector<std::optional<std::pair<uint64_t, std::string>>> out(paths.size());
    tbb::parallel_for(tbb::blocked_range<size_t>(0, paths.size(), 1), [&](const tbb::blocked_range<size_t>& r) {
        for (size_t i = r.begin(); i != r.end(); ++i) {
            // After a cancel the remaining indices are skipped, not broken out of, so they stay
            // empty and count as unhashed.
            if (control.cancelled()) continue;
            if (auto h = hash_one(paths[i], buffer_size)) out[i].emplace(*h, paths[i]);
        }
    });
    return out;
}

}  // namespace detail

Status run_exact_pass(const std::vector<std::string>& merged, const ScanControl& control,
                      const StorageProfile& profile, ExactPassOutput& out) {
    // The thread count is clamped into int range with at least one thread; a throw from initialize
    // becomes the only error this pass returns.
    tbb::task_arena pool(static_cast<int>(std::clamp<size_t>(profile.threads, 1, INT_MAX)));
    try {
        pool.initialize();
    } catch (const std::exception& e) {
        return make_error(e.what());
    }

    // Sizes; buckets are visited in the order of their first path so that runs repeat.
    std::vector<std::pair<std::string, uint64_t>> sizes;
    pool.execute([&] { sizes = detail::collect_path_sizes(merged); });
    std::unordered_map<uint64_t, size_t> bucket_of_size;
    std::vector<std::vector<std::string>> size_buckets;
    // For example, with a:10, b:0, c:10 and d:7, b joins the file set, the buckets are [a,c] and
    // [d], d then joins the file set, and only a and c are hashed.
    for (auto& [path, size] : sizes) {
        if (size == 0) {
            out.file_set.insert(path);
            continue;
        }
        // try_emplace keeps the index of the first path with that size, so buckets follow the
        // order of first appearance.
        auto [it, fresh] = bucket_of_size.try_emplace(size, size_buckets.size());
        if (fresh) size_buckets.emplace_back();
        size_buckets[it->second].push_back(std::move(path));
    }
    std::vector<std::string> to_hash;
    for (auto& bucket : size_buckets) {
        if (bucket.size() == 1) {
            out.file_set.insert(std::move(bucket.front()));
        } else {
            for (auto& p : bucket) to_hash.push_back(std::move(p));
        }
    }

    std::vector<std::optional<std::pair<uint64_t, std::string>>> hashes;
    pool.execute([&] { hashes = detail::hash_file_contents(to_hash, control, profile.buffer); });
    if (control.cancelled()) return {};  // the driver ends the run

    std::unordered_map<uint64_t, size_t> bucket_of_hash;
    std::vector<std::pair<uint64_t, std::vector<std::string>>> hash_buckets;
    for (auto& h : hashes) {
        if (!h) continue;  // unreadable: in no list
        auto [it, fresh] = bucket_of_hash.try_emplace(h->first, hash_buckets.size());
        if (fresh) hash_buckets.push_back({h->first, {}});
        hash_buckets[it->second].second.push_back(std::move(h->second));
    }

    struct Found {
        uint64_t hash;
        std::vector<std::string> paths;
    };
    std::vector<Found> groups;
    for (auto& [hash, paths] : hash_buckets) {
        if (paths.size() == 1) {
            out.file_set.insert(std::move(paths.front()));
            continue;
        }
        // After sorting, front() is the kept file, and only it joins the file set for the later
        // stages.
        std::sort(paths.begin(), paths.end());
        out.file_set.insert(paths.front());
        groups.push_back({hash, std::move(paths)});
    }
    // Groups are ordered by kept path, so output does not depend on hash-map order or thread
    // timing.
    std::sort(groups.begin(), groups.end(), [](const Found& a, const Found& b) { return a.paths[0] < b.paths[0]; });

    for (const auto& g : groups) {
        ExactDuplicateGroup exact{detail::xxh64_hex(g.hash), {}};
        DuplicateGroup dup;
        for (size_t i = 0; i < g.paths.size(); ++i) {
            DuplicateFileInfo m = exact_member(g.paths[i], i == 0);
            // The exact group lists only the copies; the driver later copies duration and bit rate
            // into these entries. The duplicate group lists every member, kept first.
            if (i > 0) {
                exact.files.push_back(ScannedFileInfo{m.file_path, m.format, m.file_size, 0, 0.0, m.last_modified,
                                                      kStatusExactDuplicate});
            }
            dup.files.push_back(std::move(m));
        }
        out.exact_groups.push_back(std::move(exact));
        out.duplicate_groups.push_back(std::move(dup));
    }
    return {};
}

}  // namespace kl

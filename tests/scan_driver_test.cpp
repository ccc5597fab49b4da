// The scan driver on real folder trees: the walk with its links, loops and hard links,
// the exact-duplicate pass on real files, and the endings of a run.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "api/scan_codecs.h"
#include "api/scan_events.h"
#include "base/file_names.h"
#include "base/utf8.h"
#include "scan/detail/exact_pass.h"
#include "scan/driver.h"
#include "scan/exact_pass.h"
#include "scan/walk.h"
#include "support/test_support.h"

using kltest::TempDir;
using kltest::write_file;
namespace fs = std::filesystem;
using nlohmann::json;
using ordered = nlohmann::ordered_json;

namespace {

// A fixed seed gives the same bytes on every run, and tests use different seeds wherever files
// must differ; each 32-bit draw is cut to one char.
std::string random_bytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

// Each Signal owns a fresh control, so a cancel or pause in one case never reaches another run.
struct Signal {
    std::shared_ptr<kl::ScanControl> control = std::make_shared<kl::ScanControl>();
};

// The context holds the control by reference, so the Signal must outlive it; the other members
// start empty, and tests read ctx.unnamed to see files set aside.
kl::WalkContext walk_context(const Signal& sig) {
    return kl::WalkContext{*sig.control, {}, {}, {}};
}

// Cuts the base path and the slash after it from each entry; every file is assumed to lie
// textually under base.
std::vector<std::string> relative(const std::vector<std::string>& files, const fs::path& base) {
    std::vector<std::string> out;
    for (const auto& f : files) out.push_back(f.substr(base.string().size() + 1));
    return out;
}

// A tree with every kind of entry the walk meets:
//   a/song.mp3  a/Song2.MP3  a/x.wma  a/y.opus  a/.mp3  a/a.b.flac  a/up -> ..
//   b/hard.mp3 (hard link of a/song.mp3)  b/filelink.mp3 -> ../a/song.mp3  b/outlink.mp3 -> outside file
//   b/loop -> the root  b/broken.mp3 -> nothing  b/fifo.mp3 (FIFO)  b/<0xFF>.mp3 (not UTF-8)
//   c -> a folder outside the root holding out.mp3
struct Tree {
    TempDir dir;
    // root and outside are siblings in the temporary folder, so links from root can lead out of
    // it.
    fs::path root = dir / "root";
    fs::path outside = dir / "outside";

    Tree() {
        write_file(root / "a/song.mp3", "song");
        write_file(root / "a/Song2.MP3", "song2");
        write_file(root / "a/x.wma", "wma");
        write_file(root / "a/y.opus", "opus");
        write_file(root / "a/.mp3", "hidden");
        write_file(root / "a/a.b.flac", "flac");
        // a/up points back at root, a loop the walk must not follow without end.
        fs::create_directory_symlink("..", root / "a/up");
        fs::create_directories(root / "b");
        // hard.mp3 shares its file identity with a/song.mp3; only one of the two paths may be
        // listed.
        fs::create_hard_link(root / "a/song.mp3", root / "b/hard.mp3");
        fs::create_symlink("../a/song.mp3", root / "b/filelink.mp3");
        write_file(outside / "out.mp3", "outside");
        write_file(outside / "lone.mp3", "lone");
        fs::create_symlink(outside / "lone.mp3", root / "b/outlink.mp3");
        // b/loop reaches root again through a second route.
        fs::create_directory_symlink(root, root / "b/loop");
        fs::create_symlink(dir / "missing", root / "b/broken.mp3");
        // A FIFO with an mp3 name; it never appears in the expected lists, and the two-second
        // bound on each walk would catch a walk that waited on it.
        EXPECT_EQ(mkfifo((root / "b/fifo.mp3").c_str(), 0644), 0);
        // The 0xFF byte makes the name invalid UTF-8.
        write_file(root / "b/\xFF.mp3", "bad name");
        // c leads to outside, so out.mp3 and lone.mp3 are expected as c/out.mp3 and c/lone.mp3,
        // while b/outlink.mp3 pointing at lone.mp3 is not listed under its own name.
        fs::create_directory_symlink(outside, root / "c");
    }
};

}  // namespace

TEST(DirectoryWalk, FollowsLinksOnceAndFiltersExtensions) {
    Tree t;
    struct Case {
        std::vector<std::string> formats;
        std::set<std::string> expected;  // "song" stands for the one path of the hard-linked pair
    };
    // Song2.MP3 is listed for "mp3", yet the format "MP3" matches nothing at all; a/.mp3 is never
    // listed, a/a.b.flac counts as flac, opus is never listed even when asked for, and no format
    // list means no files.
    const Case cases[] = {
        {{"mp3"}, {"song", "a/Song2.MP3", "c/out.mp3", "c/lone.mp3"}},
        {{"mp3", "wma", "flac"}, {"song", "a/Song2.MP3", "a/x.wma", "a/a.b.flac", "c/out.mp3", "c/lone.mp3"}},
        {{"MP3"}, {}},
        {{}, {}},
        {{"opus"}, {}},
    };
    for (const auto& c : cases) {
        Signal sig;
        auto ctx = walk_context(sig);
        auto start = std::chrono::steady_clock::now();
        // The walk must end within two seconds despite the loops and the FIFO.
        auto list = kl::walk_root(t.root.string(), c.formats, ctx);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
        ASSERT_TRUE(list.has_value());
        EXPECT_EQ(list->root, t.root.string());
        // Listed paths come back in sorted order.
        EXPECT_TRUE(std::is_sorted(list->files.begin(), list->files.end()));
        std::set<std::string> got;
        int song_paths = 0;
        for (const auto& f : relative(list->files, t.root)) {
            if (f == "a/song.mp3" || f == "b/hard.mp3") {
                ++song_paths;
                got.insert("song");
            } else {
                got.insert(f);
            }
        }
        EXPECT_EQ(got, c.expected) << "formats " << json(c.formats).dump();
        // One of the hard-linked pair at most; when mp3 is not selected, neither.
        EXPECT_LE(song_paths, 1);
        // The file whose name is not UTF-8 is never listed, only set aside, and only when
        // its extension is selected.
        bool mp3 = std::find(c.formats.begin(), c.formats.end(), "mp3") != c.formats.end();
        ASSERT_EQ(ctx.unnamed.size(), mp3 ? 1u : 0u);
        if (mp3) {
            // The recorded path carries the bad byte as the text \xFF, not as the raw byte.
            EXPECT_EQ(ctx.unnamed[0].first, (t.root / "b/\\xFF.mp3").string());
            EXPECT_EQ(ctx.unnamed[0].second, kl::kInvalidNameReason);
        }
    }
}

TEST(DirectoryWalk, RootsShareOneIdentitySet) {
    Tree t;
    Signal sig;
    auto ctx = walk_context(sig);
    const std::vector<std::string> mp3{"mp3"};
    // The first walk records every folder and file it meets in the shared context, so a later root
    // inside it, or the same root with a trailing slash, finds nothing new.
    auto whole = kl::walk_root(t.root.string(), mp3, ctx);
    auto sub = kl::walk_root((t.root / "a").string(), mp3, ctx);
    auto again = kl::walk_root(t.root.string() + "/", mp3, ctx);
    ASSERT_TRUE(whole && sub && again);
    EXPECT_EQ(whole->files.size(), 4u);
    EXPECT_TRUE(sub->files.empty());
    EXPECT_TRUE(again->files.empty());
    // The root is echoed back exactly as given, trailing slash included.
    EXPECT_EQ(again->root, t.root.string() + "/");

    // The other way round: the subfolder first keeps its files under its own root, and
    // its link up to the parent leads it into the parent's other folders.
    Signal sig2;
    auto ctx2 = walk_context(sig2);
    auto first = kl::walk_root((t.root / "a").string(), mp3, ctx2);
    auto later = kl::walk_root(t.root.string(), mp3, ctx2);
    ASSERT_TRUE(first && later);
    // From a, song.mp3 and Song2.MP3 are found directly and up leads to root's c; b/hard.mp3 is
    // skipped as the same file as song.mp3. Byte order puts "Song2.MP3" before "song.mp3" since
    // capital S sorts first.
    EXPECT_EQ(relative(first->files, t.root / "a"),
              (std::vector<std::string>{"Song2.MP3", "song.mp3", "up/c/lone.mp3", "up/c/out.mp3"}));
    EXPECT_TRUE(later->files.empty());

    // Roots that cannot be reached give no record; a file given as a root is itself walked.
    EXPECT_FALSE(kl::walk_root((t.dir / "nope").string(), mp3, ctx2));
    EXPECT_FALSE(kl::walk_root((t.root / "a/song.mp3/sub").string(), mp3, ctx2));
    EXPECT_FALSE(kl::walk_root("", mp3, ctx2));
    Signal sig3;
    auto ctx3 = walk_context(sig3);
    // A file given as the root yields a list holding just that file.
    auto single = kl::walk_root((t.outside / "lone.mp3").string(), mp3, ctx3);
    ASSERT_TRUE(single);
    EXPECT_EQ(single->files, (std::vector<std::string>{(t.outside / "lone.mp3").string()}));
}

TEST(DirectoryWalk, CancelStopsTheWalkAndKeepsTheRecord) {
    Tree t;
    Signal sig;
    auto ctx = walk_context(sig);
    // Cancelled before the walk starts: the root is still reached, so a record comes back, but
    // with no files.
    sig.control->cancel();
    auto list = kl::walk_root(t.root.string(), {"mp3"}, ctx);
    ASSERT_TRUE(list);
    EXPECT_TRUE(list->files.empty());
}

TEST(PathNames, ExtensionAndFileName) {
    struct Case {
        const char* path;
        std::optional<std::string> ext;
        std::optional<std::string> name;
    };
    // ".mp3" is a name with no extension while "..mp3" has mp3; "trail." gives an empty extension,
    // not a missing one; "/" has neither extension nor name; case is kept.
    const Case cases[] = {
        {"/m/a.b.flac", "flac", "a.b.flac"}, {"/m/.mp3", std::nullopt, ".mp3"}, {"/m/noext", std::nullopt, "noext"},
        {"/m/Song.MP3", "MP3", "Song.MP3"},  {"/m/trail.", "", "trail."},       {"/", std::nullopt, std::nullopt},
        {"/m/..mp3", "mp3", "..mp3"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kl::path_extension(c.path), c.ext) << c.path;
        EXPECT_EQ(kl::path_file_name(c.path), c.name) << c.path;
    }
    // Each invalid byte becomes \xHH in capitals, valid é passes through, and the truncated
    // sequence E2 82 is escaped byte by byte.
    EXPECT_EQ(kl::escape_invalid_utf8("a\xFF\xC3\xA9/\xE2\x82"), "a\\xFFé/\\xE2\\x82");
}

TEST(ExactPass, GroupsByteIdenticalFilesOfEqualSize) {
    TempDir d;
    const std::string big = random_bytes(3 * 1024 * 1024 + 17, 1);  // crosses both read sizes
    std::string other = big;
    // Flipping one bit in the middle keeps the size equal but changes the content, so only
    // comparing the content can separate it.
    other[other.size() / 2] ^= 1;
    write_file(d / "b/x.mp3", big);
    write_file(d / "a/x.mp3", big);
    write_file(d / "c/X.FLAC", big);
    write_file(d / "d/same-size-other.mp3", other);
    write_file(d / "unique.mp3", random_bytes(1000, 2));
    // Two empty files share a size, yet end up in no group.
    write_file(d / "empty1.mp3", "");
    write_file(d / "empty2.mp3", "");
    // A folder read like a file fails; a file of the folder's size beside it stands alone.
    fs::create_directories(d / "folder.mp3");
    struct stat st;
    ASSERT_EQ(stat((d / "folder.mp3").c_str(), &st), 0);
    write_file(d / "folder-size.mp3", random_bytes(static_cast<size_t>(st.st_size), 3));

    std::vector<std::string> merged;
    // missing.mp3 is never created, so reading it fails.
    for (const char* p : {"a/x.mp3", "b/x.mp3", "c/X.FLAC", "d/same-size-other.mp3", "empty1.mp3", "empty2.mp3",
                          "folder-size.mp3", "folder.mp3", "unique.mp3", "missing.mp3"}) {
        merged.push_back((d / p).string());
    }
    // The list is sorted, as a walk would give it; which copy is kept follows this order.
    std::sort(merged.begin(), merged.end());

    // The two profiles, with 8 and 4 threads, must give the same results.
    for (const kl::StorageProfile& profile : {kl::storage_profile_for(true, 8), kl::storage_profile_for(false, 4)}) {
        Signal sig;
        kl::ExactPassOutput out;
        ASSERT_TRUE(kl::run_exact_pass(merged, *sig.control, profile, out).ok());

        // The files that go on: the kept copy a/x.mp3, each file not proven identical, the
        // empties, folder-size.mp3 and even missing.mp3; the copies b/x.mp3 and c/X.FLAC and the
        // folder drop out.
        std::set<std::string> set(out.file_set.begin(), out.file_set.end());
        std::set<std::string> expected;
        for (const char* p : {"a/x.mp3", "d/same-size-other.mp3", "unique.mp3", "empty1.mp3", "empty2.mp3",
                              "folder-size.mp3", "missing.mp3"}) {
            expected.insert((d / p).string());
        }
        EXPECT_EQ(set, expected) << "threads " << profile.threads;

        ASSERT_EQ(out.exact_groups.size(), 1u);
        ASSERT_EQ(out.duplicate_groups.size(), 1u);
        const auto& eg = out.exact_groups[0];
        // The group's hash is XXH64 with seed 0 over the whole content, written as hex.
        EXPECT_EQ(eg.hash, kl::detail::xxh64_hex(XXH64(big.data(), big.size(), 0)));
        ASSERT_EQ(eg.files.size(), 2u);
        // The exact group lists only the copies besides the kept a/x.mp3, in sorted order.
        EXPECT_EQ(eg.files[0].file_path, (d / "b/x.mp3").string());
        EXPECT_EQ(eg.files[1].file_path, (d / "c/X.FLAC").string());
        EXPECT_EQ(eg.files[1].format, "FLAC");  // as written
        EXPECT_EQ(eg.files[1].status, "Exact Duplicate");
        EXPECT_EQ(eg.files[1].file_size, static_cast<int64_t>(big.size()));

        const auto& members = out.duplicate_groups[0].files;
        ASSERT_EQ(members.size(), 3u);
        // The duplicate group holds all three with the kept copy first and unmarked, the other two
        // marked for deletion.
        EXPECT_EQ(members[0].file_path, (d / "a/x.mp3").string());
        EXPECT_FALSE(members[0].is_selected_for_deletion);
        EXPECT_TRUE(members[1].is_selected_for_deletion);
        EXPECT_TRUE(members[2].is_selected_for_deletion);
        for (const auto& m : members) {
            EXPECT_EQ(m.similarity_to_pivot, 100.0);
            EXPECT_EQ(m.tags.artist, "Unknown");
            EXPECT_EQ(m.tags.title, "");
            // lastModified is on a millisecond scale, so a file written during the test is above
            // this bound.
            EXPECT_GT(m.last_modified, 1600000000000);
        }
        EXPECT_EQ(members[0].file_name, "x.mp3");
        // The format keeps the extension as written, "mp3" here and "FLAC" above.
        EXPECT_EQ(members[0].format, "mp3");
    }
}

TEST(ExactPass, HashTextAndCancel) {
    // Always sixteen upper-case hex digits, zero-padded.
    EXPECT_EQ(kl::detail::xxh64_hex(0xAB), "00000000000000AB");
    EXPECT_EQ(kl::detail::xxh64_hex(0), "0000000000000000");
    EXPECT_EQ(kl::detail::xxh64_hex(0xFEDCBA9876543210ull), "FEDCBA9876543210");

    TempDir d;
    write_file(d / "a.mp3", "same");
    write_file(d / "b.mp3", "same");
    Signal sig;
    sig.control->cancel();
    kl::ExactPassOutput out;
    // With the control already cancelled the pass still succeeds but produces nothing, not even
    // the set of files to go on.
    ASSERT_TRUE(kl::run_exact_pass({(d / "a.mp3").string(), (d / "b.mp3").string()}, *sig.control,
                                   kl::storage_profile_for(false, 2), out)
                    .ok());
    EXPECT_TRUE(out.exact_groups.empty());
    EXPECT_TRUE(out.file_set.empty());
}

namespace {

class RecordingSink : public kl::EventSink {
public:
    // Only progress events are kept, parsed in key order so dump() can be compared as text; the
    // lock lets emits from any thread append while the test reads.
    bool emit(std::string_view event, std::string payload) override {
        std::lock_guard lock(mutex_);
        if (event == "scan-progress") events_.push_back(ordered::parse(payload));
        return true;
    }
    // Returns a copy taken under the lock.
    std::vector<ordered> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }

private:
    std::mutex mutex_;
    std::vector<ordered> events_;
};

struct DriverRun {
    TempDir home;
    RecordingSink sink;
    kl::AppHandle app;
    Signal sig;

    DriverRun() {
        // app.events points at sink, which is declared before app and so outlives it.
        app.events = &sink;
        fs::create_directories(home / "Desktop");
    }

    // quick and deep choose which passes run; the report lands in home/Desktop.
    kl::ScanInputs inputs(std::vector<std::string> dirs, bool quick, bool deep, std::vector<std::string> formats = {"mp3"}) {
        kl::ScanSettings s;
        s.included_formats = std::move(formats);
        return kl::ScanInputs{kl::DbManager{}, std::move(dirs), s,    sig.control, home / "Desktop",
                              home / "data",   quick,           deep, false,        kl::scan_events_to(app), std::nullopt, 0, nullptr};
    }
    std::string report() { return kltest::read_file(home / "Desktop/Kestralune_Scan_Report.txt"); }
};

std::vector<std::string> phases(const std::vector<ordered>& events) {
    std::vector<std::string> v;
    // Each event becomes "phase:currentFile" for compact comparison.
    for (const auto& e : events) v.push_back(e["phase"].get<std::string>() + ":" + e["currentFile"].get<std::string>());
    return v;
}

}  // namespace

TEST(ScanDriver, EndingsWithoutFiles) {
    TempDir music;
    write_file(music / "a.mp3", "x");
    struct Case {
        const char* name;
        std::vector<std::string> dirs;
        std::vector<std::string> formats;
    };
    const Case cases[] = {
        {"no folders", {}, {"mp3"}},
        {"missing folders", {(music / "nope").string(), (music / "nope2").string()}, {"mp3"}},
        {"no formats", {music.path().string()}, {}},
    };
    for (const auto& c : cases) {
        // Both quick settings must end the same way, with exactly two progress events.
        for (bool quick : {false, true}) {
            DriverRun r;
            auto res = kl::run_scan(r.inputs(c.dirs, quick, true, c.formats));
            ASSERT_TRUE(res.ok()) << c.name;
            EXPECT_EQ(kl::scan_result_json(*res),
                      R"({"duplicateGroups":[],"exactDuplicateGroups":[],"scannedFiles":[],"executionVelocity":0.0})");
            EXPECT_EQ(phases(r.sink.events()), (std::vector<std::string>{"ScanningDirectories:Scanning directories...",
                                                                         "Completed:Scan completed. No files found."}))
                << c.name;
            EXPECT_NE(r.report().find("Total Scanned Files: 0\n"), std::string::npos) << c.name;
        }
    }
}

TEST(ScanDriver, QuickOnlyScanListsKeptFileAsHealthy) {
    TempDir music;
    const std::string same = random_bytes(50000, 7);
    write_file(music / "b/x.mp3", same);
    write_file(music / "a/x.mp3", same);
    write_file(music / "a/other.mp3", random_bytes(50000, 8));
    // The bad name keeps the file out of the exact group; it is only counted as skipped in the
    // report.
    write_file(music / "a/\xFE\xFF.mp3", same);  // identical content, but its name cannot be listed
    DriverRun r;
    // b is given first, yet the kept copy is a/x.mp3, the first in sorted order.
    auto res = kl::run_scan(r.inputs({(music / "b").string(), (music / "a").string()}, true, false));
    ASSERT_TRUE(res.ok());
    // The end, then the details of the group's two members (these do not decode: every
    // member counts, whatever its decode gives).
    auto ev = r.sink.events();
    ASSERT_EQ(ev.size(), 5u);
    EXPECT_EQ(ev[1].dump(),
              R"({"phase":"Completed","totalFiles":2,"filesProcessed":2,"currentFile":"Scan completed.","groupsFound":1})");
    for (size_t k = 0; k < 3; ++k) {
        EXPECT_EQ(ev[2 + k].dump(), R"({"phase":"Completed","totalFiles":2,"filesProcessed":2,"currentFile":"Preparing results: )" +
                                        std::to_string(k) + R"( / 2","groupsFound":1})");
    }

    ASSERT_EQ(res->scanned_files.size(), 3u);
    EXPECT_EQ(res->scanned_files[0].file_path, (music / "a/other.mp3").string());
    EXPECT_EQ(res->scanned_files[1].file_path, (music / "a/x.mp3").string());
    // The kept file's format is in capitals, while the exact duplicate's record keeps its
    // extension as written.
    EXPECT_EQ(res->scanned_files[1].status, "Healthy");
    EXPECT_EQ(res->scanned_files[1].format, "MP3");
    EXPECT_EQ(res->scanned_files[1].file_size, 50000);
    EXPECT_EQ(res->scanned_files[2].file_path, (music / "b/x.mp3").string());
    EXPECT_EQ(res->scanned_files[2].status, "Exact Duplicate");
    EXPECT_EQ(res->scanned_files[2].format, "mp3");
    ASSERT_EQ(res->duplicate_groups.size(), 1u);
    EXPECT_EQ(res->duplicate_groups[0].files[0].file_path, (music / "a/x.mp3").string());
    EXPECT_GT(res->execution_velocity, 0.0);

    const std::string report = r.report();
    // Two scanned files and one skipped, the one with the invalid name.
    EXPECT_NE(report.find("Total Scanned Files: 2\nTotal Corrupted/Skipped Files: 1\n"), std::string::npos) << report;
    EXPECT_NE(report.find("File: " + (music / "a/\\xFE\\xFF.mp3").string() + "\nError: " + kl::kInvalidNameReason),
              std::string::npos)
        << report;
}

TEST(ScanDriver, CancelAndPauseBeforeTheWalk) {
    TempDir music;
    write_file(music / "a.mp3", "x");
    {
        DriverRun r;
        r.sig.control->cancel();
        auto res = kl::run_scan(r.inputs({music.path().string()}, true, true));
        ASSERT_TRUE(res.ok());
        EXPECT_TRUE(res->scanned_files.empty());
        EXPECT_EQ(phases(r.sink.events()),
                  (std::vector<std::string>{"ScanningDirectories:Scanning directories...", "Cancelled:Scan cancelled"}));
        // The report is written even for a run cancelled before the walk.
        EXPECT_NE(r.report().find("Total Scanned Files: 0\nTotal Corrupted/Skipped Files: 0\n"), std::string::npos);
        EXPECT_NE(r.report().find("No corrupted or skipped files were detected during this scan.\n"), std::string::npos);
    }
    {
        // Paused before the first folder: nothing moves; a cancel there ends the run without its event.
        DriverRun r;
        r.sig.control->set_paused(true);
        auto fut = std::async(std::launch::async, [&] { return kl::run_scan(r.inputs({music.path().string()}, true, false)); });
        // While paused, the run holds and has sent only its first event.
        EXPECT_EQ(fut.wait_for(std::chrono::milliseconds(400)), std::future_status::timeout);
        EXPECT_EQ(r.sink.events().size(), 1u);
        r.sig.control->cancel();
        ASSERT_EQ(fut.wait_for(std::chrono::seconds(2)), std::future_status::ready);
        auto res = fut.get();
        ASSERT_TRUE(res.ok());
        EXPECT_TRUE(res->scanned_files.empty());
        // Cancelled during the pause: no Cancelled event follows.
        EXPECT_EQ(phases(r.sink.events()), (std::vector<std::string>{"ScanningDirectories:Scanning directories..."}));
        EXPECT_NE(r.report().find("Total Scanned Files: 0\n"), std::string::npos);
    }
    {
        // Paused, then resumed: the run goes on to its end.
        DriverRun r;
        r.sig.control->set_paused(true);
        // With neither quick nor deep, the file is still listed and the run completes.
        auto fut = std::async(std::launch::async, [&] { return kl::run_scan(r.inputs({music.path().string()}, false, false)); });
        EXPECT_EQ(fut.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
        r.sig.control->set_paused(false);
        ASSERT_EQ(fut.wait_for(std::chrono::seconds(2)), std::future_status::ready);
        auto res = fut.get();
        ASSERT_TRUE(res.ok());
        EXPECT_EQ(res->scanned_files.size(), 1u);
        EXPECT_EQ(phases(r.sink.events()).back(), "Completed:Scan completed.");
    }
}

TEST(ScanDriver, FingerprintPathAnnouncesItsStages) {
    TempDir music;
    const std::string same = random_bytes(4000, 9);
    write_file(music / "a.mp3", same);
    write_file(music / "b.mp3", same);
    DriverRun r;
    auto res = kl::run_scan(r.inputs({music.path().string()}, true, true));
    ASSERT_TRUE(res.ok());
    auto ev = r.sink.events();
    ASSERT_GE(ev.size(), 4u);
    // totalFiles is 1: of the two identical files only a.mp3 goes on to fingerprinting.
    EXPECT_EQ(ev[1].dump(), R"({"phase":"Fingerprinting","totalFiles":1,"filesProcessed":0,)"
                            R"("currentFile":"Preparing fingerprinting...","groupsFound":0})");
    bool comparing = std::any_of(ev.begin(), ev.end(), [](const ordered& e) {
        // The comparing stage reports progress against 100 rather than a file count.
        return e["phase"] == "Comparing" && e["currentFile"] == "Comparing Audio Waves..." && e["totalFiles"] == 100;
    });
    EXPECT_TRUE(comparing);
    // The finish message comes four from the end, followed by three preparing-results events for
    // the group's two members.
    EXPECT_EQ(ev.end()[-4]["currentFile"], "Scan finished! Found 1 groups.");
    EXPECT_EQ(ev.end()[-4]["groupsFound"], 1);
    EXPECT_EQ(ev.back()["currentFile"], "Preparing results: 2 / 2");
    // The exact group's other file comes last, after the fingerprinted ones.
    ASSERT_FALSE(res->scanned_files.empty());
    EXPECT_EQ(res->scanned_files.back().file_path, (music / "b.mp3").string());
    EXPECT_EQ(res->scanned_files.back().status, "Exact Duplicate");
}

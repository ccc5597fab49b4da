/*
 * Builds the test beds for the vault tests. VaultBed lays out a home and a library under one
 * temporary folder. It sends one JSON command per run to the invoke program, either directly or as
 * another user through setpriv, and sorts the output lines into events and the matching answer.
 * TmpfsMount and OtherVolume provide a small or separate file system and undo it in their
 * destructors. The free functions make seeded bytes and long names, and inspect entries with stat
 * or lstat.
 */
#include "support/vault_support.h"

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <system_error>
#include <random>

#include <gtest/gtest.h>

namespace kltest {

// The same seed always gives the same bytes, so a failing case can be rerun exactly; each char
// keeps only the low byte of a 32-bit draw.
std::string random_bytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

TmpfsMount::TmpfsMount(const std::string& size) {
    std::string options = "size=" + size;
    // Mounting needs privilege. On failure errno is turned into why_ and mounted_ stays false, so
    // callers test mounted() before relying on the mount.
    if (::mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, options.c_str()) == 0) {
        mounted_ = true;
    } else {
        why_ = std::string("mounting a tmpfs was refused here: ") + std::strerror(errno);
    }
}

TmpfsMount::~TmpfsMount() {
    // MNT_DETACH detaches the mount even while a file in it is still open; the destructor body
    // runs before dir_ is destroyed, so the folder is unmounted before it is removed.
    if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
}

OtherVolume::OtherVolume() {
    char tmpl[] = "/dev/shm/kltest-vault-XXXXXX";
    // mkdtemp replaces the six X characters and creates the folder; on failure path stays empty,
    // which the destructor and callers test.
    if (mkdtemp(tmpl)) path = tmpl;
}

OtherVolume::~OtherVolume() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of a destructor.
    if (!path.empty()) fs::remove_all(path, ec);
}

std::string cjk_name(int count, const std::string& ending) {
    std::string name;
    for (int i = 0; i < count; ++i) name += "\xE6\x9B\xB2";  // 曲
    return name + ending;
}

VaultBed::VaultBed() {
    fs::create_directories(home / "Desktop");
    fs::create_directories(lib);
}

fs::path VaultBed::add(const std::string& rel, const std::string& content) const {
    fs::path p = lib / rel;
    write_file(p, content);
    return p;
}

Reply VaultBed::run(const std::string& cmd, const json& args, const std::optional<std::string>& user) const {
    std::string line = json{{"cmd", cmd}, {"args", args}}.dump();
    ProcessResult r;
    if (user) {
        auto env = isolated_env(home);
        std::string input = line + "\n";
        // setpriv switches to the named user with group nogroup and no supplementary groups; the
        // command line then goes to the invoke program on standard input.
        r = run_process({"/usr/bin/setpriv", "--reuid=" + *user, "--regid=nogroup", "--clear-groups", KL_INVOKE_PATH},
                        env, input);
    } else {
        r = run_invoke(home, {line});
    }
    Reply reply;
    reply.stderr_text = r.err;
    bool answered = false;
    // Lines with an "event" key are kept in output order; the line whose "cmd" equals the sent
    // command is the answer, taking its "ok" value, which may be null, or else its "err" text.
    for (auto& l : json_lines(r.out)) {
        if (l.contains("event")) {
            reply.events.push_back(l);
        } else if (l.value("cmd", "") == cmd) {
            answered = true;
            if (l.contains("ok")) reply.ok = l["ok"];
            else reply.err = l.value("err", "");
        }
    }
    // A run with no answer fails the test here but still returns the partly filled Reply, so the
    // caller carries on.
    EXPECT_TRUE(answered) << cmd << " gave no answer (status " << r.status << "): " << r.out << r.err;
    return reply;
}

Reply VaultBed::quarantine(const fs::path& file, const fs::path& vault_dir, const std::optional<fs::path>& retained,
                           const std::optional<std::string>& link_type) const {
    json args{{"filePath", file.string()}, {"quarantineDir", vault_dir.string()}, {"sourceDir", lib.string()}};
    if (retained) args["originalRetainedPath"] = retained->string();
    if (link_type) args["linkType"] = *link_type;
    return run("quarantine_file", args);
}

Reply VaultBed::restore(const fs::path& original) const {
    return run("restore_quarantined_file", json{{"originalPath", original.string()}});
}

std::vector<json> VaultBed::listing() const {
    Reply r = run("get_quarantined_files", json::object());
    // On an error the test is marked failed and an empty vector is returned.
    EXPECT_TRUE(r.ok) << r.err;
    std::vector<json> out;
    if (r.ok) {
        for (const auto& e : *r.ok) out.push_back(e);
    }
    return out;
}

fs::path VaultBed::db_path() const { return home / ".local/share/com.kestralune.app/fingerprint_cache_v2.db"; }

testing::AssertionResult holds(const fs::path& p, const std::string& bytes) {
    struct stat st;
    if (::stat(p.c_str(), &st) != 0) return testing::AssertionFailure() << p << " is missing";
    std::string got = read_file(p);
    if (got == bytes) return testing::AssertionSuccess();
    // Only sizes go into the message, and the content is added only below 40 bytes, which keeps
    // random binary data out of the log.
    auto f = testing::AssertionFailure() << p << " holds " << got.size() << " bytes, not the " << bytes.size() << " expected";
    if (got.size() < 40) f << " (\"" << got << "\")";
    return f;
}

char entry_kind(const fs::path& p) {
    struct stat st;
    // lstat does not follow a final link, so a dangling link gives 'l' rather than '-'; pipes,
    // sockets and devices give '?'.
    if (::lstat(p.c_str(), &st) != 0) return '-';
    if (S_ISLNK(st.st_mode)) return 'l';
    if (S_ISDIR(st.st_mode)) return 'd';
    if (S_ISREG(st.st_mode)) return 'f';
    return '?';
}

nlink_t link_count(const fs::path& p) {
    struct stat st;
    // A missing entry gives 0 instead of an error.
    return ::lstat(p.c_str(), &st) == 0 ? st.st_nlink : 0;
}

}  // namespace kltest

// Shared helpers for the tests: temporary folders, running commands and kl-invoke.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kltest {

namespace fs = std::filesystem;

// For a child process run as root: becomes a user no other process runs as (the pid is
// unique) whose process limit leaves room for `threads` more threads. The limit counts
// every process and thread of the user, so a shared user would let tests that run at the
// same time take each other's room. False when the system refuses.
bool limit_threads_as_own_user(unsigned long threads);

// A fresh folder under the system's temporary folder, removed at the end of the test.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& s) const { return path_ / s; }

private:
    fs::path path_;
};

struct ProcessResult {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
};

// Runs argv with the given environment additions (a value "" unsets the variable),
// feeding `input` on standard input.
ProcessResult run_process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
                          const std::string& input = "");

// Runs a shell command line (for generating fixtures with sox, ffmpeg, ...); fails the test on error.
void run_or_fail(const std::string& command_line);

// The environment that points HOME and the XDG folders into `home`, with SDL's dummy driver.
std::map<std::string, std::string> isolated_env(const fs::path& home);

// The page's default scan settings, as start_scan receives them.
inline constexpr const char* kDefaultScanSettings =
    R"({"similarityThreshold":20,"minMatchingTokens":10,"maxDurationDifferencePct":5,"minDurationSeconds":10,)"
    R"("maxThreads":0,"includedFormats":["mp3","flac","wav"],"maxDurationSeconds":3600,"tokenCap":700,)"
    R"("peaksPerFrame":5,"peakMinMagnitude":0.0001,"silenceThreshold":0.001})";

// kl-invoke with that environment and these input lines.
ProcessResult run_invoke(const fs::path& home, const std::vector<std::string>& lines,
                         std::map<std::string, std::string> extra_env = {});

// The JSON lines of kl-invoke's standard output.
std::vector<nlohmann::json> json_lines(const std::string& out);
// The answer line for a command (the n-th one with that name).
nlohmann::json answer_for(const std::vector<nlohmann::json>& lines, const std::string& cmd, int n = 0);

std::string read_file(const fs::path& p);
void write_file(const fs::path& p, const std::string& data);

}  // namespace kltest

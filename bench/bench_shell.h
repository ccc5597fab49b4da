// The benchmarks' generated folders are made by shell tools: commands run a few at a
// time, and paths quoted for a shell.
#pragma once

#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

// Runs the commands, up to `parallel` at once; false when one fails.
inline bool run_all(const std::vector<std::vector<std::string>>& commands, size_t parallel) {
    size_t next = 0, running = 0;
    bool ok = true;
    while (next < commands.size() || running > 0) {
        while (running < parallel && next < commands.size()) {
            std::vector<char*> argv;
            for (const auto& a : commands[next]) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            pid_t pid;
            if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
            ++next;
            ++running;
        }
        int status = 0;
        if (wait(&status) < 0) return false;
        --running;
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ok = false;
    }
    return ok;
}

inline std::string quoted(const std::filesystem::path& p) {
    std::string out = "'";
    for (char c : p.string()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

/*
 * Test helpers for processes and files. run_process forks and runs a program with an edited
 * environment, feeds its standard input and collects its output and exit status. run_or_fail and
 * run_invoke build on it, and isolated_env supplies variables that point kl-invoke's folders into
 * a test's home. TempDir makes and removes a private folder, and json_lines and answer_for pick
 * answers out of kl-invoke's output.
 */
#include "support/test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

extern char** environ;

namespace kltest {

bool limit_threads_as_own_user(unsigned long threads) {
    struct rlimit lim {};
    lim.rlim_cur = lim.rlim_max = static_cast<rlim_t>(threads) + 1;  // this process and its threads
    const uid_t user = 1'000'000 + static_cast<uid_t>(getpid());
    // The limit is set before the user changes, while the process still has the privilege needed
    // to set the hard limit.
    return setrlimit(RLIMIT_NPROC, &lim) == 0 && setresuid(user, user, user) == 0;
}

TempDir::TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "kltest-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place and creates the folder with owner-only access.
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // Fixtures may leave folders without write permission; make them removable.
    for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // Symlinks are skipped, so no permission change follows a link out of the folder.
        if (it->is_directory(ec) && !it->is_symlink(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    // The error_code overloads keep the destructor from throwing.
    fs::remove_all(path_, ec);
}

ProcessResult run_process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                          const std::string& input) {
    int in_pipe[2], out_pipe[2], err_pipe[2];
    if (pipe2(in_pipe, O_CLOEXEC) || pipe2(out_pipe, O_CLOEXEC) || pipe2(err_pipe, O_CLOEXEC)) {
        throw std::runtime_error("pipe failed");
    }
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        std::string k = kv.substr(0, kv.find('='));
        // Inherited variables named in env are dropped here and added back below only with a
        // non-empty value.
        if (!env.count(k)) envs.push_back(kv);
    }
    for (const auto& [k, v] : env) {
        if (!v.empty()) envs.push_back(k + "=" + v);
    }
    std::vector<char*> cargv, cenv;
    for (auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    for (auto& e : envs) cenv.push_back(const_cast<char*>(e.c_str()));
    cenv.push_back(nullptr);

    pid_t pid = fork();
    if (pid == 0) {
        dup2(in_pipe[0], 0);
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        // execve does not search PATH, so argv[0] must be a full path; the exit code 127 reports a
        // failed exec, as a shell does.
        execve(cargv[0], cargv.data(), cenv.data());
        _exit(127);
    }
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    signal(SIGPIPE, SIG_IGN);

    ProcessResult r;
    size_t written = 0;
    int in_fd = in_pipe[1];
    // With no input, the write end closes at once, so the child sees end of file immediately.
    if (input.empty()) {
        close(in_fd);
        in_fd = -1;
    }
    bool out_open = true, err_open = true;
    while (out_open || err_open) {
        std::vector<pollfd> fds;
        if (out_open) fds.push_back({out_pipe[0], POLLIN, 0});
        if (err_open) fds.push_back({err_pipe[0], POLLIN, 0});
        if (in_fd >= 0) fds.push_back({in_fd, POLLOUT, 0});
        // Polling both outputs and the input together keeps the child from blocking on a full pipe
        // while this side waits on another. A failed poll, such as one interrupted by a signal, is
        // retried.
        if (poll(fds.data(), fds.size(), -1) < 0) continue;
        for (auto& p : fds) {
            if (!p.revents) continue;
            if (p.fd == in_fd) {
                ssize_t n = write(in_fd, input.data() + written, input.size() - written);
                if (n > 0) written += static_cast<size_t>(n);
                // An error, such as EPIPE when the child closes its input early, stops the
                // feeding; because SIGPIPE is ignored, it does not kill the test.
                if (n < 0 || written == input.size()) {
                    close(in_fd);
                    in_fd = -1;
                }
                continue;
            }
            char buf[65536];
            ssize_t n = read(p.fd, buf, sizeof buf);
            if (n <= 0) {
                if (p.fd == out_pipe[0]) out_open = false;
                else err_open = false;
                continue;
            }
            (p.fd == out_pipe[0] ? r.out : r.err).append(buf, static_cast<size_t>(n));
        }
    }
    // The loop ends once both outputs reach end of file, which can happen before all input is
    // written.
    if (in_fd >= 0) close(in_fd);
    close(out_pipe[0]);
    close(err_pipe[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

void run_or_fail(const std::string& command_line) {
    // Runs through /bin/sh so command lines can use redirections, and paths inside them must be
    // quoted with sh_quote.
    ProcessResult r = run_process({"/bin/sh", "-c", command_line});
    if (r.status != 0) {
        ADD_FAILURE() << "command failed (" << r.status << "): " << command_line << "\n" << r.err;
        // ADD_FAILURE records the command and its standard error, and the exception then stops the
        // test.
        throw std::runtime_error("fixture command failed");
    }
}

std::map<std::string, std::string> isolated_env(const fs::path& home) {
    // run_process removes the empty DISPLAY and WAYLAND_DISPLAY, and the system XDG folders also
    // point inside home, so no desktop session or system-wide data is reached.
    return {
        {"HOME", home.string()},
        {"XDG_DATA_HOME", (home / ".local/share").string()},
        {"XDG_CONFIG_HOME", (home / ".config").string()},
        {"XDG_CACHE_HOME", (home / ".cache").string()},
        {"XDG_DATA_DIRS", (home / ".local/sysdata").string()},
        {"XDG_CONFIG_DIRS", (home / ".config/sys").string()},
        {"XDG_DESKTOP_DIR", (home / "Desktop").string()},
        {"SDL_AUDIODRIVER", "dummy"},
        {"DISPLAY", ""},
        {"WAYLAND_DISPLAY", ""},
        {"DBUS_SESSION_BUS_ADDRESS", "disabled:"},
    };
}

ProcessResult run_invoke(const fs::path& home, const std::vector<std::string>& lines,
                         std::map<std::string, std::string> extra_env) {
    auto env = isolated_env(home);
    // Extra variables replace isolated ones of the same name. Every line gets a newline, and the
    // child reads end of file after the last one.
    for (auto& [k, v] : extra_env) env[k] = v;
    std::string input;
    for (const auto& l : lines) input += l + "\n";
    return run_process({KL_INVOKE_PATH}, env, input);
}

std::vector<nlohmann::json> json_lines(const std::string& out) {
    std::vector<nlohmann::json> v;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        auto j = nlohmann::json::parse(line, nullptr, false);
        // Parsing without exceptions marks bad lines as discarded, and those lines are skipped
        // along with lines that are not objects.
        if (!j.is_discarded() && j.is_object()) v.push_back(std::move(j));
    }
    return v;
}

nlohmann::json answer_for(const std::vector<nlohmann::json>& lines, const std::string& cmd, int n) {
    for (const auto& l : lines) {
        // n counts down only on lines with a matching cmd, because && stops before n-- otherwise,
        // so n = 1 gives the second answer; the result is null when there are fewer.
        if (l.contains("cmd") && l["cmd"] == cmd && n-- == 0) return l;
    }
    return nullptr;
}

std::string read_file(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

void write_file(const fs::path& p, const std::string& data) {
    fs::create_directories(p.parent_path());
    std::ofstream f(p, std::ios::binary);
    f << data;
}

}  // namespace kltest

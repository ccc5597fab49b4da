#include "api/utility_commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "api/command_table.h"
#include "base/json_writer.h"
#include "base/sqlite_util.h"
#include "base/utf8.h"
#include "platform/system_info.h"

namespace kl {

SystemThreads system_threads_for(size_t n) {
    if (n == 0) return {4, 2};
    return {n, n >= 3 ? n - 2 : 1};
}

SystemThreads get_system_threads() { return system_threads_for(processor_count()); }

namespace {

// The scheme of a URI ("mailto" of "mailto:x"), lower-cased; empty when the text does
// not start with one (a path).
std::string uri_scheme(std::string_view text) {
    size_t colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0) return {};
    std::string scheme;
    for (size_t i = 0; i < colon; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        bool ok = std::isalpha(c) || (i > 0 && (std::isdigit(c) || c == '+' || c == '-' || c == '.'));
        if (!ok) return {};
        scheme += static_cast<char>(std::tolower(c));
    }
    return scheme;
}

// The page opens its feedback mail, web links and the vault folder; nothing else is
// handed to the desktop (no scripts, no local files, no programs).
bool may_open(const std::string& target) {
    std::string scheme = uri_scheme(target);
    if (!scheme.empty()) return scheme == "mailto" || scheme == "https" || scheme == "http";
    std::error_code ec;
    std::filesystem::path p(target);
    return p.is_absolute() && std::filesystem::is_directory(p, ec);
}

}  // namespace

Status open_url(const std::string& url) {
    if (!may_open(url)) return make_error(ErrorKind::BadInput, "Failed to open browser: not allowed");
    if (auto s = open_with_default_handler(url); !s) return make_error("Failed to open browser: " + s.error());
    return {};
}

Result<std::string> read_json_log(const std::filesystem::path& path) {
    constexpr const char* kContext = "Failed to read log file: ";
    auto fail = [](const std::string& why) { return make_error(ErrorKind::BadInput, kContext + why); };
    // Opened without blocking so a FIFO or a device never holds the window; only a
    // regular file is read.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return errno_error(errno, kContext);
    struct stat st;
    if (fstat(fd, &st) != 0) {
        int e = errno;
        ::close(fd);
        return errno_error(e, kContext);
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return fail(S_ISDIR(st.st_mode) ? "Is a directory" : "not a regular file");
    }
    // Scan logs are tens of MB at most; a huge or sparse file is refused before anything
    // is allocated or read on the window's thread, and one that grows while it is read
    // is cut off at the same size.
    constexpr size_t kMaxLogBytes = size_t{256} << 20;
    if (static_cast<uintmax_t>(st.st_size) > kMaxLogBytes) {
        ::close(fd);
        return fail("file too large");
    }
    std::string text;
    text.reserve(static_cast<size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            return errno_error(e, kContext);
        }
        // A scan log is text; a NUL byte means some other kind of file, whose answer
        // would grow six-fold in JSON.
        if (std::memchr(buf, 0, static_cast<size_t>(n)) != nullptr) {
            ::close(fd);
            return fail("not a text file");
        }
        if (text.size() + static_cast<size_t>(n) > kMaxLogBytes) {
            ::close(fd);
            return fail("file too large");
        }
        text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    if (!is_valid_utf8(text)) return fail("stream did not contain valid UTF-8");
    return text;
}

Status clear_cache(DbManager& db) {
    std::lock_guard lock(db.connection->mutex);
    sqlite3* conn = db.connection->db;
    // Statements of other users are finalised or reset after each use (the Statement
    // type does it), so nothing pending stops VACUUM here.
    if (auto s = sqlite_exec(conn, "DELETE FROM AudioFiles"); !s) return make_error("Failed to clear cache: " + s.error());
    if (auto s = sqlite_exec(conn, "VACUUM"); !s) return make_error("Failed to vacuum database: " + s.error());
    return {};
}

void register_utility_commands(CommandTable& t) {
    t.add("open_url", RunsOn::MainThread, [](const Args& a, AppHandle&) -> Result<Answer> {
        auto url = a.path("url", "Failed to open browser: ");
        if (!url) return std::move(url).take_error();
        if (auto s = open_url(*url); !s) return std::move(s).take_error();
        return Answer::null();
    });
    t.add("read_json_log", RunsOn::MainThread, [](const Args& a, AppHandle&) -> Result<Answer> {
        auto path = a.path("path", "Failed to read log file: ");
        if (!path) return std::move(path).take_error();
        auto text = read_json_log(*path);
        if (!text) return std::move(text).take_error();
        return Answer::json(json_string(*text));
    });
    t.add("clear_cache", RunsOn::MainThread, [](const Args& a, AppHandle& app) -> Result<Answer> {
        auto db = injected<DbManager>(a, app, "dbManager");
        if (!db) return std::move(db).take_error();
        if (auto s = clear_cache(**db); !s) return std::move(s).take_error();
        return Answer::null();
    });
    t.add("check_cache_rebuilt", RunsOn::MainThread, [](const Args&, AppHandle&) -> Result<Answer> {
        return Answer::json(CACHE_REBUILT.exchange(false) ? "true" : "false");
    });
    t.add("get_system_threads", RunsOn::MainThread, [](const Args&, AppHandle&) -> Result<Answer> {
        SystemThreads st = get_system_threads();
        std::string out;
        JsonWriter(out).begin_object().field("totalThreads", st.total_threads)
            .field("optimalDefault", st.optimal_default).end_object();
        return Answer::json(std::move(out));
    });
}

}  // namespace kl

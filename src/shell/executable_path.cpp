#include "shell/executable_path.h"

#include <glib.h>

namespace kl::shell {

namespace {

Result<std::string> read_executable_link() {
    GError* err = nullptr;
    gchar* exe = g_file_read_link("/proc/self/exe", &err);
    if (!exe) {
        std::string why = err->message;
        g_error_free(err);
        return make_error(why);
    }
    std::string path(exe);
    g_free(exe);
    return path;
}

}  // namespace

const Result<std::string>& running_executable() {
    static const auto* path = new Result<std::string>(read_executable_link());
    return *path;
}

}  // namespace kl::shell

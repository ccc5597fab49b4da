/*
 * Asks GLib for the per-user data and Desktop folders; a missing or empty answer becomes an
 * "unknown path" error instead of an empty path.
 */
#include "platform/paths.h"

#include <glib.h>

namespace kl {

Result<std::filesystem::path> local_app_data_dir() {
    const char* dir = g_get_user_data_dir();
    if (!dir || !*dir) return make_error("unknown path");
    return std::filesystem::path(dir);
}

Result<std::filesystem::path> desktop_dir() {
    const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DESKTOP);
    // An unset Desktop entry falls back to $HOME/Desktop, whether or not it exists.
    if (dir && *dir) return std::filesystem::path(dir);
    const char* home = g_get_home_dir();
    if (!home || !*home) return make_error("unknown path");
    return std::filesystem::path(home) / "Desktop";
}

}  // namespace kl

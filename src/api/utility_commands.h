// Small commands outside the scan, vault and player workflows.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "base/result.h"
#include "store/database.h"

namespace kl {

class CommandTable;

struct SystemThreads {
    size_t total_threads;
    size_t optimal_default;
};

SystemThreads system_threads_for(size_t reported_processors);
SystemThreads get_system_threads();
// Opens a mailto:, https: or http: link, or an existing folder given by its absolute
// path, with the desktop's default handler; anything else is "not allowed".
Status open_url(const std::string& url);
Result<std::string> read_json_log(const std::filesystem::path& path);
Status clear_cache(DbManager& db);

void register_utility_commands(CommandTable& table);

}  // namespace kl

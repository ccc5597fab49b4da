/*
 * Reads the executable's path once, on first use, and keeps that path, or the error, for the rest
 * of the run.
 */
#include "shell/executable_path.h"

#include <filesystem>
#include <system_error>

namespace kl::shell {

const Result<std::string>& running_executable() {
    static const auto* path = [] {
        std::error_code ec;
        auto target = std::filesystem::read_symlink("/proc/self/exe", ec);
        return ec ? new Result<std::string>(make_error(ec.message())) : new Result<std::string>(target.string());
    }();
    return *path;
}

}  // namespace kl::shell

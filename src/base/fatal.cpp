/*
 * Reports a fatal error on standard error and ends the process through end_process, so registered
 * files are still removed.
 */
#include "base/fatal.h"

#include <unistd.h>

#include <cstdio>
#include <string>

#include "base/process_end.h"

namespace kl {

void fatal(std::string_view message) {
    std::fflush(stdout);
    std::string line(message);
    line += '\n';
    ssize_t ignored = write(STDERR_FILENO, line.data(), line.size());
    (void)ignored;
    end_process(kFatalExitStatus);
}

}  // namespace kl

#include "commands/register.h"

#include "commands/utility.h"

namespace kl {

void register_all_commands(CommandTable& table) {
    register_utility_commands(table);
}

}  // namespace kl

// Registration of every command area into the command table.
#pragma once

namespace kl {

class CommandTable;

// Adds every command whose body exists. A name missing here answers "Command X not found".
void register_all_commands(CommandTable& table);

}  // namespace kl

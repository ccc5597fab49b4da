/*
 * Fills the command table with the utility, scan and waveform commands, in that order.
 */
#include "commands/register.h"

#include "commands/scan.h"
#include "commands/utility.h"
#include "commands/waveform.h"

namespace kl {

void register_all_commands(CommandTable& table) {
    register_utility_commands(table);
    register_scan_commands(table);
    register_waveform_commands(table);
}

}  // namespace kl

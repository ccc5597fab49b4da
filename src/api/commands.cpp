/*
 * Fills the command table by calling each area's registration in a fixed order; since lookup takes
 * the first match, an earlier area wins a shared name.
 */
#include "api/commands.h"

#include "api/player_commands.h"
#include "api/scan_commands.h"
#include "api/utility_commands.h"
#include "api/vault_commands.h"
#include "api/waveform_commands.h"

namespace kl {

void register_all_commands(CommandTable& table) {
    register_utility_commands(table);
    register_scan_commands(table);
    register_waveform_commands(table);
    register_vault_commands(table);
    register_player_commands(table);
}

}  // namespace kl

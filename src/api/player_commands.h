// The audio preview commands: the native player's transport (play, pause, seek, volume,
// end), the spectrogram of a file and a Monkey's Audio file's beginning as WAV bytes.
#pragma once

#include <string>

#include "analysis/decode_8k.h"
#include "analysis/spectrogram.h"

namespace kl {

class CommandTable;

// Appends {"magnitudes","duration","format","bitrate"} to out.
void write_spectrogram_json(std::string& out, const Spectrogram& frames, const DecodedAudio& decoded);

void register_player_commands(CommandTable& table);

}  // namespace kl

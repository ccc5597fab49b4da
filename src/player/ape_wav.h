// The beginning of a Monkey's Audio file as a complete RIFF/WAVE file, for a page that
// cannot play the format itself.
#pragma once

#include <filesystem>
#include <string>

#include "base/result.h"

namespace kl {

// The first 45 seconds (whole frames, so up to one frame more) as a 44-byte header and
// the decoded PCM. Any frame that fails to decode fails the whole answer.
Result<std::string> ape_wav_preview(const std::filesystem::path& path);

}  // namespace kl

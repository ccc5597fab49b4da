// The two sources behind open_audio_source: FFmpeg's containers and decoders, and the
// Monkey's Audio frame decoder. Reached through media/audio_source.h only.
#pragma once

#include <filesystem>
#include <memory>

#include "base/result.h"
#include "media/audio_source.h"

namespace kl::detail {

Result<std::unique_ptr<AudioSource>> open_ffmpeg_source(const std::filesystem::path& path,
                                                        const SourceOptions& options,
                                                        const std::filesystem::path& named_as = {});
// Container, track and the declared rate only; no decoder.
Result<StreamInfo> probe_ffmpeg_stream(const std::filesystem::path& path, const SourceOptions& options);

Result<std::unique_ptr<AudioSource>> open_ape_source(const std::filesystem::path& path);
Result<StreamInfo> probe_ape_stream(const std::filesystem::path& path);

}  // namespace kl::detail

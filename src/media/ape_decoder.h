// Monkey's Audio: our own header parser (everything it reads is checked before it is used),
// and frame-by-frame decoding through the container's decoder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "base/result.h"

struct AVFrame;
struct AVPacket;

namespace kl {

class MediaFile;
class TrackDecoder;

struct ApeStreamInfo {
    uint32_t sample_rate = 0;
    uint16_t channels = 0;         // 1 to 32
    uint16_t bits_per_sample = 0;  // 8, 16 or 24
    uint32_t total_frames = 0;
    uint64_t duration_ms = 0;      // total_samples * 1000 / sample_rate
    uint64_t total_samples = 0;    // per channel
    uint32_t blocks_per_frame = 0;
    uint32_t final_frame_blocks = 0;
    uint16_t version = 0;
};


class ApeDecoder {
public:
    ~ApeDecoder();
    ApeDecoder(const ApeDecoder&) = delete;
    ApeDecoder& operator=(const ApeDecoder&) = delete;
    const ApeStreamInfo& info() const { return info_; }
    // Frame `index` (from 0) as interleaved little-endian PCM of bits_per_sample width
    // (8-bit unsigned, wider signed), as in RIFF/WAVE.
    Result<std::vector<uint8_t>> decode_frame(uint32_t index);
    // The same frame as pcm_bytes_to_f32 of those bytes, into `out` (whose memory is reused).
    Status decode_frame_samples(uint32_t index, std::vector<float>& out);

private:
    template <class Take>
    Status read_frame(uint32_t index, Take&& take);
    friend Result<std::unique_ptr<ApeDecoder>> open_ape_decoder(const std::filesystem::path& path);
    ApeDecoder() = default;
    ApeStreamInfo info_;
    std::unique_ptr<MediaFile> media_;
    std::unique_ptr<TrackDecoder> dec_;
    AVFrame* frame_ = nullptr;
    AVPacket* packet_ = nullptr;
    int64_t next_frame_ = -1;  // the frame the demuxer reads next; -1 unknown
};

// The extension (after the last dot of the file name), lower-cased, is "ape".
bool is_ape_path(const std::filesystem::path& path);
// "Failed to open APE file: " / "Failed to initialize APE decoder: " and the cause.
Result<std::unique_ptr<ApeDecoder>> open_ape_decoder(const std::filesystem::path& path);

}  // namespace kl

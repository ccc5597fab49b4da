#include "player/ape_wav.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "media/ape_decoder.h"

namespace kl {

namespace {

constexpr uint64_t kPreviewSeconds = 45;
constexpr uint64_t kHeaderBytes = 44;

void put_u16(std::string& out, uint64_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void put_u32(std::string& out, uint64_t v) {
    put_u16(out, v & 0xFFFF);
    put_u16(out, (v >> 16) & 0xFFFF);
}

}  // namespace

Result<std::string> ape_wav_preview(const std::filesystem::path& path) {
    auto dec = open_ape_decoder(path);
    if (!dec) return std::move(dec).take_error();
    const ApeStreamInfo& info = (*dec)->info();
    // Every size is computed in 64 bits from the header and must fit the 32-bit fields of
    // the WAV header: the header reader already holds the channels to 1..32 and the bits
    // to 8, 16 or 24; a sample rate that makes the byte rate or 45 seconds plus one frame
    // overflow those fields is refused here.
    const uint64_t bytes_per_sample = info.bits_per_sample / 8;
    const uint64_t block_align = bytes_per_sample * info.channels;
    const uint64_t byte_rate = block_align * info.sample_rate;
    const uint64_t cap = byte_rate * kPreviewSeconds;
    const uint64_t frame_bytes = block_align * info.blocks_per_frame;
    constexpr uint64_t kMax32 = std::numeric_limits<uint32_t>::max();
    if (byte_rate > kMax32 || cap + frame_bytes + kHeaderBytes > kMax32) {
        return make_error(ErrorKind::BadInput, "Failed to initialize APE decoder: sample rate " +
                                                   std::to_string(info.sample_rate) + " is too high for a WAV stream");
    }

    const uint64_t total_bytes = info.total_samples * block_align;
    std::string out;
    out.reserve(static_cast<size_t>(kHeaderBytes + std::min(total_bytes, cap + frame_bytes)));
    out.resize(kHeaderBytes);
    for (uint32_t i = 0; i < info.total_frames && out.size() - kHeaderBytes < cap; ++i) {
        auto pcm = (*dec)->decode_frame(i);
        if (!pcm) return make_error("APE frame decode failed: " + pcm.error());
        out.append(reinterpret_cast<const char*>(pcm->data()), pcm->size());
    }

    const uint64_t data = out.size() - kHeaderBytes;
    std::string header;
    header.reserve(kHeaderBytes);
    header += "RIFF";
    put_u32(header, data + 36);
    header += "WAVEfmt ";
    put_u32(header, 16);
    put_u16(header, 1);
    put_u16(header, info.channels);
    put_u32(header, info.sample_rate);
    put_u32(header, byte_rate);
    put_u16(header, block_align);
    put_u16(header, info.bits_per_sample);
    header += "data";
    put_u32(header, data);
    out.replace(0, kHeaderBytes, header);
    return out;
}

}  // namespace kl

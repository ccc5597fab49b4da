/*
 * Converts raw PCM bytes to floats, mixes interleaved channels down to mono, and prepares sample
 * vectors large enough that page faults matter. reserve_samples grows a vector's capacity and
 * hands the unused tail to advise_large_buffer. That function asks the kernel for huge pages over
 * the 2 MiB-aligned part of the tail. The other functions write into caller storage or return new
 * vectors and keep no state.
 */
#include "media/samples.h"

#include <sys/mman.h>

#include <algorithm>
#include <exception>

#include "media/detail/io.h"

namespace kl {

using detail::le16;
using detail::le32;

std::vector<float> pcm_bytes_to_f32(std::span<const uint8_t> bytes, uint16_t bits) {
    std::vector<float> out;
    // Widths below 8 give an empty vector. Any other width yields one float per whole bits/8
    // bytes, and a trailing partial sample is dropped.
    if (bits < 8) return out;
    const size_t w = bits / 8;
    const size_t n = bytes.size() / w;
    out.resize(n);
    const uint8_t* p = bytes.data();
    switch (bits) {
        case 8:
            // 8-bit samples are unsigned: byte 0 maps to -1.0, 128 to 0.0 and 255 to 0.9921875.
            for (size_t i = 0; i < n; ++i) out[i] = (static_cast<float>(p[i]) + -128.0f) * 0.0078125f;
            break;
        case 16:
            for (size_t i = 0; i < n; ++i)
                out[i] = static_cast<float>(static_cast<int16_t>(le16(p + 2 * i))) * (1.0f / 32768.0f);
            break;
        case 24:
            for (size_t i = 0; i < n; ++i) {
                const uint8_t* q = p + 3 * i;
                // Example: bytes 00 00 80 give u = 0x800000, which the shift pair turns into
                // -8388608, so the sample is -1.0.
                const uint32_t u = static_cast<uint32_t>(q[0]) | (static_cast<uint32_t>(q[1]) << 8) |
                                   (static_cast<uint32_t>(q[2]) << 16);
                const int32_t v = static_cast<int32_t>(u << 8) >> 8;  // sign from the top bit of q[2]
                out[i] = static_cast<float>(v) * (1.0f / 8388608.0f);
            }
            break;
        case 32:
            for (size_t i = 0; i < n; ++i)
                out[i] = static_cast<float>(static_cast<int32_t>(le32(p + 4 * i))) * (1.0f / 2147483648.0f);
            break;
        default:
            break;  // other widths: zeros
    }
    return out;
}

void mix_frames(const float* in, size_t frames, uint16_t channels, float* out) {
    const size_t c = channels;
    const float div = static_cast<float>(channels);
    // The mono copy, the stereo loop and the general loop sum in the same order and divide the
    // same way, so all three paths agree.
    if (c == 1) {
        std::copy(in, in + frames, out);  // x / 1.0f is x
    } else if (c == 2) {
        for (size_t i = 0; i < frames; ++i) {
            float s = 0.0f;
            s += in[2 * i];
            s += in[2 * i + 1];
            out[i] = s / div;
        }
    } else {
        for (size_t i = 0; i < frames; ++i) {
            float s = 0.0f;
            for (size_t j = 0; j < c; ++j) s += in[i * c + j];
            out[i] = s / div;
        }
    }
}

void mix_to_mono(std::span<const float> x, uint16_t channels, std::vector<float>& out) {
    if (channels == 0) return;
    const size_t frames = x.size() / channels;
    // Appends after the existing contents, so successive blocks build one mono signal.
    const size_t at = out.size();
    out.resize(at + frames);
    mix_frames(x.data(), frames, channels, out.data() + at);
}

void advise_large_buffer(const void* data, size_t bytes) {
    constexpr uintptr_t kHuge = 2u << 20;
    // Below two huge pages the range may hold no whole aligned page, so it is skipped.
    if (bytes < 2 * kHuge) return;
    const uintptr_t b = reinterpret_cast<uintptr_t>(data);
    // Start rounds up and end rounds down to 2 MiB boundaries, so only whole huge pages inside the
    // buffer are advised. A failed madvise changes nothing the caller sees.
    const uintptr_t start = (b + kHuge - 1) & ~(kHuge - 1);
    const uintptr_t end = (b + bytes) & ~(kHuge - 1);
    if (end > start) (void)::madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
}

std::string unsupported_rate_error(uint32_t rate) {
    return "Unsupported sample rate: " + std::to_string(rate) + " Hz";
}

void reserve_samples(std::vector<float>& v, size_t n) {
    if (n <= v.capacity()) return;
    // Only a size hint, often taken from a header: a length the file cannot back is not
    // allowed to fail the decode, which then grows the buffer as samples arrive.
    try {
        v.reserve(n);
    } catch (const std::exception&) {
        return;
    }
    // Only the room past the current size is advised, the part samples have not touched yet.
    advise_large_buffer(v.data() + v.size(), (v.capacity() - v.size()) * sizeof(float));
}

}  // namespace kl

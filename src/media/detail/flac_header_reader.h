// The repair rule of the FLAC header repair reader, for its tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace kl::detail {

inline constexpr size_t kFlacHeaderPatchMin = 16;
inline constexpr uint16_t kFlacLargestBlockSize = 65535;

// The replacement block sizes for a STREAMINFO's (min, max), or nullopt when both are
// usable (at least 16).
struct FlacBlockSizes {
    uint16_t min;
    uint16_t max;
};
std::optional<FlacBlockSizes> flac_block_size_repair(uint16_t min, uint16_t max);

}  // namespace kl::detail

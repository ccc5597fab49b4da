// What SDL's disk driver wrote (interleaved 32-bit floats in the device's format),
// compared with a reference decode by content, never by time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <vector>

namespace kltest {

std::vector<float> read_f32_file(const std::filesystem::path& p);

// A stretch of the output equal, sample for sample, to a stretch of the reference.
struct Segment {
    size_t out_start;
    size_t ref_start;
    size_t length;  // samples
};

struct PlayedContent {
    std::vector<Segment> segments;  // in output order
    size_t unmatched_frames = 0;    // frames that are neither silence nor reference content
    // Silent frames inserted between two segments that continue each other in the
    // reference (a pause or an underrun), summed over every such boundary.
    size_t inserted_silence_frames = 0;
};

// Splits the output into stretches found in `ref` (whole frames of `channels`); silent
// frames between them are skipped.
PlayedContent match_content(const std::vector<float>& out, const std::vector<float>& ref, uint16_t channels);

}  // namespace kltest

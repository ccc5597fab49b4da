// What SDL's disk driver wrote (interleaved 32-bit floats in the device's format),
// compared with a reference decode by content, never by time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <vector>

namespace kltest {

std::vector<float> read_f32_file(const std::filesystem::path& p);

// A stretch of the reference played in order, sample for sample, with nothing lost or
// repeated; only silent frames may have been inserted into it (a pause, or a moment when
// the player had nothing decoded yet).
struct Segment {
    size_t out_start;
    size_t ref_start;
    size_t length;  // samples of the reference
};

struct PlayedContent {
    std::vector<Segment> segments;  // in output order
    size_t unmatched_frames = 0;    // frames that are neither silence nor reference content
    size_t inserted_silence_frames = 0;  // inside segments, summed
};

// Splits the output into stretches of `ref` (whole frames of `channels`); silent frames
// between stretches are skipped.
PlayedContent match_content(const std::vector<float>& out, const std::vector<float>& ref, uint16_t channels);

}  // namespace kltest

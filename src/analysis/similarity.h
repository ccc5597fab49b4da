// Token similarity: how much of two fingerprints' token lists agree, in order.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kl {

struct SimilarityResult {
    uint64_t chain = 0;       // length of the longest tolerant chain of shared tokens
    double similarity = 0.0;  // percent, 0 to 100
};

// Keeps token i exactly when positions[i] + offset >= 0, in input order. Only indices
// that have a position are considered.
std::vector<uint64_t> shift_tokens(std::span<const uint64_t> tokens, std::span<const uint32_t> positions,
                                   int64_t offset);

// Order-preserving share of tokens of two lists, as a Dice-style percentage. For ascending
// lists without repeats this is 200 x common / (m + n).
SimilarityResult token_similarity(std::span<const uint64_t> first, std::span<const uint64_t> second);

// Whether every token is above the one before it (as extraction makes them).
inline bool strictly_ascending(std::span<const uint64_t> v) {
    for (size_t i = 1; i < v.size(); ++i) {
        if (v[i - 1] >= v[i]) return false;
    }
    return true;
}

// shift_tokens into `out` (cleared first), for callers that reuse one buffer.
inline void shift_tokens_into(std::span<const uint64_t> tokens, std::span<const uint32_t> positions, int64_t offset,
                              std::vector<uint64_t>& out) {
    out.clear();
    size_t n = std::min(tokens.size(), positions.size());
    for (size_t i = 0; i < n; ++i) {
        if (static_cast<int64_t>(positions[i]) + offset >= 0) out.push_back(tokens[i]);
    }
}

// 200 x chain / (m + n), the Dice-style percentage of a chain over two list lengths.
inline double dice_percent(uint64_t chain, size_t m, size_t n) {
    return (2.0 * static_cast<double>(chain)) / static_cast<double>(m + n) * 100.0;
}

}  // namespace kl

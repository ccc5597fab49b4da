#include "analysis/similarity.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace kl {

namespace {

// Shared values of two strictly ascending lists.
uint64_t common_ascending(std::span<const uint64_t> a, std::span<const uint64_t> b) {
    size_t i = 0, k = 0;
    uint64_t n = 0;
    while (i < a.size() && k < b.size()) {
        uint64_t x = a[i], y = b[k];
        n += x == y;
        i += x <= y;
        k += y <= x;
    }
    return n;
}

bool passes_length_gate(size_t m, size_t n) {
    if (m == 0 || n == 0) return false;
    double lo = static_cast<double>(std::min(m, n));
    double hi = static_cast<double>(std::max(m, n));
    return !(lo / hi < 0.3);
}

// Position in `tails` for key: the last entry equal to key when there is one, else the
// number of entries below key. `tails` is kept in non-decreasing order.
size_t chain_slot(const std::vector<uint64_t>& tails, uint64_t key) {
    auto upper = std::upper_bound(tails.begin(), tails.end(), key);
    size_t idx = static_cast<size_t>(upper - tails.begin());
    if (idx > 0 && tails[idx - 1] == key) return idx - 1;
    return idx;
}

}  // namespace

std::vector<uint64_t> shift_tokens(std::span<const uint64_t> tokens, std::span<const uint32_t> positions,
                                   int64_t offset) {
    std::vector<uint64_t> out;
    out.reserve(std::min(tokens.size(), positions.size()));
    shift_tokens_into(tokens, positions, offset, out);
    return out;
}

SimilarityResult token_similarity(std::span<const uint64_t> first, std::span<const uint64_t> second) {
    const size_t m = first.size(), n = second.size();
    if (!passes_length_gate(m, n)) return {};

    // Ascending lists without repeats, the only ones fingerprints give: the matched pairs
    // rise in both lists, every one extends the chain, so the chain is the shared count.
    if (strictly_ascending(first) && strictly_ascending(second)) {
        uint64_t common = common_ascending(first, second);
        if (common == 0) return {};
        return {common, dice_percent(common, m, n)};
    }

    using Entry = std::pair<uint64_t, size_t>;  // (value, index)
    auto sorted_entries = [](std::span<const uint64_t> v) {
        std::vector<Entry> e(v.size());
        for (size_t i = 0; i < v.size(); ++i) e[i] = {v[i], i};
        std::stable_sort(e.begin(), e.end(), [](const Entry& a, const Entry& b) { return a.first < b.first; });
        return e;
    };
    std::vector<Entry> a = sorted_entries(first), b = sorted_entries(second);

    std::vector<std::pair<size_t, size_t>> pairs;  // (index in first, index in second)
    size_t i = 0, k = 0;
    while (i < a.size() && k < b.size()) {
        if (a[i].first == b[k].first) {
            pairs.emplace_back(a[i].second, b[k].second);
            ++i;
            ++k;
        } else if (a[i].first < b[k].first) {
            ++i;
        } else {
            ++k;
        }
    }
    if (pairs.empty()) return {};
    std::stable_sort(pairs.begin(), pairs.end(), [](const auto& x, const auto& y) { return x.first < y.first; });

    std::vector<uint64_t> tails;
    for (const auto& p : pairs) {
        uint64_t x = p.second;
        uint64_t key = x > std::numeric_limits<uint64_t>::max() - 3 ? std::numeric_limits<uint64_t>::max() : x + 3;
        size_t pos = chain_slot(tails, key);
        if (pos == tails.size()) {
            tails.push_back(x);
        } else if (x < tails[pos]) {
            tails[pos] = x;
        }
        for (size_t q = 0; q < pos; ++q) {
            if (x < tails[q]) tails[q] = x;
        }
    }
    uint64_t chain = tails.size();
    return {chain, dice_percent(chain, m, n)};
}

}  // namespace kl

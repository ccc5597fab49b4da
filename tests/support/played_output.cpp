/*
 * Finds which stretches of a reference decode appear, sample for sample, in a player's output.
 * match_content indexes each non-silent reference frame by the bit pattern of its first one or two
 * samples. It then walks the output frame by frame: silent frames are skipped, and other frames
 * are located in the reference by comparing a window of up to 128 frames. Each hit is extended
 * into a new Segment or added to the previous one.
 */
#include "support/played_output.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>
#include <unordered_map>

#include "support/test_support.h"

namespace kltest {

std::vector<float> read_f32_file(const std::filesystem::path& p) {
    std::string bytes = read_file(p);
    std::vector<float> v(bytes.size() / sizeof(float));
    std::memcpy(v.data(), bytes.data(), v.size() * sizeof(float));
    return v;
}

namespace {

constexpr size_t kWindowFrames = 128;

// The key uses bit patterns rather than float values, so it matches only identical samples, and it
// packs the first two samples of the frame.
uint64_t frame_key(const float* f) {
    uint64_t k = std::bit_cast<uint32_t>(f[0]);
    return k << 32 | std::bit_cast<uint32_t>(f[1]);
}

bool silent(const float* f, uint16_t ch) {
    return std::all_of(f, f + ch, [](float v) { return v == 0.0f; });
}

}  // namespace

PlayedContent match_content(const std::vector<float>& out, const std::vector<float>& ref, uint16_t ch) {
    PlayedContent pc;
    const uint16_t key_samples = ch >= 2 ? 2 : 1;
    auto key = [&](const float* f) { return key_samples == 2 ? frame_key(f) : std::bit_cast<uint32_t>(f[0]); };
    std::unordered_multimap<uint64_t, size_t> index;
    index.reserve(ref.size() / ch);
    for (size_t p = 0; p + ch <= ref.size(); p += ch) {
        // Silent frames stay out of the index because they would match at every pause in the
        // reference.
        if (!silent(&ref[p], ch)) index.emplace(key(&ref[p]), p);
    }
    auto window_matches = [&](size_t o, size_t p) {
        // Compares up to 128 frames, or fewer near the end of either buffer; a window that is
        // empty never matches.
        const size_t n = std::min({kWindowFrames * ch, out.size() - o, ref.size() - p});
        return n > 0 && std::equal(out.begin() + o, out.begin() + o + n, ref.begin() + p);
    };

    size_t pos = 0;
    size_t out_end = 0;  // where the last segment's output ends
    size_t skipped = 0;  // silent frames since then
    while (pos + ch <= out.size()) {
        if (silent(&out[pos], ch)) {
            pos += ch;
            ++skipped;
            continue;
        }
        // Prefer continuing the last segment (after a pause), then any place in the reference.
        std::optional<size_t> found;
        if (!pc.segments.empty()) {
            const Segment& last = pc.segments.back();
            const size_t next = last.ref_start + last.length;
            if (next < ref.size() && window_matches(pos, next)) found = next;
        }
        if (!found) {
            // Reached when no continuation matched: looks up every reference frame with the same
            // key and confirms each one with a full window.
            auto [b, e] = index.equal_range(key(&out[pos]));
            for (auto it = b; it != e && !found; ++it)
                if (window_matches(pos, it->second)) found = it->second;
            // Several places match: take the earliest.
            for (auto it = b; it != e; ++it)
                if (found && it->second < *found && window_matches(pos, it->second)) found = it->second;
        }
        if (!found) {
            pos += ch;
            ++pc.unmatched_frames;
            skipped = 0;
            continue;
        }
        // Silent frames just before belong to a new segment when the reference has them too.
        size_t start = pos, ref_start = *found;
        const bool continues = !pc.segments.empty() && *found == pc.segments.back().ref_start + pc.segments.back().length;
        // For a new segment, walks back over silent output frames that the reference also has just
        // before ref_start. It does not reach into the previous segment's output, and it takes
        // those frames out of the skipped count.
        while (!continues && start >= out_end + ch && ref_start >= ch && silent(&out[start - ch], ch) &&
               std::equal(out.begin() + start - ch, out.begin() + start, ref.begin() + ref_start - ch)) {
            start -= ch;
            ref_start -= ch;
            --skipped;
        }
        size_t len = 0;
        while (start + len < out.size() && ref_start + len < ref.size() && out[start + len] == ref[ref_start + len]) ++len;
        // Rounds the matched run down to whole frames, so 7 equal samples with ch 2 keep 6; a run
        // that rounds to zero still advances by one frame.
        len -= len % ch;
        if (len == 0) len = ch;
        pos = start;
        found = ref_start;
        if (continues) {
            // Silent frames between the two parts count as inserted silence, while length grows
            // only by reference samples. out_start, ref_start and length are in samples, and the
            // silence is counted in frames.
            pc.inserted_silence_frames += skipped;
            pc.segments.back().length += len;
        } else {
            pc.segments.push_back({pos, *found, len});
        }
        pos += len;
        out_end = pos;
        skipped = 0;
    }
    return pc;
}

}  // namespace kltest

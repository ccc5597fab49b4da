// Audio decoding: the FLAC header repair reader, the restricted container opener,
// the shared packet loop, the Monkey's Audio frame decoder, sample conversion, tags and
// properties, and the whole-file mono decode at 8000 Hz.
//
// Everything here is re-entrant: scan workers call it on several files at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/result.h"

struct AVFormatContext;
struct AVIOContext;
struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct AVStream;
struct SwrContext;

namespace kl {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------
// FLAC header repair reader: reads a file like the plain file, except that for a FLAC
// stream whose STREAMINFO minimum or maximum block size is below 16 the two 16-bit fields
// are replaced in memory on every read that covers them. The file is never written.

inline constexpr size_t kFlacHeaderPatchMin = 16;
inline constexpr uint16_t kFlacLargestBlockSize = 65535;

struct FlacHeaderReader {
    int fd = -1;                    // owned; closed when the reader is released
    uint64_t min_patch_offset = 0;  // offset of "fLaC" + 8
    uint64_t max_patch_offset = 0;  // offset of "fLaC" + 10
    uint64_t position = 0;          // always equal to the file's real position
    uint8_t min_bytes[2] = {0, 0};  // replacement minimum block size, big-endian
    uint8_t max_bytes[2] = {0, 0};  // replacement maximum block size, big-endian
    bool patch_active = false;

    FlacHeaderReader() = default;
    ~FlacHeaderReader();
    FlacHeaderReader(FlacHeaderReader&& o) noexcept;
    FlacHeaderReader& operator=(FlacHeaderReader&& o) noexcept;
    FlacHeaderReader(const FlacHeaderReader&) = delete;
    FlacHeaderReader& operator=(const FlacHeaderReader&) = delete;
};

// The replacement block sizes for a STREAMINFO's (min, max), or nullopt when both are
// usable (at least 16).
struct FlacBlockSizes {
    uint16_t min;
    uint16_t max;
};
std::optional<FlacBlockSizes> flac_block_size_repair(uint16_t min, uint16_t max);

// Takes ownership of fd (closed on error too); leaves the file position where it was.
Result<FlacHeaderReader> open_flac_header_reader(int fd);
// Bytes read, 0 at the end of the file.
Result<size_t> flac_header_reader_read(FlacHeaderReader& r, void* buf, size_t len);
enum class SeekOrigin { Start, Current, End };
Result<uint64_t> flac_header_reader_seek(FlacHeaderReader& r, SeekOrigin from, int64_t offset);
bool flac_header_reader_is_seekable(const FlacHeaderReader& r);
std::optional<uint64_t> flac_header_reader_byte_len(const FlacHeaderReader& r);

// ---------------------------------------------------------------------------------------
// Containers. The demuxer reads only through our reader, only the formats the application
// knows are accepted, and it can open no other file or address (a playlist named .mp3
// opens nothing).

class MediaFile {
public:
    ~MediaFile();
    MediaFile(const MediaFile&) = delete;
    MediaFile& operator=(const MediaFile&) = delete;
    AVFormatContext* format() const { return fmt_; }

private:
    friend Result<std::unique_ptr<MediaFile>> open_media_file(const fs::path& path, const struct MediaOpenTexts& texts);
    MediaFile() = default;
    FlacHeaderReader reader_;
    AVFormatContext* fmt_ = nullptr;
    AVIOContext* io_ = nullptr;
};

// The texts that precede the cause for each failure of opening.
struct MediaOpenTexts {
    std::string_view open;    // the file cannot be opened
    std::string_view reader;  // the header reader cannot be set up
    std::string_view probe;   // no supported container recognised
};
inline constexpr MediaOpenTexts kProbeTexts{"Failed to open file: ", "Failed to initialize FLAC header reader: ",
                                            "Unsupported format: "};

// Opens and probes `path` through the FLAC header repair reader with the extension as hint.
Result<std::unique_ptr<MediaFile>> probe_media_file(const fs::path& path);
Result<std::unique_ptr<MediaFile>> open_media_file(const fs::path& path, const MediaOpenTexts& texts);

struct AudioTrack {
    int stream_index = -1;
    AVStream* stream = nullptr;
    uint32_t sample_rate = 0;        // 0: none declared
    uint16_t channels = 0;           // 0: no channel set declared
    std::optional<uint64_t> frames;  // total sample frames, when the container knows them
};

// The first audio stream (cover art is a video stream), or "No audio track found in file".
Result<AudioTrack> select_audio_track(const MediaFile& media, std::string_view none_text = "No audio track found in file");

// A codec context for a track with its conversion to interleaved 32-bit floats.
class TrackDecoder {
public:
    ~TrackDecoder();
    TrackDecoder(const TrackDecoder&) = delete;
    TrackDecoder& operator=(const TrackDecoder&) = delete;
    AVCodecContext* codec() const { return ctx_; }
    // Interleaved float samples of a decoded frame; valid until the next call.
    Result<std::span<const float>> convert(const AVFrame* frame);

private:
    friend Result<std::unique_ptr<TrackDecoder>> open_track_decoder(const AudioTrack& track);
    TrackDecoder() = default;
    AVCodecContext* ctx_ = nullptr;
    SwrContext* swr_ = nullptr;
    int swr_format_ = -1;
    int swr_rate_ = 0;
    uint64_t swr_layout_key_ = 0;
    int swr_channels_ = 0;
    std::vector<float> buf_;
};

// Error: the library's own text (callers add their context).
Result<std::unique_ptr<TrackDecoder>> open_track_decoder(const AudioTrack& track);
// "Failed to create decoder: " and the library's text.
std::string format_decoder_error(std::string_view library_text);
// The library's text for one of its error codes.
std::string av_error_text(int code);

// One decoded block: interleaved samples with the block's own channel count and rate.
struct DecodedBlock {
    std::span<const float> samples;
    uint16_t channels;
    uint32_t sample_rate;
    int64_t pts;  // in the stream's time base; INT64_MIN when unknown
};
// Return false to end the loop early (no error).
using BlockSink = std::function<bool(const DecodedBlock&)>;

// How the loop words and treats failures.
enum class PacketPolicy {
    // Reading: end of file ends normally; another error fails with "Error reading packet: "
    // only while nothing was collected. Damaged packets are skipped; any other decode failure
    // fails with "Critical decode error: ".
    Analysis,
    // Reading: end of file and system read errors end normally, others fail with "Could not
    // read audio packet: ". Damaged packets are skipped; others fail with "Could not decode audio: ".
    Waveform,
};

// Reads, decodes and drains the track; every decoded block goes to `sink`.
// `collected_any` tells the Analysis policy whether anything was collected yet.
Status run_packet_loop(MediaFile& media, const AudioTrack& track, TrackDecoder& dec, PacketPolicy policy,
                       const std::function<bool()>& collected_any, const BlockSink& sink);

// ---------------------------------------------------------------------------------------
// Monkey's Audio: our own header parser (everything it reads is checked before it is used),
// and frame-by-frame decoding.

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

// Reads and checks the header of the file behind fd (the file position is not used).
// Errors are the parser's own text.
Result<ApeStreamInfo> read_ape_stream_info(int fd);

class ApeDecoder {
public:
    ~ApeDecoder();
    ApeDecoder(const ApeDecoder&) = delete;
    ApeDecoder& operator=(const ApeDecoder&) = delete;
    const ApeStreamInfo& info() const { return info_; }
    // Frame `index` (from 0) as interleaved little-endian PCM of bits_per_sample width
    // (8-bit unsigned, wider signed), as in RIFF/WAVE.
    Result<std::vector<uint8_t>> decode_frame(uint32_t index);

private:
    friend Result<std::unique_ptr<ApeDecoder>> open_ape_decoder(const fs::path& path);
    ApeDecoder() = default;
    ApeStreamInfo info_;
    std::unique_ptr<MediaFile> media_;
    std::unique_ptr<TrackDecoder> dec_;
    AVFrame* frame_ = nullptr;
    AVPacket* packet_ = nullptr;
    int64_t next_frame_ = -1;  // the frame the demuxer reads next; -1 unknown
};

// The extension of the file name (after its last dot, not a leading one) when it is valid UTF-8.
std::optional<std::string> path_extension(const fs::path& path);
std::string utf8_lower_text(std::string_view s);  // Unicode lower-casing
std::string utf8_upper_text(std::string_view s);  // Unicode upper-casing

// The extension (after the last dot of the file name), lower-cased, is "ape".
bool is_ape_path(const fs::path& path);
// "Failed to open APE file: " / "Failed to initialize APE decoder: " and the cause.
Result<std::unique_ptr<ApeDecoder>> open_ape_decoder(const fs::path& path);

// Interleaved little-endian PCM bytes to floats (8-bit unsigned; 16, 24, 32-bit signed).
std::vector<float> pcm_bytes_to_f32(std::span<const uint8_t> bytes, uint16_t bits_per_sample);

// ---------------------------------------------------------------------------------------
// Whole-file interleaved decode (the first step of the analysis signal).

struct InterleavedAudio {
    std::vector<float> samples;
    uint32_t sample_rate = 0;
    uint16_t channels = 0;
};
// Every frame of the file as interleaved floats, with the messages of the analysis decoder
// (but without the 0-channel check, which belongs to mixing).
Result<InterleavedAudio> decode_to_interleaved(const fs::path& path);

// Calls `sink` with every decoded block of the file, with the analysis decoder's openers,
// checks and messages (a failed Monkey's Audio frame is skipped). Returns the source rate and
// channel count, which are checked to be non-zero before any block is delivered.
struct StreamShape {
    uint32_t sample_rate = 0;
    uint16_t channels = 0;
};
// `on_open`, when given, learns the shape and the expected number of frames (0 when unknown)
// before the first block, so that the caller can size its buffers once.
using OpenSink = std::function<void(const StreamShape&, uint64_t expected_frames)>;
Result<StreamShape> decode_file_blocks(const fs::path& path, const std::function<bool()>& collected_any,
                                       const BlockSink& sink, const OpenSink& on_open = {});

// Large sample buffers: reserves room for n samples and asks the system to back the untouched
// room with large pages, so that filling hundreds of megabytes costs few page faults.
void reserve_samples(std::vector<float>& v, size_t n);

// Audio below this rate does not exist in practice; resampling such a declared rate up
// would multiply the signal thousands of times, so it is refused.
inline constexpr uint32_t kMinSampleRate = 1000;
std::string unsupported_rate_error(uint32_t rate);
void advise_large_buffer(const void* data, size_t bytes);

// Appends the mono mix of interleaved samples: each group of `channels` summed in order in
// 32-bit and divided by the channel count. A trailing partial group is dropped unless
// `keep_partial` (then it is summed and still divided by the channel count).
void mix_to_mono(std::span<const float> interleaved, uint16_t channels, bool keep_partial, std::vector<float>& out);

// ---------------------------------------------------------------------------------------
// Tags and properties.

struct AudioProperties {
    std::string format;  // "APE", the extension upper-cased, or "UNKNOWN"
    std::string title;
    std::string artist;
    std::string album;
    std::string year;
    std::string track_number;
    std::string genre;
    std::string album_artist;
    double duration_secs = 0.0;
    uint32_t bitrate_kbps = 0;
    bool has_artwork = false;
};

struct ApeTagFields {
    std::string title, artist, album, year, track;
};

// The seven tag texts being filled; a field keeps the first non-empty value reaching it.
struct TagTargets {
    std::string title, artist, album, year, track_number, genre, album_artist;
};
// One tag as the tag reader gives it: its key and its values in order.
struct MetadataTag {
    std::string key;
    std::vector<std::string> values;
};
void fill_tags_from_metadata(const std::vector<MetadataTag>& tags, TagTargets& t);

// The tags of the file (container's own tags first, a tag in front of it only filling what
// is left) and whether it carries a picture. Never fails: unreadable tags are empty.
struct FileTags {
    TagTargets fields;
    bool has_artwork = false;
};
FileTags read_file_tags(const fs::path& path);

Result<ApeTagFields> read_ape_tags(const fs::path& path);
// White space (the Unicode White_Space set) removed from both ends of UTF-8 text.
std::string trim_white_space(std::string_view s);
std::string file_stem_title(const fs::path& path);
uint32_t compute_bitrate_kbps(uint64_t file_size, double duration_secs);
// "APE" for Monkey's Audio paths, else the extension upper-cased, or "UNKNOWN".
std::string format_name(const fs::path& path);

Result<double> probe_duration_secs(const fs::path& path);
Result<AudioProperties> read_audio_properties(const fs::path& path);

// ---------------------------------------------------------------------------------------
// Whole-file mono decode at 8000 Hz with the facts the spectrogram view shows.

struct DecodedAudio {
    std::vector<float> samples;  // mono, 8000 Hz
    std::string format;
    std::string title;
    std::string artist;
    std::string album;
    std::string year;
    std::string track;
    double duration_secs = 0.0;
    uint32_t bitrate_kbps = 0;
    float rms = 0.0f;
};

// limit: at most this many 8000 Hz samples (decoding stops early once enough exist).
Result<DecodedAudio> decode_to_mono_8k(const fs::path& path, std::optional<uint64_t> limit);
// The 64-bit linear resampler of the 8000 Hz decode (length rounded down, no padding).
std::vector<float> resample_to_8k(std::span<const float> x, uint32_t from_rate);

}  // namespace kl

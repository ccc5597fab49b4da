// Containers through FFmpeg: the restricted opener (the demuxer reads only through the FLAC
// header repair reader, only the formats the application knows are accepted, and it can
// open no other file or address: a playlist named .mp3 opens nothing), the audio track,
// and its decoder with the conversion to interleaved floats.
//
// Everything here is re-entrant: scan workers call it on several files at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "media/flac_header_reader.h"

struct AVFormatContext;
struct AVIOContext;
struct AVCodecContext;
struct AVFrame;
struct AVStream;
struct SwrContext;

namespace kl {

namespace fs = std::filesystem;

// The library prints nothing: every failure reaches the caller as an error string.
void quiet_library_logs();

class MediaFile {
public:
    ~MediaFile();
    MediaFile(const MediaFile&) = delete;
    MediaFile& operator=(const MediaFile&) = delete;
    AVFormatContext* format() const { return fmt_; }

private:
    friend Result<std::unique_ptr<MediaFile>> open_media_file(const fs::path& path, const struct MediaOpenTexts& texts,
                                                              const fs::path& named_as);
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

// Opens and probes `path` through the FLAC header repair reader with the extension as hint
// (that of `named_as` when given: a copy whose own name has none).
Result<std::unique_ptr<MediaFile>> probe_media_file(const fs::path& path);
Result<std::unique_ptr<MediaFile>> open_media_file(const fs::path& path, const MediaOpenTexts& texts,
                                                   const fs::path& named_as = {});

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
// The library's text for one of its error codes.
std::string av_error_text(int code);

}  // namespace kl

// The waveform commands: get_waveform_analysis and get_pcm_detail, and the JSON writers
// of their results (compact, keys in a fixed order, one streaming pass).
#pragma once

#include <string>
#include <vector>

#include "analysis/waveform.h"

namespace kl {

class CommandTable;
class JsonWriter;

// Writes the key "peaks" and the list of points into the object being written.
void serialize_waveform_point(JsonWriter& w, const std::vector<WaveformPoint>& points);
// Appends {"durationSeconds","sampleRate","peaks","pyramid"} to out.
void write_waveform_pyramid_json(std::string& out, const WaveformPyramid& p);
// The same text in two parts: the head, up to the end of the coarsest level (what an
// overview needs, a small part of the whole), and the rest.
void write_waveform_head_json(std::string& out, const WaveformPyramid& p);
void write_waveform_rest_json(std::string& out, const WaveformPyramid& p);
// Appends {"sampleRate","startSeconds","samples"} to out.
void write_pcm_detail_json(std::string& out, const PcmDetail& d);

void register_waveform_commands(CommandTable& table);

}  // namespace kl

/*
 * Checks the scan codecs: reading scan settings from JSON given either as an object keyed by name
 * or as an eleven-value array in declared field order, the exact refusal texts for each wrong
 * shape or type, how numbers are converted, and the compact text the result writer produces. The
 * fixtures kSettingsObject and kSettingsArray hold the same values, and with() derives variants of
 * the object by replacing or dropping a single key, so each case differs from a valid input in one
 * place only.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "api/scan_codecs.h"

using nlohmann::json;

namespace {

const char* kSettingsObject = R"({"similarityThreshold":85.0,"minMatchingTokens":20,"maxDurationDifferencePct":5.0,
    "minDurationSeconds":10.0,"maxThreads":0,"includedFormats":["mp3","flac"],"maxDurationSeconds":1200.0,
    "tokenCap":1500,"peaksPerFrame":5,"peakMinMagnitude":0.1,"silenceThreshold":0.01})";

// The array form carries the same eleven values by position, in the order the object's keys are
// declared; index 5 is the format list.
const char* kSettingsArray = R"([85.0,20,5.0,10.0,0,["mp3","flac"],1200.0,1500,5,0.1,0.01])";

// A discarded json value serves as a marker meaning drop the key rather than set it, since no real
// value parsed from text is discarded.
json with(const char* base, const std::string& key, const json& value) {
    json j = json::parse(base);
    if (value.is_discarded()) j.erase(key);
    else j[key] = value;
    return j;
}

}  // namespace

TEST(ScanSettingsReader, AcceptsObjectAndArrayShapes) {
    // Keys in another order with an extra key; integer where a float is expected.
    json reordered = json::parse(R"({"foo":1,"silenceThreshold":0.01,"peakMinMagnitude":0.1,"peaksPerFrame":5,
        "tokenCap":1500,"maxDurationSeconds":1200,"includedFormats":["mp3","flac"],"maxThreads":0,
        "minDurationSeconds":10,"maxDurationDifferencePct":5,"minMatchingTokens":20,"similarityThreshold":85})");
    // All three shapes must read to the same settings: the reordered one shows keys match by name,
    // an unknown key such as foo is ignored, and whole integers like 1200 are taken for float
    // fields.
    for (const json& v : {json::parse(kSettingsObject), json::parse(kSettingsArray), reordered}) {
        auto s = kl::read_scan_settings(v);
        ASSERT_TRUE(s.ok()) << v.dump() << ": " << s.error();
        EXPECT_EQ(s->similarity_threshold, 85.0);
        EXPECT_EQ(s->min_matching_tokens, 20u);
        EXPECT_EQ(s->max_duration_difference_pct, 5.0);
        EXPECT_EQ(s->min_duration_seconds, 10.0);
        EXPECT_EQ(s->max_threads, 0u);
        EXPECT_EQ(s->included_formats, (std::vector<std::string>{"mp3", "flac"}));
        EXPECT_EQ(s->max_duration_seconds, 1200.0);
        EXPECT_EQ(s->token_cap, 1500u);
        EXPECT_EQ(s->peaks_per_frame, 5u);
        EXPECT_EQ(s->peak_min_magnitude, 0.1f);
        EXPECT_EQ(s->silence_threshold, 0.01f);
    }
}

TEST(ScanSettingsReader, RefusalsCarryTheReadersTexts) {
    json arr = json::parse(kSettingsArray);
    json ten = arr;
    // Dropping the last element leaves ten values, one short of the eleven the array form needs.
    ten.erase(ten.end() - 1);
    json twelve = arr;
    twelve.push_back(1);
    json missing_two = json::parse(kSettingsObject);
    missing_two.erase("silenceThreshold");
    missing_two.erase("tokenCap");
    json bad_in_array = arr;
    // Index 5 is includedFormats, so a plain string there is refused as not being a sequence, the
    // same text as for the object form.
    bad_in_array[5] = "mp3";
    struct Case {
        const char* name;
        json value;
        std::string error;
    };
    const json drop = json::value_t::discarded;
    // A short array reports its length against the expected 11, a long one asks for fewer
    // elements; a float is refused for an unsigned field even when whole, as 700.0 or 7e2; a
    // negative integer is an invalid value rather than an invalid type; with two keys missing, the
    // one earlier in declared field order is named, so tokenCap comes before silenceThreshold.
    const Case cases[] = {
        {"ten values", ten, "invalid length 10, expected struct ScanSettings with 11 elements"},
        {"twelve values", twelve, "invalid length 12, expected fewer elements in array"},
        {"empty array", json::array(), "invalid length 0, expected struct ScanSettings with 11 elements"},
        {"string", "x", "invalid type: string \"x\", expected struct ScanSettings"},
        {"null", nullptr, "invalid type: null, expected struct ScanSettings"},
        {"tokenCap 700.0", with(kSettingsObject, "tokenCap", 700.0), "invalid type: floating point `700.0`, expected u64"},
        {"tokenCap 7e2", with(kSettingsObject, "tokenCap", json::parse("7e2")),
         "invalid type: floating point `700.0`, expected u64"},
        {"maxThreads -1", with(kSettingsObject, "maxThreads", -1), "invalid value: integer `-1`, expected u64"},
        {"threshold as text", with(kSettingsObject, "similarityThreshold", "85"),
         "invalid type: string \"85\", expected f64"},
        {"magnitude as bool", with(kSettingsObject, "peakMinMagnitude", true),
         "invalid type: boolean `true`, expected f32"},
        {"formats not a list", with(kSettingsObject, "includedFormats", "mp3"),
         "invalid type: string \"mp3\", expected a sequence"},
        {"format not a string", with(kSettingsObject, "includedFormats", json::array({"mp3", 3})),
         "invalid type: integer `3`, expected a string"},
        {"first missing key in declared order", missing_two, "missing field `tokenCap`"},
        {"one missing", with(kSettingsObject, "similarityThreshold", drop), "missing field `similarityThreshold`"},
        {"wrong kind in array", bad_in_array, "invalid type: string \"mp3\", expected a sequence"},
    };
    for (const auto& c : cases) {
        auto s = kl::read_scan_settings(c.value);
        ASSERT_FALSE(s.ok()) << c.name;
        EXPECT_EQ(s.error(), c.error) << c.name;
    }
}

TEST(ScanSettingsReader, NumberConversions) {
    // A repeated key in the request text: the parsed document keeps the later value.
    std::string text = kSettingsObject;
    // Inserting right after the opening brace puts tokenCap:1 ahead of the original tokenCap:1500,
    // so the key appears twice in the text.
    text.insert(1, R"("tokenCap":1,)");
    auto s = kl::read_scan_settings(json::parse(text));
    ASSERT_TRUE(s.ok()) << s.error();
    // Only 1500 survives parsing, so the reader never sees the earlier value.
    EXPECT_EQ(s->token_cap, 1500u);

    // Integers go straight to the nearest 32-bit float (16777217 is not representable).
    s = kl::read_scan_settings(with(kSettingsObject, "peakMinMagnitude", 16777217));
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s->peak_min_magnitude, 16777216.0f);
    // The largest u64, 2^64 - 1, is accepted whole for maxThreads, so reading puts no cap on the
    // thread count.
    s = kl::read_scan_settings(with(kSettingsObject, "maxThreads", json::parse("18446744073709551615")));
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s->max_threads, std::numeric_limits<uint64_t>::max());
}

TEST(ScanResultWriter, CompactKeysInOrder) {
    kl::ScanResult empty;
    // Even an empty result writes all four keys in this order, and the velocity as 0.0 with its
    // decimal point.
    EXPECT_EQ(kl::scan_result_json(empty),
              R"({"duplicateGroups":[],"exactDuplicateGroups":[],"scannedFiles":[],"executionVelocity":0.0})");

    kl::DuplicateFileInfo pivot;
    // The quotes test escaping; the writer must give them as \" inside the string.
    pivot.file_path = "/m/a \"1\".flac";
    pivot.file_name = "a \"1\".flac";
    pivot.file_size = 1234;
    pivot.duration = 180;
    pivot.format = "FLAC";
    pivot.bitrate = 900;
    pivot.tags.title = "Jóga";
    pivot.tags.artist = "Unknown";
    pivot.similarity_to_pivot = 100;
    pivot.last_modified = -5;
    // NaN loudness here and the infinite duration below are both written as null, since JSON has
    // no text for them.
    pivot.rms_loudness = std::numeric_limits<float>::quiet_NaN();
    pivot.waveform_peaks = "0.1,0.25";
    kl::DuplicateFileInfo other = pivot;
    other.file_path = "/m/b.flac";
    other.similarity_to_pivot = 87.5;
    other.is_selected_for_deletion = true;
    other.rms_loudness = 0.1f;
    other.has_artwork = true;
    other.duration = std::numeric_limits<double>::infinity();

    // Positional fields in the order path, format, size, bitrate, duration, lastModified, status;
    // the status constant is written as "Exact Duplicate".
    kl::ScannedFileInfo scanned{"/m/c.mp3", "mp3", 7, 128, 2.5, 1700000000000, kl::kStatusExactDuplicate};
    kl::ScanResult r;
    r.duplicate_groups.push_back({{pivot, other}});
    r.exact_duplicate_groups.push_back({"00AB0000DEADBEEF", {scanned}});
    r.scanned_files.push_back(scanned);
    r.execution_velocity = 120;

    // Every member carries all nineteen keys in this order; empty tag fields are written as empty
    // strings, whole doubles such as 180 and 100 gain ".0", the negative lastModified is kept as
    // is, and "Jóga" stays raw UTF-8 rather than escaped.
    const std::string member_a =
        R"({"filePath":"/m/a \"1\".flac","fileName":"a \"1\".flac","fileSize":1234,"duration":180.0,"format":"FLAC",)"
        R"("bitrate":900,"title":"Jóga","artist":"Unknown","album":"","year":"","trackNumber":"","genre":"",)"
        R"("albumArtist":"","hasArtwork":false,"similarityToPivot":100.0,"isSelectedForDeletion":false,)"
        R"("lastModified":-5,"rmsLoudness":null,"waveformPeaks":"0.1,0.25"})";
    const std::string member_b =
        R"({"filePath":"/m/b.flac","fileName":"a \"1\".flac","fileSize":1234,"duration":null,"format":"FLAC",)"
        R"("bitrate":900,"title":"Jóga","artist":"Unknown","album":"","year":"","trackNumber":"","genre":"",)"
        R"("albumArtist":"","hasArtwork":true,"similarityToPivot":87.5,"isSelectedForDeletion":true,)"
        R"("lastModified":-5,"rmsLoudness":0.1,"waveformPeaks":"0.1,0.25"})";
    // A scanned-file record has seven keys, in the same order as its constructor fields.
    const std::string rec =
        R"({"filePath":"/m/c.mp3","format":"mp3","fileSize":7,"bitrate":128,"duration":2.5,)"
        R"("lastModified":1700000000000,"status":"Exact Duplicate"})";
    // The same record appears both inside the exact group and in scannedFiles and must be written
    // identically in both places.
    EXPECT_EQ(kl::scan_result_json(r), R"({"duplicateGroups":[{"files":[)" + member_a + "," + member_b +
                                           R"(]}],"exactDuplicateGroups":[{"hash":"00AB0000DEADBEEF","files":[)" +
                                           rec + R"(]}],"scannedFiles":[)" + rec + R"(],"executionVelocity":120.0})");
}

TEST(ScanResultWriter, SettingsRoundTrip) {
    auto s = kl::read_scan_settings(json::parse(kSettingsObject));
    ASSERT_TRUE(s.ok());
    std::string out;
    kl::JsonWriter w(out);
    // write_json appends to out through the writer; the text must read back, start with the first
    // declared key, and keep the float magnitude and the format list exactly.
    kl::write_json(w, *s);
    auto again = kl::read_scan_settings(json::parse(out));
    ASSERT_TRUE(again.ok()) << out;
    EXPECT_EQ(out.substr(0, 23), R"({"similarityThreshold":)");
    EXPECT_EQ(again->peak_min_magnitude, s->peak_min_magnitude);
    EXPECT_EQ(again->included_formats, s->included_formats);
}

// The JSON forms of the scan's records between the core and the page: settings are read
// from an object or an 11-value array; the result and the event payloads are written
// compact, keys in declared order, every field always present.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_writer.h"
#include "base/result.h"
#include "scan/model.h"
#include "scan/observer.h"
#include "scan/session.h"

namespace kl {

// Reads the settings from an object (keys in any order, unknown keys ignored) or an
// array of exactly eleven values. The error is the JSON reader's own cause
// ("missing field `tokenCap`", "invalid length 10, expected ...", "invalid type: ...");
// the command wraps it in its invalid-arguments text.
Result<ScanSettings> read_scan_settings(const nlohmann::json& v);

// Writers of the compact JSON forms. Strings must be valid UTF-8 (paths that are not
// never reach these records).
void write_json(JsonWriter& w, const ScanSettings& s);
void write_json(JsonWriter& w, const DuplicateFileInfo& f);
void write_json(JsonWriter& w, const DuplicateGroup& g);
void write_json(JsonWriter& w, const ScannedFileInfo& f);
void write_json(JsonWriter& w, const ExactDuplicateGroup& g);
void write_json(JsonWriter& w, const ScanResult& r);

// The whole answer text of a scan, written in one pass.
std::string scan_result_json(const ScanResult& r);

const char* scan_phase_name(ScanPhase p);
// The compact payloads, keys in field order.
std::string scan_progress_json(const ScanProgress& p);
std::string ledger_tick_json(const LedgerTick& t);
void serialize_disks(JsonWriter& w, const std::vector<DiskInfo>& disks);
std::string telemetry_tick_json(const TelemetryTick& t);
// get_scan_status's answer: null when no scan runs, else {paused, quickScan, deepScan,
// elapsedMs, progress} with progress as its event's payload (null before the first).
std::string scan_status_json(const std::optional<ScanStatus>& s);

}  // namespace kl

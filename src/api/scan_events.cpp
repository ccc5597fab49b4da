/*
 * Adapts the scan observer to the page's events. Each record is serialized to compact JSON and
 * emitted under its event name through a held application handle.
 */
#include "api/scan_events.h"

#include "api/scan_codecs.h"

namespace kl {

namespace {

class AppScanEvents final : public ScanObserver {
public:
    explicit AppScanEvents(const AppHandle& app) : app_(app) {}

    void progress(const ScanProgress& p) override { (void)app_.emit(kScanProgressEvent, scan_progress_json(p)); }
    void ledger_tick(const LedgerTick& t) override { (void)app_.emit(kLedgerTickEvent, ledger_tick_json(t)); }
    void telemetry(const TelemetryTick& t) override { (void)app_.emit(kTelemetryTickEvent, telemetry_tick_json(t)); }

private:
    // Only a reference is kept, so the handle's lifetime bounds every emit.
    const AppHandle& app_;
};

}  // namespace

std::shared_ptr<ScanObserver> scan_events_to(const AppHandle& app) { return std::make_shared<AppScanEvents>(app); }

}  // namespace kl

// The export's progress as the page's event.
#pragma once

#include "api/app.h"
#include "vault/observer.h"

namespace kl {

inline constexpr const char* kExportProgressEvent = "export-progress";

// An observer that emits each progress record as "export-progress"; a failure to deliver
// is ignored. `app` must outlive the export.
class ExportEvents final : public ExportObserver {
public:
    explicit ExportEvents(const AppHandle& app) : app_(app) {}
    void progress(const ExportProgress& p) override;

private:
    const AppHandle& app_;
};

}  // namespace kl

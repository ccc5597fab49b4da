/*
 * Sends each export progress record to the page as an event.
 */
#include "api/vault_events.h"

#include "api/vault_codecs.h"

namespace kl {

void ExportEvents::progress(const ExportProgress& p) { (void)app_.emit(kExportProgressEvent, export_progress_json(p)); }

}  // namespace kl

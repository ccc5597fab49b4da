/*
 * Maps the page's names for link types and structure modes onto the vault's enums. Writes the
 * vault's listed records and export progress as compact JSON through JsonWriter, one object per
 * record in list order.
 */
#include "api/vault_codecs.h"

#include "base/json_writer.h"

namespace kl {

namespace {

const char* phase_name(ExportPhase p) {
    switch (p) {
        case ExportPhase::Scanning: return "scanning";
        case ExportPhase::Copying: return "copying";
        case ExportPhase::Complete: return "complete";
    }
    // Reached only for a value outside the three named phases, which is then written as
    // "scanning".
    return "scanning";
}

}  // namespace

LinkType link_type_named(const std::optional<std::string>& name) {
    if (!name) return LinkType::None;
    if (*name == "Hardlink") return LinkType::Hardlink;
    if (*name == "Symlink") return LinkType::Symlink;
    if (*name == "Auto") return LinkType::Auto;
    // Matching is case-sensitive, so "hardlink" or "auto" also yield None.
    return LinkType::None;
}

StructureMode structure_mode_named(std::string_view name) {
    if (name == "full") return StructureMode::Full;
    if (name == "immediate") return StructureMode::Immediate;
    // "Full" with a capital letter also ends here, as Flat.
    return StructureMode::Flat;
}

std::string quarantined_files_json(const std::vector<ListedQuarantineRecord>& records) {
    std::string out;
    JsonWriter w(out);
    // An empty list is written as [].
    w.begin_array();
    for (const auto& r : records) {
        w.begin_object()
            .field("originalPath", r.record.original_path)
            .field("quarantinedPath", r.record.quarantined_path)
            .field("fileName", r.record.file_name)
            .field("fileSize", r.file_size)
            .end_object();
    }
    w.end_array();
    return out;
}

std::string export_progress_json(const ExportProgress& p) {
    std::string out;
    JsonWriter(out)
        .begin_object()
        .field("filesCopied", p.files_copied)
        .field("totalFiles", p.total_files)
        .field("currentFile", p.current_file)
        .field("phase", phase_name(p.phase))
        .end_object();
    return out;
}

}  // namespace kl

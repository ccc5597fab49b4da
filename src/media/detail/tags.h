// How the tag reader's keys fill the tags record, for its tests.
#pragma once

#include <string>
#include <vector>

#include "base/tags.h"

namespace kl::detail {

// One tag as the tag reader gives it: its key and its values in order.
struct MetadataTag {
    std::string key;
    std::vector<std::string> values;
};
// Fills the fields of `t` named by the keys; a field keeps the first non-empty value
// (trimmed of white space) reaching it.
void fill_tags_from_metadata(const std::vector<MetadataTag>& tags, Tags& t);

}  // namespace kl::detail

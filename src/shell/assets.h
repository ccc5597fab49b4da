// The embedded user interface: a table, built at compile time, from request path to the
// file's Brotli-compressed bytes, its MIME type and its uncompressed size.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kl::shell {

struct EmbeddedAsset {
    const char* path;  // with its leading slash
    const char* mime;
    const unsigned char* data;  // Brotli stream
    size_t stored_size;
    size_t size;  // after decompression
};

// Sorted by path (byte-wise); immutable.
struct AssetTable {
    std::span<const EmbeddedAsset> entries;
};

// The table generated from the page build (embedded_assets.cpp).
AssetTable embedded_assets();
// The default window icon: 32 x 32 RGBA pixels.
std::span<const unsigned char> default_window_icon();
inline constexpr int kWindowIconSide = 32;

// Exact match on the path text; nullptr when the table has no such path.
const EmbeddedAsset* find_asset(const AssetTable& table, std::string_view path);

// The file's bytes; an error when the stream is damaged or its size is not the recorded one.
Result<std::string> decompress_asset(const EmbeddedAsset& asset);

struct AssetResponse {
    int status = 200;
    std::string mime;
    std::string body;
};

// What the page server answers for a request path (query and fragment ignored):
// the file with its MIME type, the start page for "/", or 404.
AssetResponse serve_asset(const AssetTable& table, std::string_view request_path, std::string_view start_page);

}  // namespace kl::shell

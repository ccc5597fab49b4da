/*
 * Serves the embedded files. A path is found by binary search in the sorted table, and its Brotli
 * bytes are decoded into exactly the recorded size. The result becomes a response with a status, a
 * MIME type and a body.
 */
#include "shell/assets.h"

#include <brotli/decode.h>

#include <algorithm>

namespace kl::shell {

const EmbeddedAsset* find_asset(const AssetTable& table, std::string_view path) {
    // lower_bound needs the table sorted in the same byte-wise order that string_view uses; it
    // lands on the first path not less than the one asked for, so an exact comparison must still
    // follow.
    auto it = std::lower_bound(table.entries.begin(), table.entries.end(), path,
                               [](const EmbeddedAsset& a, std::string_view p) { return std::string_view(a.path) < p; });
    if (it == table.entries.end() || std::string_view(it->path) != path) return nullptr;
    return &*it;
}

Result<std::string> decompress_asset(const EmbeddedAsset& asset) {
    std::string out(asset.size, '\0');
    // Decoded into exactly the recorded size: a longer stream asks for more output.
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!state) return make_error("Failed to decompress asset " + std::string(asset.path) + ": out of memory");
    size_t avail_in = asset.stored_size;
    const uint8_t* next_in = asset.data;
    size_t avail_out = out.size();
    uint8_t* next_out = reinterpret_cast<uint8_t*>(out.data());
    // One call decodes the whole stream, since all the input and the full output buffer are handed
    // over at once.
    BrotliDecoderResult r = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    size_t decoded = out.size() - avail_out;
    BrotliDecoderDestroyInstance(state);
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT)
        return make_error("Failed to decompress asset " + std::string(asset.path) + ": larger than its recorded size");
    // A truncated stream ends with NEEDS_MORE_INPUT and is reported here.
    if (r != BROTLI_DECODER_RESULT_SUCCESS)
        return make_error("Failed to decompress asset " + std::string(asset.path) + ": damaged stream");
    // Input left over means bytes after the stream's end.
    if (decoded != asset.size || avail_in != 0)
        return make_error("Failed to decompress asset " + std::string(asset.path) + ": size differs from the table");
    return out;
}

AssetResponse serve_asset(const AssetTable& table, std::string_view request_path, std::string_view start_page) {
    // "/app.js?v=2#top" becomes "/app.js"; "?x" becomes empty and then the start page.
    std::string_view path = request_path.substr(0, request_path.find_first_of("?#"));
    if (path.empty() || path == "/") path = start_page;
    const EmbeddedAsset* asset = find_asset(table, path);
    if (!asset) return AssetResponse{404, "text/plain", "Not Found"};
    auto bytes = decompress_asset(*asset);
    if (!bytes) return AssetResponse{500, "text/plain", bytes.error()};
    return AssetResponse{200, asset->mime, std::move(*bytes)};
}

}  // namespace kl::shell

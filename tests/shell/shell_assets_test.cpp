// The embedded asset table as built from the page: every entry intact, typed and reachable.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "shell/assets.h"
#include "shell/context.h"

namespace kl::shell {
namespace {

TEST(EmbeddedAssets, EveryEntryDecompressesToItsRecordedSize) {
    // Every entry is fully decompressed and compared with the size recorded for it.
    AssetTable table = embedded_assets();
    ASSERT_FALSE(table.entries.empty());
    std::string previous;
    for (const EmbeddedAsset& a : table.entries) {
        SCOPED_TRACE(a.path);
        // The strict comparison against the previous path catches both an out-of-order entry and a
        // duplicate.
        EXPECT_GT(std::string(a.path), previous) << "table not sorted or not unique";
        previous = a.path;
        auto bytes = decompress_asset(a);
        ASSERT_TRUE(bytes.ok()) << bytes.error();
        EXPECT_EQ(bytes->size(), a.size);
    }
}

TEST(EmbeddedAssets, HoldsThePageItsScriptStyleAndIconsWithTheirTypes) {
    AssetTable table = embedded_assets();
    // Fixed-name assets with the MIME type each must be served with.
    const std::pair<const char*, const char*> fixed[] = {
        {"/index.html", "text/html"},           {"/favicon.ico", "image/x-icon"}, {"/favicon-32x32.png", "image/png"},
        {"/favicon-128x128.png", "image/png"}, {"/icon.png", "image/png"},
    };
    for (auto [path, mime] : fixed) {
        const EmbeddedAsset* a = find_asset(table, path);
        ASSERT_NE(a, nullptr) << path;
        EXPECT_STREQ(a->mime, mime) << path;
    }

    // The page names one module script and one style sheet under /assets/, both in the table.
    std::string html = *decompress_asset(*find_asset(table, "/index.html"));
    std::smatch m;
    // The script name under /assets/ is not fixed, so it is taken from the page's own module
    // script tag and then looked up in the table.
    ASSERT_TRUE(std::regex_search(html, m, std::regex(R"(<script type="module" crossorigin src="(/assets/[^"]+\.js)\")")));
    const EmbeddedAsset* script = find_asset(table, m[1].str());
    ASSERT_NE(script, nullptr) << m[1];
    EXPECT_STREQ(script->mime, "text/javascript");  // module scripts run only with a script type
    // The stylesheet is located the same way, through the page's link tag.
    ASSERT_TRUE(std::regex_search(html, m, std::regex(R"(<link rel="stylesheet" crossorigin href="(/assets/[^"]+\.css)\")")));
    const EmbeddedAsset* style = find_asset(table, m[1].str());
    ASSERT_NE(style, nullptr) << m[1];
    EXPECT_STREQ(style->mime, "text/css");
    EXPECT_NE(html.find("<div id=\"root\"></div>"), std::string::npos);
    EXPECT_NE(html.find("<title>Kestralune</title>"), std::string::npos);

    // Besides them only the waveform worker's script, which the page starts by its address.
    std::vector<std::string> others;
    for (const auto& a : table.entries) {
        std::string_view p = a.path;
        // Collect every /assets/ entry that is neither the page's script nor its stylesheet.
        if (p.starts_with("/assets/") && p != script->path && p != style->path) others.emplace_back(p);
    }
    // Exactly one such entry may exist. Any stray bundle would show up here.
    ASSERT_EQ(others.size(), 1u);
    EXPECT_TRUE(others[0].starts_with("/assets/waveformWorker-") && others[0].ends_with(".js")) << others[0];
    EXPECT_STREQ(find_asset(table, others[0])->mime, "text/javascript");
}

TEST(EmbeddedAssets, PageServerAnswersFilesStartPageAndNotFound) {
    AssetTable table = embedded_assets();
    std::string index = *decompress_asset(*find_asset(table, "/index.html"));
    struct Case {
        const char* request;
        int status;
        const char* mime;
    } cases[] = {
        {"/index.html", 200, "text/html"},
        {"/", 200, "text/html"},
        {"", 200, "text/html"},
        {"/index.html?v=2#top", 200, "text/html"},
        {"/favicon.ico", 200, "image/x-icon"},
        {"/INDEX.HTML", 404, "text/plain"},
        {"/index.html/", 404, "text/plain"},
        {"/assets/", 404, "text/plain"},
        {"/../index.html", 404, "text/plain"},
        {"/no/such/file.js", 404, "text/plain"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        AssetResponse r = serve_asset(table, c.request, "/index.html");
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.mime, c.mime);
        // Only HTML answers are compared byte for byte with the start page, since every HTML case
        // here resolves to it.
        if (c.status == 200 && std::string(c.mime) == "text/html") {
            EXPECT_EQ(r.body, index);
        }
    }
}

TEST(EmbeddedAssets, DamagedEntriesAreReportedNotServed) {
    const EmbeddedAsset& good = *find_asset(embedded_assets(), "/index.html");
    EmbeddedAsset longer = good;
    // Recorded size one below the real one: the stream yields a byte more than allowed.
    longer.size = good.size - 1;  // the stream holds more than recorded
    EmbeddedAsset shorter = good;
    // One above: the stream ends a byte short.
    shorter.size = good.size + 1;
    EmbeddedAsset truncated = good;
    // Half the stored bytes: the compressed stream is cut off mid-way.
    truncated.stored_size = good.stored_size / 2;
    const unsigned char garbage[] = {0xff, 0xff, 0xff, 0xff, 0x00, 0x01};
    // Six arbitrary stored bytes that claim to unpack to ten.
    EmbeddedAsset noise{"/noise", "text/plain", garbage, sizeof garbage, 10};
    for (const EmbeddedAsset* a : {&longer, &shorter, &truncated, &noise}) {
        auto r = decompress_asset(*a);
        ASSERT_FALSE(r.ok());
        EXPECT_TRUE(r.error().starts_with("Failed to decompress asset ")) << r.error();
    }
    EmbeddedAsset table_entries[] = {longer};
    // A table holding only the damaged entry: serving it answers 500 rather than 404 or a partial
    // body.
    AssetResponse r = serve_asset(AssetTable{table_entries}, "/index.html", "/index.html");
    EXPECT_EQ(r.status, 500);
}

TEST(AppContext, BuildsWithStartPageIconAndValidPermissions) {
    auto ctx = build_app_context();
    ASSERT_TRUE(ctx.ok()) << ctx.error();
    EXPECT_NE(find_asset((*ctx)->assets, (*ctx)->window->start_page), nullptr);
    // A 32×32 RGBA image is 32 * 32 * 4 = 4096 bytes.
    EXPECT_EQ((*ctx)->icon_rgba.size(), 32u * 32u * 4u);
    // The icon is not blank: the corners are transparent, the middle is not.
    const auto& px = (*ctx)->icon_rgba;
    // Byte 3 is the alpha of the top-left pixel.
    EXPECT_EQ(px[3], 0);
    // Pixel at row 16, column 16: (16*32+16)*4+3 = 2115 is its alpha byte.
    EXPECT_EQ(px[(16 * 32 + 16) * 4 + 3], 255);

    // Building the same context on a thread must succeed and yield a usable window description.
    ContextOutcome on_thread = build_app_context_on_thread();
    EXPECT_EQ(on_thread.failure, ContextFailure::None) << on_thread.error;
    ASSERT_NE(on_thread.context, nullptr);
    EXPECT_EQ(on_thread.context->window->width, 1100);
}

}  // namespace
}  // namespace kl::shell

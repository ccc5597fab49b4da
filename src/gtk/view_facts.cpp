// What the page is told about the web view it runs in.
#include <string_view>

#include "gtk/gtk_app.h"

namespace kl::gtk {

bool paints_in_software() {
    for (const char* name : {"WEBKIT_DISABLE_DMABUF_RENDERER", "WEBKIT_DISABLE_COMPOSITING_MODE"}) {
        const char* v = g_getenv(name);
        if (v && *v && std::string_view(v) != "0") return true;
    }
    // Without a render node the GL the view composites with is a software rasteriser.
    bool render_node = false;
    if (GDir* dir = g_dir_open("/dev/dri", 0, nullptr)) {
        while (const char* n = g_dir_read_name(dir)) render_node = render_node || g_str_has_prefix(n, "renderD");
        g_dir_close(dir);
    }
    return !render_node;
}

std::string view_facts_script() {
    return std::string("Object.defineProperty(window, '__KESTRALUNE_VIEW__', { value: Object.freeze({ softwarePainting: ") +
           (paints_in_software() ? "true" : "false") + " }), writable: false, configurable: false, enumerable: false });";
}

}  // namespace kl::gtk

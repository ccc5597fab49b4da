/*
 * Handles files dragged from outside the application onto a window's web view and reports them to
 * the page as the events window-drag-over, window-drag-leave and window-drag-drop. Four handlers
 * on the view share the MainWindow. Motion sets external_drag and leave clears it. Drop stores the
 * drop point and asks for the URI list. The data-received handler turns that list into paths and
 * sends them with the stored point. A drag that is not a file drag gets FALSE or an early return,
 * so the web view keeps handling it.
 */
#include "gtk/drag_and_drop.h"

#include <string>

#include "base/json_writer.h"
#include "base/utf8.h"
#include "gtk/gtk_app.h"

namespace kl::gtk {

namespace {

// For example, (10, 20) gives {"x":10,"y":20}.
std::string position_json(int x, int y) {
    std::string out;
    JsonWriter(out).begin_object().field("x", x).field("y", y).end_object();
    return out;
}

bool has_uri_list(GdkDragContext* ctx) {
    GdkAtom uri_list = gdk_atom_intern_static_string("text/uri-list");
    for (GList* t = gdk_drag_context_list_targets(ctx); t; t = t->next)
        if (GDK_POINTER_TO_ATOM(t->data) == uri_list) return true;
    return false;
}

// Only drags from outside the application that carry files are the shell's; everything
// else (text or links dragged inside the page) stays with the web view.
bool is_file_drag(GtkWidget* widget, GdkDragContext* ctx) {
    return gtk_drag_get_source_widget(ctx) == nullptr && has_uri_list(ctx);
}

gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* ctx, gint x, gint y, guint time, gpointer data) {
    auto* w = static_cast<MainWindow*>(data);
    if (!is_file_drag(widget, ctx)) return FALSE;
    // Offering a copy and returning TRUE claims the motion from the view. The page gets one
    // drag-over event for every motion signal.
    gdk_drag_status(ctx, GDK_ACTION_COPY, time);
    w->external_drag = true;
    std::string payload = "{\"position\":" + position_json(x, y) + "}";
    (void)w->app->emit("window-drag-over", payload);
    return TRUE;
}

void on_drag_leave(GtkWidget* widget, GdkDragContext* ctx, guint time, gpointer data) {
    auto* w = static_cast<MainWindow*>(data);
    // Only a leave that follows one of this shell's motions is reported, and the flag is cleared,
    // so the page never gets a leave for a drag it was not told about.
    if (!w->external_drag) return;
    w->external_drag = false;
    g_signal_stop_emission_by_name(widget, "drag-leave");
    (void)w->app->emit("window-drag-leave", "null");
}

gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* ctx, gint x, gint y, guint time, gpointer data) {
    auto* w = static_cast<MainWindow*>(data);
    if (!is_file_drag(widget, ctx)) return FALSE;
    // The point is kept because the path list arrives later, in drag-data-received, and the event
    // reports where the drop happened.
    w->drop_x = x;
    w->drop_y = y;
    gtk_drag_get_data(widget, ctx, gdk_atom_intern_static_string("text/uri-list"), time);
    return TRUE;
}

void on_drag_data_received(GtkWidget* widget, GdkDragContext* ctx, gint x, gint y, GtkSelectionData* sel, guint info,
                           guint time, gpointer data) {
    auto* w = static_cast<MainWindow*>(data);
    if (!is_file_drag(widget, ctx)) return;
    g_signal_stop_emission_by_name(widget, "drag-data-received");
    std::string payload;
    JsonWriter jw(payload);
    jw.begin_object().key("paths").begin_array();
    if (g_auto(GStrv) uris = gtk_selection_data_get_uris(sel)) {
        for (gchar** u = uris; *u; ++u) {
            // A URI that does not convert to a local file name gives null and is skipped, so the
            // list can be shorter than the drop.
            g_autofree gchar* path = g_filename_from_uri(*u, nullptr, nullptr);
            // A path that is not UTF-8 cannot travel to the page without naming another file.
            if (path && is_valid_utf8(path)) jw.value(std::string_view(path));
        }
    }
    // For example, one file dropped at (5, 7) gives
    // {"paths":["/tmp/a.txt"],"position":{"x":5,"y":7}}.
    jw.end_array().key("position").raw(position_json(w->drop_x, w->drop_y)).end_object();
    gtk_drag_finish(ctx, TRUE, FALSE, time);
    (void)w->app->emit("window-drag-drop", payload);
}

}  // namespace

void connect_drag_and_drop(MainWindow* w) {
    g_signal_connect(w->view, "drag-motion", G_CALLBACK(on_drag_motion), w);
    g_signal_connect(w->view, "drag-leave", G_CALLBACK(on_drag_leave), w);
    g_signal_connect(w->view, "drag-drop", G_CALLBACK(on_drag_drop), w);
    g_signal_connect(w->view, "drag-data-received", G_CALLBACK(on_drag_data_received), w);
}

}  // namespace kl::gtk

// The dialog plugin: native message boxes, confirmations and file and folder pickers.
// Every dialog is modal to the calling window and answers when it is closed; the event
// loop keeps running meanwhile.
#include <gtk/gtk.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/json_writer.h"
#include "base/utf8.h"
#include "config/app_config.h"
#include "gtk/gtk_shell.h"
#include "shell/page_scripts.h"

namespace kl::gtk {

namespace {

// An absent key and JSON null both give the fallback; any other value that is not a boolean is
// refused as an invalid argument for that key.
Result<bool> optional_bool(const Args& a, std::string_view key, bool fallback) {
    const Json* v = a.find(key);
    if (!v || v->is_null()) return fallback;
    if (!v->is_boolean()) return a.invalid(key, invalid_type(*v, "a boolean"));
    return v->get<bool>();
}

struct Filter {
    std::string name;
    std::vector<std::string> extensions;
};

// An absent or null `filters` gives an empty list. One malformed filter or one non-string
// extension fails the whole argument, so a partial list is never returned.
Result<std::vector<Filter>> filters_arg(const Args& a) {
    std::vector<Filter> out;
    const Json* v = a.find("filters");
    if (!v || v->is_null()) return out;
    if (!v->is_array()) return a.invalid("filters", invalid_type(*v, "a sequence"));
    for (const Json& f : *v) {
        if (!f.is_object() || !f.contains("name") || !f["name"].is_string() || !f.contains("extensions") ||
            !f["extensions"].is_array())
            return a.invalid("filters", "each filter needs a `name` string and an `extensions` list");
        Filter filter{f["name"].get<std::string>(), {}};
        for (const Json& e : f["extensions"]) {
            if (!e.is_string()) return a.invalid("filters", invalid_type(e, "a string"));
            filter.extensions.push_back(e.get<std::string>());
        }
        out.push_back(std::move(filter));
    }
    return out;
}

// With no calling window the dialog opens without a parent.
GtkWindow* parent_of(shell::PluginCall& call) {
    return call.window ? static_cast<GtkWindow*>(call.window->native_handle()) : nullptr;
}

// Any other kind, and no kind at all, gives the info style: an empty optional compares unequal to
// both strings.
GtkMessageType message_type(const std::optional<std::string>& kind) {
    if (kind == "warning") return GTK_MESSAGE_WARNING;
    if (kind == "error") return GTK_MESSAGE_ERROR;
    return GTK_MESSAGE_INFO;
}

// Shows a message box; `on_response` gets the response id once it is closed.
void show_message(GtkWindow* parent, const std::string& title, const std::string& text, GtkMessageType type,
                  bool with_cancel, const std::string& ok_label, const std::string& cancel_label,
                  std::function<void(int)> on_response) {
    GtkWidget* dlg = gtk_message_dialog_new(parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type,
                                            GTK_BUTTONS_NONE, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(dlg), title.c_str());
    if (with_cancel) gtk_dialog_add_button(GTK_DIALOG(dlg), cancel_label.c_str(), GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(dlg), ok_label.c_str(), GTK_RESPONSE_OK);
    gtk_dialog_set_default_response(GTK_DIALOG(dlg), GTK_RESPONSE_OK);
    // The callback goes on the heap so it outlives this call; the destroy notify on the closure
    // deletes it when the handler's closure is destroyed.
    auto* cb = new std::function<void(int)>(std::move(on_response));
    g_signal_connect_data(
        dlg, "response",
        G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
            auto* fn = static_cast<std::function<void(int)>*>(data);
            // The callback is emptied before it runs, so a second response from the same dialog
            // answers nothing and only closes it.
            if (*fn) {
                auto call = std::move(*fn);
                *fn = nullptr;
                call(response);
            }
            gtk_widget_destroy(GTK_WIDGET(d));
        }),
        cb, [](gpointer data, GClosure*) { delete static_cast<std::function<void(int)>*>(data); },
        GConnectFlags(0));
    gtk_widget_show_all(dlg);
}

// Validates every argument before anything is shown. The first bad one is answered as an error,
// and true is still returned because the call was handled.
bool handle_message(shell::PluginCall& call, bool confirm) {
    std::string command = "plugin:dialog|" + call.op;
    Args a{call.args, command};
    auto text = a.string("message");
    if (!text) return call.respond(std::move(text).take_error()), true;
    auto title = a.optional_string("title");
    if (!title) return call.respond(std::move(title).take_error()), true;
    auto kind = a.optional_string("kind");
    if (!kind) return call.respond(std::move(kind).take_error()), true;
    auto ok_label = a.optional_string("okLabel");
    if (!ok_label) return call.respond(std::move(ok_label).take_error()), true;
    auto cancel_label = a.optional_string("cancelLabel");
    if (!cancel_label) return call.respond(std::move(cancel_label).take_error()), true;

    // Only `ask` gets Yes/No labels by default. `confirm` keeps OK/Cancel but also gets a cancel
    // button. For example, `ask` with no labels shows "_No" and "_Yes".
    bool yes_no = call.op == "ask";
    std::string ok = ok_label->value_or(yes_no ? "_Yes" : "_OK");
    std::string cancel = cancel_label->value_or(yes_no ? "_No" : "_Cancel");
    // A copy of the responder travels with the callback, so the answer can be sent after this
    // function has returned.
    Responder respond = call.respond;
    show_message(parent_of(call), title->value_or(config::kProductName), *text, message_type(*kind), confirm, ok, cancel,
                 [respond, confirm](int response) {
                     // A confirmation answers the JSON text true only for the OK button, and false
                     // for any other response, such as closing the window. A plain message answers
                     // null.
                     if (confirm) respond(Answer::json(response == GTK_RESPONSE_OK ? "true" : "false"));
                     else respond(Answer::null());
                 });
    return true;
}

// The chosen paths as the page receives them; a path that is not UTF-8 is refused
// rather than turned into a name of some other file.
Result<std::string> paths_answer(GSList* files, bool multiple) {
    // A single-choice dialog with nothing chosen answers null. Multiple choice always writes a
    // list, so an empty selection gives [].
    if (!multiple && !files) return std::string("null");
    std::string out;
    JsonWriter w(out);
    if (multiple) w.begin_array();
    for (GSList* f = files; f; f = f->next) {
        const char* p = static_cast<const char*>(f->data);
        if (!is_valid_utf8(p)) return make_error("The chosen path cannot be shown as text: it is not valid UTF-8");
        w.value(std::string_view(p));
        // In single mode only the first path is written, as a bare JSON string, for example
        // "/tmp/a.txt" rather than ["/tmp/a.txt"].
        if (!multiple) break;
    }
    if (multiple) w.end_array();
    return out;
}

// Uses the same check-first pattern as the message handler. For save, `directory` and `multiple`
// are read but have no effect on the action or the selection mode.
bool handle_file_dialog(shell::PluginCall& call, bool save) {
    std::string command = "plugin:dialog|" + call.op;
    Args a{call.args, command};
    auto title = a.optional_string("title");
    if (!title) return call.respond(std::move(title).take_error()), true;
    auto default_path = a.optional_string("defaultPath");
    if (!default_path) return call.respond(std::move(default_path).take_error()), true;
    auto directory = optional_bool(a, "directory", false);
    if (!directory) return call.respond(std::move(directory).take_error()), true;
    auto multiple = optional_bool(a, "multiple", false);
    if (!multiple) return call.respond(std::move(multiple).take_error()), true;
    auto filters = filters_arg(a);
    if (!filters) return call.respond(std::move(filters).take_error()), true;

    // For example, directory true and save false give the folder picker, headed "Select Folder"
    // unless a title is given.
    GtkFileChooserAction action = save ? GTK_FILE_CHOOSER_ACTION_SAVE
                                       : (*directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN);
    std::string heading = title->value_or(save ? "Save" : (*directory ? "Select Folder" : "Open"));
    GtkWidget* dlg = gtk_file_chooser_dialog_new(heading.c_str(), parent_of(call), action, "_Cancel",
                                                 GTK_RESPONSE_CANCEL, save ? "_Save" : "_Open", GTK_RESPONSE_ACCEPT,
                                                 nullptr);
    gtk_window_set_modal(GTK_WINDOW(dlg), TRUE);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dlg);
    // Only local files can be chosen, since the answer is built from file names and not from URIs.
    gtk_file_chooser_set_local_only(chooser, TRUE);
    // Multiple selection is allowed only when opening; save always chooses one name.
    bool many = !save && *multiple;
    gtk_file_chooser_set_select_multiple(chooser, many);
    if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    // For example, a default path of "/tmp/report.txt" that is not a directory opens in "/tmp"
    // and, for save, fills the name field with "report.txt". A path that does not exist does not
    // throw, because of the error_code overload; it simply counts as not a directory.
    if (*default_path) {
        std::filesystem::path p(**default_path);
        std::error_code ec;
        if (std::filesystem::is_directory(p, ec)) {
            gtk_file_chooser_set_current_folder(chooser, p.c_str());
        } else {
            if (p.has_parent_path()) gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
            if (save && p.has_filename()) gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
        }
    }
    for (const Filter& f : *filters) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, f.name.c_str());
        // Each extension becomes a glob, so ["png", "jpg"] gives the patterns "*.png" and "*.jpg".
        for (const std::string& ext : f.extensions) gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
        gtk_file_chooser_add_filter(chooser, filter);  // takes the filter
    }

    // Uses the same ownership as the message box: the heap responder is freed by the closure's
    // destroy notify and emptied on the first response, so the page gets exactly one answer.
    auto* respond = new Responder(call.respond);
    g_signal_connect_data(
        dlg, "response",
        G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
            auto* r = static_cast<Responder*>(data);
            if (*r) {
                Responder answer = std::move(*r);
                *r = nullptr;
                if (response != GTK_RESPONSE_ACCEPT) {
                    answer(Answer::null());
                } else {
                    GtkFileChooser* c = GTK_FILE_CHOOSER(d);
                    GSList* files = gtk_file_chooser_get_filenames(c);
                    // The selection mode is read back from the chooser, so opening many answers a
                    // list while saving or opening one answers a single string.
                    bool multiple = gtk_file_chooser_get_select_multiple(c);
                    auto text = paths_answer(files, multiple);
                    // The list and its strings are freed only after paths_answer has copied them
                    // into the answer text.
                    g_slist_free_full(files, g_free);
                    if (text) answer(Answer::json(std::move(*text)));
                    else answer(std::move(text).take_error());
                }
            }
            gtk_widget_destroy(GTK_WIDGET(d));
        }),
        respond, [](gpointer data, GClosure*) { delete static_cast<Responder*>(data); }, GConnectFlags(0));
    gtk_widget_show_all(dlg);
    return true;
}

}  // namespace

shell::Plugin dialog_plugin() {
    shell::Plugin p;
    p.name = "dialog";
    p.page_scripts.push_back(shell::dialog_plugin_script());
    // Routes by op: message has no cancel button, confirm and ask do; open and save pick the file
    // dialog. Any other op returns false.
    p.handle = [](shell::PluginCall& call) -> bool {
        if (call.op == "message") return handle_message(call, false);
        if (call.op == "confirm" || call.op == "ask") return handle_message(call, true);
        if (call.op == "open") return handle_file_dialog(call, false);
        if (call.op == "save") return handle_file_dialog(call, true);
        return false;
    };
    return p;
}

}  // namespace kl::gtk

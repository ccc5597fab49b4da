// The page server: the embedded assets under the application's own scheme, the command
// bridge's requests on the same origin, and answers and events on their way to the page.
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "base/json_writer.h"
#include "base/utf8.h"
#include "config/app_config.h"
#include "gtk/gtk_app.h"
#include "shell/answer_pieces.h"
#include "shell/assets.h"
#include "shell/bridge_key.h"
#include "shell/page_scripts.h"

namespace kl::gtk {

// Every asset and bridge URI starts with this prefix: the scheme, then "://", then the host, then
// "/". Request routing and the navigation policy both compare the start of a URI against it.
std::string origin_prefix() { return std::string(config::kAssetScheme) + "://" + config::kAssetHost + "/"; }

namespace {

// Answers a page-server request with these bytes (and one more header when named).
void finish_request(WebKitURISchemeRequest* req, int status, const char* mime, std::string body,
                    const char* header = nullptr, const std::string& header_value = {}) {
    // The body moves into a heap string that the GBytes frees once its last reference drops. The
    // response stream can then read the bytes after this function returns, without copying them.
    auto* holder = new std::string(std::move(body));
    g_autoptr(GBytes) bytes = g_bytes_new_with_free_func(holder->data(), holder->size(),
                                                         [](gpointer p) { delete static_cast<std::string*>(p); }, holder);
    g_autoptr(GInputStream) stream = g_memory_input_stream_new_from_bytes(bytes);
    g_autoptr(WebKitURISchemeResponse) resp =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(resp, static_cast<guint>(status), nullptr);
    webkit_uri_scheme_response_set_content_type(resp, mime);
    // Content-Type is set both on the response and as a header. Cache-Control no-store tells the
    // view not to store any answer, whether an asset or a bridge reply.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", mime);
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    if (header) soup_message_headers_append(headers, header, header_value.c_str());
    webkit_uri_scheme_response_set_http_headers(resp, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(req, resp);
}

// The request body, read whole (the page's argument object).
Result<std::string> read_body(WebKitURISchemeRequest* req) {
    // A request without a body gives a null stream and reads as an empty string, not as an error.
    g_autoptr(GInputStream) in = webkit_uri_scheme_request_get_http_body(req);
    std::string out;
    if (!in) return out;
    char buf[65536];
    for (;;) {
        g_autoptr(GError) err = nullptr;
        // Blocking reads of up to 64 KiB each are appended until the end of the stream (n == 0). A
        // negative count turns the GError message, or a fallback text, into the error result.
        gssize n = g_input_stream_read(in, buf, sizeof buf, nullptr, &err);
        if (n < 0) return make_error(err ? err->message : "read failed");
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

// One bridge request waiting for its answer. Finished exactly once, on the event-loop
// thread; a request dropped without an answer is finished with an error.
struct PendingRequest {
    WebKitURISchemeRequest* req;
    std::atomic<bool> answered{false};

    // Takes its own reference on the request, so the request outlives WebKit's callback until the
    // destructor's posted job drops it.
    explicit PendingRequest(WebKitURISchemeRequest* r) : req(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(r))) {}
    ~PendingRequest() {
        WebKitURISchemeRequest* r = req;
        // The destructor runs on whichever thread releases the last shared_ptr, so the finishing
        // and the unref are posted to the main loop. The answered flag is sampled now, at
        // destruction.
        bool unanswered = !answered.load();
        post_to_main([r, unanswered] {
            if (unanswered)
                finish_request(r, 500, "application/json", json_string("the command ended without an answer"));
            g_object_unref(r);
        });
    }
};

void answer_request(WebKitURISchemeRequest* req, Result<Answer> r, int error_status) {
    if (!r.ok()) {
        finish_request(req, error_status, "application/json", json_string(valid_utf8(r.error())));
    } else if (r->raw) {
        finish_request(req, 200, "application/octet-stream", std::move(r->body));
    } else {
        finish_request(req, 200, "application/json", std::move(r->body));
    }
}

void emit_to_view(WebKitWebView* view, const std::string& event, const std::string& payload) {
    // The payload travels as a string argument and is parsed by the page; it is never
    // part of the script's text.
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&args, "{sv}", "name", g_variant_new_string(event.c_str()));
    g_variant_builder_add(&args, "{sv}", "payload", g_variant_new_string(payload.c_str()));
    webkit_web_view_call_async_javascript_function(
        view, "const b = window.__KESTRALUNE__; if (b) b._deliver(name, payload);", -1,
        g_variant_builder_end(&args), nullptr, nullptr, nullptr, nullptr, nullptr);
}

void send_piece(WebKitWebView* view, const std::string& id, std::string_view text) {
    // Passed as string arguments, like an event's payload; the text is valid UTF-8.
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&args, "{sv}", "id", g_variant_new_string(id.c_str()));
    g_variant_builder_add(&args, "{sv}", "text", g_variant_new_take_string(g_strndup(text.data(), text.size())));
    webkit_web_view_call_async_javascript_function(view, "const b = window.__KESTRALUNE__; if (b) b._piece(id, text);",
                                                   -1, g_variant_builder_end(&args), nullptr, nullptr, nullptr, nullptr,
                                                   nullptr);
}

// Hands `text` to the page's sink of the call `id`, one piece per turn of the loop in the
// outbox's order, then runs `then`.
void put_pieces(GtkApp& app, std::shared_ptr<PendingRequest> pending, const std::string& id, std::string text,
                std::function<void()> then) {
    // The body and the position live behind shared pointers, so the job keeps its place between
    // runs. A false return means pieces remain; a body cut into three pieces runs the job three
    // times, and the third run calls then and returns true.
    auto body = std::make_shared<std::string>(std::move(text));
    auto at = std::make_shared<size_t>(0);
    app.outbox.put([&app, pending = std::move(pending), id, body, at, then = std::move(then)] {
        // The window is looked up again on each run. If no listed window owns the view any more,
        // the remaining pieces are skipped, but then still runs, so the request is finished.
        MainWindow* w = app.window_of_view(webkit_uri_scheme_request_get_web_view(pending->req));
        if (w && *at < body->size()) {
            size_t end = shell::answer_piece_end(*body, *at);
            send_piece(w->view, id, std::string_view(*body).substr(*at, end - *at));
            *at = end;
            if (*at < body->size()) return false;
        }
        then();
        return true;
    });
}

}  // namespace

// Queues nothing and returns false when no view exists. Otherwise the name and payload are made
// valid UTF-8 once, and the job delivers them to every window listed at the time it runs.
bool GtkApp::emit(std::string_view event, std::string payload_json) {
    if (view_count.load() == 0) return false;
    outbox.put([this, name = valid_utf8(std::string(event)), payload = valid_utf8(std::move(payload_json))] {
        for (MainWindow* w : windows) emit_to_view(w->view, name, payload);
        return true;
    });
    return true;
}

// A linear search. It returns null for a view that no listed window owns, for example after
// window_destroyed has removed its window.
MainWindow* GtkApp::window_of_view(WebKitWebView* view) {
    for (MainWindow* w : windows)
        if (w->view == view) return w;
    return nullptr;
}

void GtkApp::on_scheme_request(WebKitURISchemeRequest* req) {
    const char* uri = webkit_uri_scheme_request_get_uri(req);
    const char* path = webkit_uri_scheme_request_get_path(req);
    // A request from another scheme or host, or one without a path, gets 404 before anything else
    // is looked at.
    if (!uri || std::string_view(uri).substr(0, origin_prefix().size()) != origin_prefix() || !path) {
        finish_request(req, 404, "text/plain", "Not Found");
        return;
    }
    std::string_view p(path);
    // A path starting with the bridge path goes to the bridge, and the rest of the path after that
    // prefix is the encoded command name.
    if (p.substr(0, shell::kBridgePath.size()) == shell::kBridgePath) {
        on_bridge_request(req, path + shell::kBridgePath.size());
        return;
    }
    const char* method = webkit_uri_scheme_request_get_http_method(req);
    // Asset requests allow only GET and HEAD; a request whose method is null is still served.
    if (method && std::strcmp(method, "GET") != 0 && std::strcmp(method, "HEAD") != 0) {
        finish_request(req, 405, "text/plain", "Method Not Allowed");
        return;
    }
    // serve_asset chooses the status, the MIME type and the body, and it is given the configured
    // start page.
    shell::AssetResponse r = shell::serve_asset(context.assets, p, context.window->start_page);
    finish_request(req, r.status, r.mime.c_str(), std::move(r.body));
}

void GtkApp::on_bridge_request(WebKitURISchemeRequest* req, const char* encoded_name) {
    const char* method = webkit_uri_scheme_request_get_http_method(req);
    if (!method || std::strcmp(method, "POST") != 0) {
        finish_request(req, 405, "application/json", json_string("the command bridge takes POST requests"));
        return;
    }
    // A name that fails to percent-decode, or that decodes to invalid UTF-8, is answered with 400.
    g_autofree gchar* decoded = g_uri_unescape_string(encoded_name, nullptr);
    if (!decoded || !is_valid_utf8(decoded)) {
        finish_request(req, 400, "application/json", json_string("the command name is not valid text"));
        return;
    }
    std::string name(decoded);

    // The optional stays empty when the header is absent, which keeps an absent key apart from a
    // present but empty one.
    std::optional<std::string> key;
    if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(req)) {
        if (const char* k = soup_message_headers_get_one(headers, shell::kBridgeKeyHeader)) key = std::string(k);
    }
    auto body = read_body(req);
    if (!body) {
        finish_request(req, 400, "application/json", json_string("Failed to read the command's arguments: " + body.error()));
        return;
    }
    // A request from a view that no listed window owns is refused with 403 and the key_refusal
    // text.
    MainWindow* window = window_of_view(webkit_uri_scheme_request_get_web_view(req));
    if (!window) {
        finish_request(req, 403, "application/json", json_string(shell::key_refusal(name)));
        return;
    }

    // The pieces id is kept only when it passes valid_piece_id; otherwise the call is answered
    // whole.
    std::string pieces_id;
    if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(req)) {
        const char* id = soup_message_headers_get_one(headers, shell::kAnswerPiecesHeader);
        if (id && shell::valid_piece_id(id)) pieces_id = id;
    }

    auto pending = std::make_shared<PendingRequest>(req);
    // key_ok decides only the error status below. The key itself, or null when it is absent, goes
    // on to dispatch_bridge_call.
    bool key_ok = key && shell::bridge_key_matches(bridge.key, *key);
    Responder respond = [this, pending, key_ok, pieces_id](Result<Answer> r) {
        // exchange lets only the first call through; later calls to the responder do nothing.
        if (pending->answered.exchange(true)) return;
        // Errors get 400 when the key matched and 403 otherwise.
        int error_status = key_ok ? 400 : 403;
        // Falls back to one whole response when no pieces were asked for, the call failed, the
        // answer is raw bytes, or the body is not valid UTF-8, because pieces travel as strings.
        if (pieces_id.empty() || !r.ok() || r->raw || !is_valid_utf8(r->body)) {
            // The result is held behind a shared_ptr, so the job captures only a pointer and moves
            // the result out when it runs.
            auto shared = std::make_shared<Result<Answer>>(std::move(r));
            outbox.put([pending, shared, error_status] {
                answer_request(pending->req, std::move(*shared), error_status);
                return true;
            });
            return;
        }
        // The empty response once every piece is out.
        put_pieces(*this, pending, pieces_id, std::move(r->body), [pending, pieces_id] {
            // The request ends with an empty 200 body that echoes the pieces header with the
            // call's id.
            finish_request(pending->req, 200, "application/json", {}, shell::kAnswerPiecesHeader, pieces_id);
        });
    };
    // A call that takes pieces gets the start of its answer as soon as the command has it.
    AnswerHead head;
    if (!pieces_id.empty())
        head = [this, pending, pieces_id](std::string text) {
            // Head text is sent only while the call is unanswered. Its pieces are queued in the
            // outbox ahead of any that the responder adds later.
            if (!pending->answered.load()) put_pieces(*this, pending, pieces_id, valid_utf8(std::move(text)), [] {});
        };
    // The key pointer refers to the local optional and is null when no key header came.
    shell::dispatch_bridge_call(bridge, key ? &*key : nullptr, name, *body, window, std::move(respond), std::move(head));
}

}  // namespace kl::gtk

/*
 * Builds the two scripts the shell injects into each page: the bridge that defines
 * window.__KESTRALUNE__, and the dialog plugin's replacements for alert and confirm. The bridge
 * text is a fixed template. bridge_script fills its @BASE@, @HEADER@, @PIECES@ and @KEY@
 * placeholders with JSON string literals. The page then posts each invoke as a JSON body to the
 * bridge address plus the URL-encoded command name, with the key in a header. The shell sends
 * events and answer pieces back by calling _deliver and _piece. The dialog script reads
 * window.__KESTRALUNE__ when it runs, so it only takes effect once the bridge script has run.
 */
#include "shell/page_scripts.h"

#include "base/json_writer.h"
#include "config/app_config.h"
#include "shell/answer_pieces.h"

namespace kl::shell {

namespace {

// The key and the bridge address are the only values put into the text; both come
// from this process, never from a page or a file, and go in as JSON string literals.
constexpr std::string_view kBridgeTemplate = R"JS((function () {
  'use strict';
  if (window.__KESTRALUNE__) return;
  const KEY = @KEY@;
  const BASE = @BASE@;
  const listeners = new Map();
  const nativeFetch = window.fetch.bind(window);  // the page may replace fetch later
  // Calls whose JSON answer comes as text in pieces (options.onPiece), by call id; the
  // ids of this page never meet those of an earlier page of the same view.
  const pieceSinks = new Map();
  const PAGE = Date.now().toString(36) + '-' + Math.floor(Math.random() * 1e9).toString(36);
  let calls = 0;

  // invoke(cmd, args) resolves with the command's JSON answer (raw bytes as a Uint8Array)
  // and rejects with its error text. With options.onPiece the answer's JSON text is handed
  // to onPiece in pieces, in order, and the promise then resolves with null: for answers
  // too large to parse on the page's own thread.
  function invoke(cmd, args, options) {
    if (typeof cmd !== 'string') return Promise.reject('command name must be a string');
    let body;
    try {
      body = JSON.stringify(args === undefined || args === null ? {} : args);
    } catch (e) {
      return Promise.reject('arguments of ' + cmd + ' cannot be written as JSON: ' + e);
    }
    const headers = { 'Content-Type': 'application/json', @HEADER@: KEY };
    const onPiece = options && typeof options.onPiece === 'function' ? options.onPiece : null;
    let id = null;
    if (onPiece) {
      id = PAGE + '.' + (++calls);
      pieceSinks.set(id, onPiece);
      headers[@PIECES@] = id;
    }
    const done = function () { if (id !== null) pieceSinks.delete(id); };
    return nativeFetch(BASE + encodeURIComponent(cmd), {
      method: 'POST',
      headers: headers,
      body: body,
      cache: 'no-store',
    }).then(async function (res) {
      done();
      const type = res.headers.get('Content-Type') || '';
      if (res.status === 200 && type.indexOf('application/octet-stream') === 0) {
        return new Uint8Array(await res.arrayBuffer());
      }
      const text = await res.text();
      if (res.status === 200 && onPiece) {
        // Every piece came before this response; an answer sent whole is one piece.
        if (res.headers.get(@PIECES@) !== id) onPiece(text);
        return null;
      }
      let value;
      try { value = JSON.parse(text); } catch (e) { value = text; }
      if (res.status === 200) return value;
      throw value;
    }, function (e) { done(); throw e; });
  }

  // Called by the shell with one piece of the answer to the call `id`.
  function piece(id, text) {
    const sink = pieceSinks.get(id);
    if (!sink) return;
    try { sink(text); } catch (e) { console.error(e); }
  }

  function listen(event, handler) {
    if (typeof handler !== 'function') throw new TypeError('handler must be a function');
    let set = listeners.get(event);
    if (!set) { set = new Set(); listeners.set(event, set); }
    const entry = { handler: handler };
    set.add(entry);
    return function unlisten() { set.delete(entry); };
  }

  // Called by the shell with the event name and its payload as JSON text.
  function deliver(event, payloadText) {
    const set = listeners.get(event);
    if (!set) return;
    let payload = null;
    try { payload = JSON.parse(payloadText); } catch (e) { return; }
    for (const entry of Array.from(set)) {
      try { entry.handler({ event: event, payload: payload }); } catch (e) { console.error(e); }
    }
  }

  Object.defineProperty(window, '__KESTRALUNE__', {
    value: Object.freeze({ invoke: invoke, listen: listen, _deliver: deliver, _piece: piece }),
    writable: false, configurable: false, enumerable: false,
  });
})();
)JS";

// Sends alert and confirm through invoke as plugin:dialog|message and plugin:dialog|confirm. alert
// returns before the message box is answered, and a failure of either call only reaches the
// console.
constexpr std::string_view kDialogScript = R"JS((function () {
  'use strict';
  const bridge = window.__KESTRALUNE__;
  if (!bridge) return;
  window.alert = function (message) {
    bridge.invoke('plugin:dialog|message', { message: String(message === undefined ? '' : message) })
      .catch(function (e) { console.error(e); });
  };
  // confirm() must answer synchronously; a promise would read as "yes". The native
  // confirmation is refused by the permissions, so the answer is always "no".
  window.confirm = function (message) {
    bridge.invoke('plugin:dialog|confirm', { message: String(message === undefined ? '' : message) })
      .catch(function (e) { console.error(e); });
    return false;
  };
})();
)JS";

// Replaces every occurrence of `what`, and the next search starts after the inserted text, so a
// replacement that itself contains `what` is not replaced again and the loop ends. For example,
// replacing "@K@" with "x@K@" in "a@K@" gives "ax@K@", and the next search starts at 5, which is
// past the end.
void replace_all(std::string& s, std::string_view what, const std::string& with) {
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + with.size()))
        s.replace(at, what.size(), with);
}

}  // namespace

// Each call yields a complete script whose key exists only as a literal inside the closure. The
// template returns early when window.__KESTRALUNE__ already exists, so the bridge is installed
// once per window.
std::string bridge_script(std::string_view key) {
    std::string s(kBridgeTemplate);
    // kBridgePath ends in a slash, so invoke's BASE + encodeURIComponent(cmd) gives an address
    // such as …/ipc/plugin%3Adialog%7Cmessage.
    std::string base = std::string(config::kAssetScheme) + "://" + config::kAssetHost + std::string(kBridgePath);
    replace_all(s, "@BASE@", json_string(base));
    // @HEADER@ and @PIECES@ become quoted property names inside the script. @PIECES@ also names
    // the response header that invoke compares with the call id to tell whether the pieces were
    // already delivered.
    replace_all(s, "@HEADER@", json_string(kBridgeKeyHeader));
    replace_all(s, "@PIECES@", json_string(kAnswerPiecesHeader));
    // The key is inserted last, so no later replacement pass scans the key's own text for
    // placeholders.
    replace_all(s, "@KEY@", json_string(key));
    return s;
}

// Returns the fixed dialog script unchanged, because it has no placeholders and does not use the
// key.
std::string dialog_plugin_script() { return std::string(kDialogScript); }

}  // namespace kl::shell

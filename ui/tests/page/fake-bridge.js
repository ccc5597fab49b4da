// Stands in for the shell's bridge in page tests: records every command, answers from a
// table the test fills, holds answers back until the test releases them, and delivers
// events. Installed before the page's own scripts.
(() => {
  const listeners = new Map();
  const calls = [];
  const rules = {
    get_system_threads: { value: { totalThreads: 8, optimalDefault: 6 } },
    check_cache_rebuilt: { value: false },
    "plugin:app|version": { value: "2.1.20" },
  };
  const held = new Map();
  const copy = (v) => (v === undefined ? null : JSON.parse(JSON.stringify(v)));

  const holdCall = (cmd) =>
    new Promise((resolve, reject) => {
      if (!held.has(cmd)) held.set(cmd, []);
      held.get(cmd).push({ resolve, reject });
    });

  function invoke(cmd, args, options) {
    calls.push({ cmd, args: copy(args ?? {}) });
    const rule = rules[cmd] ?? { value: null };
    // As the shell does for a call that asks for it: the answer's text in pieces, then null.
    if (rule.pieceBytes && options && typeof options.onPiece === "function") {
      const text = JSON.stringify(rule.value);
      // With `cut`: the pieces of the text up to its first `cut`, then the call is held.
      const end = rule.cut ? text.indexOf(rule.cut) : text.length;
      return (async () => {
        for (let at = 0; at < end; at += rule.pieceBytes) {
          await new Promise((r) => setTimeout(r, 0));
          options.onPiece(text.slice(at, Math.min(end, at + rule.pieceBytes)));
        }
        if (rule.cut) return holdCall(cmd);
        return null;
      })();
    }
    if (rule.hold) return holdCall(cmd);
    if ("error" in rule) return Promise.reject(rule.error);
    return Promise.resolve(copy(rule.value));
  }

  function listen(event, handler) {
    if (!listeners.has(event)) listeners.set(event, new Set());
    const entry = { handler };
    listeners.get(event).add(entry);
    return () => listeners.get(event).delete(entry);
  }

  function deliver(event, payload) {
    for (const entry of Array.from(listeners.get(event) ?? [])) entry.handler({ event, payload: copy(payload) });
  }

  window.__fake = {
    calls,
    answer: (cmd, value) => (rules[cmd] = { value }),
    // The answer handed over in pieces of this many characters to a call that takes pieces.
    answerInPieces: (cmd, value, pieceBytes) => (rules[cmd] = { value, pieceBytes }),
    // The pieces of the answer's text up to its first `cut`; the call is then held (release it).
    cutInPieces: (cmd, value, pieceBytes, cut) => (rules[cmd] = { value, pieceBytes, cut }),
    fail: (cmd, error) => (rules[cmd] = { error }),
    hold: (cmd) => (rules[cmd] = { hold: true }),
    // Releases the oldest held call of cmd.
    release(cmd, outcome) {
      const waiting = held.get(cmd);
      if (!waiting || waiting.length === 0) throw new Error(`no held call of ${cmd}`);
      const { resolve, reject } = waiting.shift();
      if ("error" in outcome) return reject(outcome.error);
      // The answer's text is parsed before it reaches the page, as the shell's bridge does.
      const value = copy(outcome.value);
      window.__fake.releasedAt = performance.now();
      resolve(value);
    },
    emit: deliver,
    listenerCount: (event) => listeners.get(event)?.size ?? 0,
  };
  Object.defineProperty(window, "__KESTRALUNE__", {
    value: Object.freeze({ invoke, listen, _deliver: deliver }),
    writable: false,
    configurable: false,
  });
})();

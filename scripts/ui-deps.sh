#!/usr/bin/env bash
# Installs the page's npm packages into ui/node_modules when they are missing or older
# than ui/package-lock.json. Quick when they are current; safe when several builds run
# at once (one installs, the others wait for it).
set -euo pipefail
ui="$(cd "$(dirname "$0")/../ui" && pwd)"

current() {
  [ -f "$ui/node_modules/.package-lock.json" ] && [ ! "$ui/package-lock.json" -nt "$ui/node_modules/.package-lock.json" ]
}

current && exit 0
exec 9>"$ui/.npm-install.lock"
flock 9
current && exit 0
(cd "$ui" && npm ci --no-audit --no-fund --loglevel=error)
touch "$ui/node_modules/.package-lock.json"

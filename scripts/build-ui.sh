#!/usr/bin/env bash
# Builds the page (type check, then Vite) into the folder given, for embedding.
#   scripts/build-ui.sh OUTDIR
set -euo pipefail
out="$1"
here="$(cd "$(dirname "$0")" && pwd)"
bash "$here/ui-deps.sh"
cd "$here/../ui"
node_modules/.bin/tsc --noEmit -p .
node_modules/.bin/vite build --outDir "$out" --emptyOutDir --logLevel warn
